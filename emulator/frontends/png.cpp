#include "frontends/png.h"

#include "core/output_file.h"

#include <png.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ev40 {

namespace {

// A regular file is written beside and renamed into place (a device or a
// FIFO directly), a FIFO without a reader is refused instead of waited for,
// and nothing is removed that could not be written: libpng's own file
// writer removes the file it failed to finish, a device node such as
// /dev/full included. libpng's simplified interface: no tIME chunk is ever
// written, and it reports errors through the image structure instead of
// longjmp.
bool write_image(const std::string& path, uint32_t format, int width, int height, const void* pixels,
                 const std::string& what, std::string& error) {
  OutputFile out;
  if (!out.open(path, what, error, true)) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  errno = 0;
  if (!png_image_write_to_stdio(&image, out.stream(), 0, pixels, 0, nullptr)) {
    out.note_error();  // the write's errno where libpng kept it, else EIO
    png_image_free(&image);
    out.close(error);
    return false;
  }
  png_image_free(&image);
  return out.close(error);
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
  return write_image(path, PNG_FORMAT_GRAY, kWidth, kHeight, pixels.data(), "screenshot", error);
}

bool write_rgb_png(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error,
                   const std::string& what) {
  return write_image(path, PNG_FORMAT_RGB, width, height, rgb, what, error);
}

}  // namespace ev40
