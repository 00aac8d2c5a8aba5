// LCD controller driver: framebuffer, drawing and text.
//
// The controller scans lcd_buffer by DMA: 4 bits per pixel, row after row
// of 160 bytes, the left pixel of each byte in the high nibble. Every
// drawing call ends in put(), which drops pixels beyond the screen, so no
// call can write outside the buffer whatever its arguments.
#include "lcd.h"

#include "bsp_helpers.h"
#include "font8x16.h"
#include "s3c44b0x.h"

// The controller takes the bank bits (27..22) from the start address only:
// the buffer must not cross a 4 MB boundary. The image (with its .bss) is
// at most 2 MB from 0x0C100000, which keeps it inside 0x0C000000..0x0C3FFFFF.
// Private to this module (no header declares it); its plain C name lets
// debuggers and tests find it in the image.
extern "C" {
alignas(4) uint8 lcd_buffer[LCD_BUFFER_SIZE];
}

namespace {

constexpr uint32 ROW_BYTES = LCD_WIDTH / 2;  // 160

// Controller set-up.
constexpr uint32 LCDCON1_INIT = 0x0001c020;  // CLKVAL 28, WLH/WDLY shortest, 4-bit single scan, ENVID 0
constexpr uint32 LCDCON2_INIT = 0x00013cef;  // LINEBLANK 0, HOZVAL 79, LINEVAL 239
constexpr uint32 LCDSADDR1_MODESEL_GREY16 = 0x10000000;
constexpr uint32 LCDSADDR2_BSWP = 0x20000000;
constexpr uint32 LCDSADDR_BANK_OFFSET_MASK = 0x003fffff;  // address bits 21..0
constexpr uint32 LCDSADDR3_INIT = 0x00000050;             // OFFSIZE 0, PAGEWIDTH 80 half-words
constexpr uint32 LCDCON3_INIT = 0;
constexpr uint32 DITHMODE_INIT = 0x00012210;
constexpr uint32 DP1_2_INIT = 0x0000a5a5;
constexpr uint32 DP4_7_INIT = 0x0ba5da65;
constexpr uint32 DP3_5_INIT = 0x000a5a5f;
constexpr uint32 DP2_3_INIT = 0x00000d6b;
constexpr uint32 DP5_7_INIT = 0x0eb7b5ed;
constexpr uint32 DP3_4_INIT = 0x00007dbe;
constexpr uint32 DP4_5_INIT = 0x0007ebdf;
constexpr uint32 DP6_7_INIT = 0x07fdfbfe;
constexpr uint32 LCDCON1_ENVID = 0x1;

// BMP file and information header fields the wallpaper relies on.
constexpr uint32 BMP_FILE_HEADER = 14;
constexpr uint32 BMP_INFO_HEADER_MIN = 40;  // BITMAPINFOHEADER and its successors
constexpr uint32 BMP_BI_RGB = 0;

uint8 state;  // ON while the output is enabled

inline void put(uint32 x, uint32 y, uint8 color) {
  if (x >= LCD_WIDTH || y >= LCD_HEIGHT) return;
  const uint32 i = x / 2 + y * ROW_BYTES;
  const uint32 bit = (x & 1) ? 0 : 4;
  // Only the pixel's own nibble changes, whatever the colour's upper bits.
  lcd_buffer[i] = static_cast<uint8>((lcd_buffer[i] & ~(0xfu << bit)) | ((color & 0xfu) << bit));
}

inline uint32 min_u32(uint32 a, uint32 b) {
  return a < b ? a : b;
}

// Little-endian fields of a byte image that may sit at any alignment.
inline uint32 le16(const uint8* p) {
  return p[0] | (static_cast<uint32>(p[1]) << 8);
}
inline uint32 le32(const uint8* p) {
  return le16(p) | (le16(p + 2) << 16);
}

// One character cell, each font pixel a SCALE x SCALE block.
template <uint32 SCALE>
void draw_char(uint32 x, uint32 y, uint8 color, uint8 ch) {
  const uint8* glyph = &font[ch * FONT_GLYPH_BYTES];
  for (uint32 r = 0; r < 16 * SCALE; ++r) {
    const uint8 bits = glyph[r / SCALE];
    for (uint32 k = 0; k < 8 * SCALE; ++k) {
      put(x + k, y + r, (bits & (0x80u >> (k / SCALE))) ? color : WHITE);
    }
  }
}

template <uint32 SCALE>
void draw_string(uint32 x, uint32 y, uint8 color, const char* s) {
  for (; *s != '\0'; ++s) {
    draw_char<SCALE>(x, y, color, static_cast<uint8>(*s));
    x += 8 * SCALE;
  }
}

}  // namespace

extern "C" {

void lcd_init(void) {
  const uint32 start = reinterpret_cast<uint32>(lcd_buffer);
  const uint32 end = start + LCD_BUFFER_SIZE;
  LCDCON1 = LCDCON1_INIT;
  LCDCON2 = LCDCON2_INIT;
  LCDSADDR1 = (start >> 1) | LCDSADDR1_MODESEL_GREY16;
  LCDSADDR2 = ((end & LCDSADDR_BANK_OFFSET_MASK) >> 1) | LCDSADDR2_BSWP;
  LCDSADDR3 = LCDSADDR3_INIT;
  LCDCON3 = LCDCON3_INIT;
  REDLUT = 0;
  GREENLUT = 0;
  BLUELUT = 0;
  DITHMODE = DITHMODE_INIT;
  DP1_2 = DP1_2_INIT;
  DP4_7 = DP4_7_INIT;
  DP3_5 = DP3_5_INIT;
  DP2_3 = DP2_3_INIT;
  DP5_7 = DP5_7_INIT;
  DP3_4 = DP3_4_INIT;
  DP4_5 = DP4_5_INIT;
  DP6_7 = DP6_7_INIT;
  lcd_off();
}

void lcd_on(void) {
  LCDCON1 = LCDCON1 | LCDCON1_ENVID;
  state = ON;
}

void lcd_off(void) {
  LCDCON1 = LCDCON1 & ~LCDCON1_ENVID;
  state = OFF;
}

uint8 lcd_status(void) {
  return state;
}

void lcd_clear(void) {
  for (uint32 i = 0; i < LCD_BUFFER_SIZE; ++i) lcd_buffer[i] = 0;
}

void lcd_putpixel(uint16 x, uint16 y, uint8 color) {
  put(x, y, color);
}

uint8 lcd_getpixel(uint16 x, uint16 y) {
  if (x >= LCD_WIDTH || y >= LCD_HEIGHT) return WHITE;
  const uint32 bit = (x & 1) ? 0 : 4;
  return static_cast<uint8>((lcd_buffer[x / 2 + y * ROW_BYTES] >> bit) & 0xf);
}

void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width) {
  // Bounds are clipped to the screen first, so a huge width costs nothing.
  const uint32 xlast = min_u32(xright, LCD_WIDTH - 1);
  const uint32 yend = min_u32(static_cast<uint32>(y) + width, LCD_HEIGHT);
  for (uint32 x = xleft; x <= xlast; ++x) {
    for (uint32 r = y; r < yend; ++r) put(x, r, color);
  }
}

void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width) {
  const uint32 ylast = min_u32(ydown, LCD_HEIGHT - 1);
  const uint32 xend = min_u32(static_cast<uint32>(x) + width, LCD_WIDTH);
  for (uint32 y = yup; y <= ylast; ++y) {
    for (uint32 c = x; c < xend; ++c) put(c, y, color);
  }
}

void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width) {
  lcd_draw_hline(xleft, xright, yup, color, width);
  lcd_draw_hline(xleft, xright, ydown, color, width);
  lcd_draw_vline(yup, ydown, xleft, color, width);
  lcd_draw_vline(yup, ydown, static_cast<uint16>(xright - width + 1), color, width);
}

void lcd_putWallpaper(const uint8* bmp) {
  // Nothing past the file size the header states is read, and nothing is
  // drawn from an image that is not the one format shown here.
  if (bmp == nullptr || bmp[0] != 'B' || bmp[1] != 'M') return;
  const uint32 file_size = le32(bmp + 2);
  if (file_size < BMP_FILE_HEADER + BMP_INFO_HEADER_MIN) return;
  const uint32 info_size = le32(bmp + 14);
  if (info_size < BMP_INFO_HEADER_MIN || info_size > file_size - BMP_FILE_HEADER) return;
  const uint32 width = le32(bmp + 18);
  const uint32 height = le32(bmp + 22);  // positive: stored bottom-up
  if (width != LCD_WIDTH || height != LCD_HEIGHT) return;
  if (le16(bmp + 26) != 1 || le16(bmp + 28) != 4 || le32(bmp + 30) != BMP_BI_RGB) return;
  const uint32 offset = le32(bmp + 10);
  if (offset < BMP_FILE_HEADER + info_size || offset > file_size || file_size - offset < LCD_BUFFER_SIZE) return;

  const uint8* src = bmp + offset;
  for (uint32 r = 0; r < LCD_HEIGHT; ++r) {
    uint8* dst = &lcd_buffer[(LCD_HEIGHT - 1 - r) * ROW_BYTES];
    for (uint32 k = 0; k < ROW_BYTES; ++k) dst[k] = static_cast<uint8>(~*src++);
  }
}

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch) {
  draw_char<1>(x, y, color, static_cast<uint8>(ch));
}

void lcd_puts(uint16 x, uint16 y, uint8 color, const char* s) {
  draw_string<1>(x, y, color, s);
}

void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i) {
  char buf[NUM_DEC_BUFFER];
  lcd_puts(x, y, color, int_text(buf, i));
}

void lcd_putinttime(uint16 x, uint16 y, uint8 color, int32 i) {
  char buf[NUM_DEC_BUFFER];
  lcd_puts(x, y, color, inttime_text(buf, i));
}

void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i) {
  char buf[NUM_HEX_BUFFER];
  lcd_puts(x, y, color, hex_text(buf, i));
}

void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch) {
  draw_char<2>(x, y, color, static_cast<uint8>(ch));
}

void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char* s) {
  draw_string<2>(x, y, color, s);
}

void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i) {
  char buf[NUM_DEC_BUFFER];
  lcd_puts_x2(x, y, color, int_text(buf, i));
}

void lcd_putinttime_x2(uint16 x, uint16 y, uint8 color, int32 i) {
  char buf[NUM_DEC_BUFFER];
  lcd_puts_x2(x, y, color, inttime_text(buf, i));
}

void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i) {
  char buf[NUM_HEX_BUFFER];
  lcd_puts_x2(x, y, color, hex_text(buf, i));
}

}  // extern "C"
