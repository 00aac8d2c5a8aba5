// The LCD against a reference PNG, as a screen expectation checks it.
//
// The reference is read as 8-bit grey (a colour or 16-bit PNG is converted
// by libpng) and compared, value for value, with the frame as the
// screenshot format writes it (grey level L as 255 - 17 L). It is either
// the whole 320 x 240 screen, of which the region is compared, or exactly
// the region's size. On a mismatch the actual frame (a screenshot) and a
// difference image are written: the frame faded to light grey with every
// differing pixel of the region in red and the region's border in blue.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ev40 {

struct GreyImage {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> pixels;  // row by row from the top left
};

// False with a one-line reason when the file is missing or not a PNG.
bool read_png_grey(const std::string& path, GreyImage& out, std::string& error);

struct ScreenRegion {
  unsigned x = 0, y = 0, w = 320, h = 240;
};

struct ScreenDiff {
  bool usable = true;  // false: the reference has neither size (see error)
  std::string error;
  size_t differing = 0;
  unsigned first_x = 0, first_y = 0;  // screen coordinates of the first difference (row by row)
  uint8_t expected = 0, seen = 0;     // their values in the screenshot format
};

using LcdLevels = std::array<uint8_t, 320 * 240>;

ScreenDiff compare_screen(const LcdLevels& frame, const GreyImage& reference, const ScreenRegion& region);

// FILE.png -> FILE.actual.png and FILE.diff.png (a name without .png gets
// the suffixes added).
std::string actual_path(const std::string& reference);
std::string diff_path(const std::string& reference);
bool write_screen_diff(const std::string& path, const LcdLevels& frame, const GreyImage& reference,
                       const ScreenRegion& region, std::string& error);

}  // namespace ev40
