// Driver of the LCD controller for the board's 320 x 240 panel, 16 grey
// levels (4 bits per pixel, 4-bit single scan), and the text operations
// drawn from the 8 x 16 font.
//
// The framebuffer is private to the driver and read by the controller's DMA
// all the time the output is on; drawing only writes the buffer, so it may
// run while the output is off. Colours are grey levels counting darkness (0
// white ... 15 black); coordinates start at the top-left corner, y downward.
// Whatever is drawn beyond the screen edge is dropped.
#ifndef LCD_H
#define LCD_H

#include "common_types.h"

constexpr uint16 LCD_WIDTH = 320;
constexpr uint16 LCD_HEIGHT = 240;
constexpr uint32 LCD_BUFFER_SIZE = LCD_WIDTH * LCD_HEIGHT / 2;  // 38400 bytes

constexpr uint8 BLACK = 0xf;
constexpr uint8 WHITE = 0x0;
constexpr uint8 LIGHTGRAY = 0x5;
constexpr uint8 DARKGRAY = 0xa;

extern "C" {

// Controller set-up, output off. Call once before anything else here.
void lcd_init(void);
void lcd_on(void);
void lcd_off(void);
uint8 lcd_status(void);  // ON while the output is enabled, else OFF

void lcd_clear(void);  // every pixel WHITE
void lcd_putpixel(uint16 x, uint16 y, uint8 color);
uint8 lcd_getpixel(uint16 x, uint16 y);

// Lines `width` pixels thick: a horizontal one from xleft to xright
// inclusive, rows y .. y + width - 1; a vertical one from yup to ydown
// inclusive, columns x .. x + width - 1. Nothing if the ends are reversed or
// width is 0.
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width);
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width);
// Frame over columns xleft .. xright and rows yup .. ydown + width - 1.
void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width);

// The whole screen from a BMP file in memory: uncompressed, 4 bits per
// pixel, 320 x 240, bottom-up; palette index v is shown as grey level
// 15 - v. An image whose header says otherwise, or whose file size does not
// hold the pixel data, is not drawn.
void lcd_putWallpaper(const uint8* bmp);

// Text: a character paints its whole cell, glyph pixels in `color` and the
// rest WHITE. Normal cells are 8 x 16, the _x2 ones 16 x 32. Strings do not
// wrap; control codes draw a blank cell like any code without a glyph.
void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts(uint16 x, uint16 y, uint8 color, const char* s);
void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i);      // "-45", "0", "1234"
void lcd_putinttime(uint16 x, uint16 y, uint8 color, int32 i);  // at least two digits: "05", "123"
void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i);     // lower case, no prefix: "ab"

void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char* s);
void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_putinttime_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i);

}  // extern "C"

#endif  // LCD_H
