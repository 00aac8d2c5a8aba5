// PNG images: screenshots of the LCD and pictures of the whole window.
//
// An LCD screenshot is 320 x 240, 8-bit greyscale; a pixel of grey level L
// (0 white ... 15 black) is written as 255 - 17 L. No file carries a time
// stamp, so the same picture always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "devices/lcd.h"

namespace ev40 {

// Writes `grey_levels` (row by row from the top left, each 0..15) to
// `path`. On failure returns false and sets `error` to a one-line reason;
// no partial file is left behind, a file that was there stays as it was,
// and a FIFO without a reader is refused at once.
bool write_png(const std::string& path, const LcdController::Frame& grey_levels, std::string& error);

// Writes RGB pixels (3 bytes each, row by row) as an 8-bit RGB PNG, with
// the same guarantees; `what` names the picture in the reason ("cannot
// write WHAT PATH: ...").
bool write_rgb_png(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error,
                   const std::string& what = "picture");

}  // namespace ev40
