#include "frontends/png.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace ev40 {

namespace {

// libpng's simplified interface: no tIME chunk is ever written, it reports
// errors through the image structure instead of longjmp, and it removes a
// file it could not finish.
bool write_image(const std::string& path, uint32_t format, int width, int height, const void* pixels,
                 const std::string& what, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, nullptr)) {
    error = "cannot write " + what + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  png_image_free(&image);
  return true;
}

}  // namespace

bool write_png(const std::string& path, const LcdController::Frame& grey_levels, std::string& error) {
  constexpr unsigned kWidth = LcdController::kWidth, kHeight = LcdController::kHeight;
  std::vector<uint8_t> pixels(grey_levels.size());
  for (size_t i = 0; i < grey_levels.size(); ++i) {
    uint8_t level = grey_levels[i];
    if (level > 15) {
      error = "screenshot: grey level " + std::to_string(level) + " at (" + std::to_string(i % kWidth) + ", " +
              std::to_string(i / kWidth) + ") is out of range 0..15";
      return false;
    }
    pixels[i] = static_cast<uint8_t>(255 - 17 * level);
  }
  return write_image(path, PNG_FORMAT_GRAY, kWidth, kHeight, pixels.data(), "screenshot ", error);
}

bool write_rgb_png(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error) {
  return write_image(path, PNG_FORMAT_RGB, width, height, rgb, "", error);
}

}  // namespace ev40
