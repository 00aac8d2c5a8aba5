/*
 * Checks an LCD frame against a reference PNG and paints the differences. read_png_grey() decodes
 * the reference, compare_screen() checks its size and counts mismatches, and write_screen_diff()
 * turns the same comparison into a colour picture. Both walk the frame in the screenshot's grey
 * values and look up the reference through reference_at(), so they agree on which pixels differ.
 */
#include "frontends/screen_compare.h"

#include <png.h>

#include <cstring>

#include "core/input_file.h"
#include "frontends/png.h"

namespace ev40 {

namespace {

constexpr unsigned kWidth = 320, kHeight = 240;
constexpr size_t kMaxReference = 16u << 20;  // far above any PNG of a screen

// Level 0 gives 255, level 5 gives 170 and level 15 gives 0.
uint8_t shown(uint8_t level) {
  return static_cast<uint8_t>(255 - 17 * (level & 0xF));
}

// The reference's value for screen pixel (x, y) inside the region.
uint8_t reference_at(const GreyImage& ref, const ScreenRegion& r, unsigned x, unsigned y) {
  if (ref.width == kWidth && ref.height == kHeight) return ref.pixels[y * kWidth + x];
  // A region-sized reference has its own origin: for a region at (40, 20) that is 100 wide, screen
  // pixel (45, 22) is entry 2 * 100 + 5 = 205.
  return ref.pixels[(y - r.y) * ref.width + (x - r.x)];
}

// The match is case-sensitive, and a name that is just ".png" is kept whole.
std::string stem(const std::string& path) {
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) return path.substr(0, path.size() - 4);
  return path;
}

}  // namespace

bool read_png_grey(const std::string& path, GreyImage& out, std::string& error) {
  // Read once, as a regular file of a bounded size (a FIFO or a device is
  // refused instead of blocking), then decoded from memory.
  std::vector<uint8_t> file;
  if (!read_input_file(path, "reference", kMaxReference, file, error)) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    error = "reference " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  // Bounds the dimensions before the buffer is allocated: at one byte a pixel it takes 16 MiB at
  // most.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    error = "reference " + path + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
            " is no screen size";
    png_image_free(&image);
    return false;
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_GRAY;
  out.width = image.width;
  out.height = image.height;
  // With no background given, libpng composes transparent pixels onto what the buffer holds, so
  // the zero fill makes them black.
  out.pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    error = "reference " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  png_image_free(&image);
  return true;
}

// The region must lie within the screen, because its coordinates index the frame directly. An
// empty region gives no differences.
ScreenDiff compare_screen(const LcdLevels& frame, const GreyImage& ref, const ScreenRegion& r) {
  ScreenDiff d;
  bool full = ref.width == kWidth && ref.height == kHeight;
  if (!full && !(ref.width == r.w && ref.height == r.h)) {
    d.usable = false;
    d.error =
        "is " + std::to_string(ref.width) + " x " + std::to_string(ref.height) + "; the screen is 320 x 240" +
        (r.w == kWidth && r.h == kHeight ? std::string()
                                         : " and the region " + std::to_string(r.w) + " x " + std::to_string(r.h));
    return d;
  }
  for (unsigned y = r.y; y < r.y + r.h; ++y) {
    for (unsigned x = r.x; x < r.x + r.w; ++x) {
      uint8_t want = reference_at(ref, r, x, y);
      uint8_t seen = shown(frame[y * kWidth + x]);
      if (want == seen) continue;
      // The count goes on over the whole region, while position and values are kept for the first
      // mismatch only.
      if (d.differing++ == 0) {
        d.first_x = x;
        d.first_y = y;
        d.expected = want;
        d.seen = seen;
      }
    }
  }
  return d;
}

std::string actual_path(const std::string& reference) {
  return stem(reference) + ".actual.png";
}

std::string diff_path(const std::string& reference) {
  return stem(reference) + ".diff.png";
}

// Expects a reference that compare_screen() found usable, since reference_at() does not check its
// size.
bool write_screen_diff(const std::string& path, const LcdLevels& frame, const GreyImage& ref, const ScreenRegion& r,
                       std::string& error) {
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) {
      uint8_t seen = shown(frame[y * kWidth + x]);
      uint8_t* p = &rgb[(y * kWidth + x) * 3];
      bool inside = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
      bool border = inside && (x == r.x || x == r.x + r.w - 1 || y == r.y || y == r.y + r.h - 1);
      // A difference is tested before the border, so a wrong pixel on the region's edge shows red,
      // not blue. A full-screen region gets no border.
      if (inside && reference_at(ref, r, x, y) != seen) {
        p[0] = 255, p[1] = 0, p[2] = 0;
      } else if (border && !(r.w == kWidth && r.h == kHeight)) {
        p[0] = 0, p[1] = 0, p[2] = 255;
      } else {
        // The frame faded, so that the red stands out.
        auto faded = static_cast<uint8_t>(192 + seen / 4);
        // Maps 0..255 to 192..255, so black becomes light grey and white stays white.
        p[0] = p[1] = p[2] = faded;
      }
    }
  }
  return write_rgb_png(path, rgb.data(), kWidth, kHeight, error, "difference image");
}

}  // namespace ev40
