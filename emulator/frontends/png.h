// PNG screenshots of the LCD.
//
// 320 x 240, 8-bit greyscale; a pixel of grey level L (0 white ... 15
// black) is written as 255 - 17 L. The file carries no time stamp, so the
// same frame always gives the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ev40 {

// Writes `grey_levels` (row by row from the top left, each 0..15) to
// `path`. On failure returns false and sets `error` to a one-line reason;
// no partial file is left behind.
bool write_png(const std::string& path, const std::array<uint8_t, 320 * 240>& grey_levels, std::string& error);

}  // namespace ev40
