#include "frontends/png.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace ev40 {

bool write_png(const std::string& path, const std::array<uint8_t, 320 * 240>& grey_levels, std::string& error) {
  constexpr unsigned kWidth = 320, kHeight = 240;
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

  // libpng's simplified interface: no tIME chunk is ever written, and it
  // reports errors through the image structure instead of longjmp.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_GRAY;
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), kWidth, nullptr)) {
    error = "cannot write screenshot " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  png_image_free(&image);
  return true;
}

}  // namespace ev40
