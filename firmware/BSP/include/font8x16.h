// The 8 x 16 bitmap font of the LCD text operations.
#ifndef FONT8X16_H
#define FONT8X16_H

#include "common_types.h"

constexpr uint32 FONT_GLYPHS = 256;
constexpr uint32 FONT_GLYPH_BYTES = 16;  // one byte per pixel row, bit 7 leftmost

extern "C" {

// Glyph of code c: bytes c*16 .. c*16+15, row 0 (top) first.
extern const uint8 font[FONT_GLYPHS * FONT_GLYPH_BYTES];

}  // extern "C"

#endif  // FONT8X16_H
