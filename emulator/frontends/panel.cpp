/*
 * Paints the whole board as a picture in a vector of 32-bit pixels, row by row, from a PanelState
 * it only reads. render_panel() starts from a plain board and lays each part over the last: the
 * LCD, the 7-segment digit, the LEDs, the keys and buttons, then the status lines. Parts take
 * their place from the PanelLayout rectangles, and nearly all of the drawing goes through
 * Canvas::fill(), which clips. Nothing is kept between calls, so a later shape simply covers an
 * earlier one and the order of the steps matters.
 */
#include "frontends/panel.h"

#include <algorithm>

namespace ev40 {

namespace {

#include "frontends/window_font.inc"

// Colours are 0xRRGGBB; the opaque top byte is added when a pixel is written.
constexpr uint32_t kBoard = 0x1E4632;  // solder-mask green
constexpr uint32_t kSilk = 0xE6E8DA;   // silkscreen
constexpr uint32_t kBezel = 0x141414;
constexpr uint32_t kKeyUp = 0xD6D6CE;
constexpr uint32_t kKeyDown = 0x8C8C84;
constexpr uint32_t kKeyEdge = 0x3C3C3C;
constexpr uint32_t kKeyText = 0x1C1C1C;
constexpr uint32_t kLedOn = 0xFF3A24;
constexpr uint32_t kLedOff = 0x4A1A14;
constexpr uint32_t kSegOn = 0xFF3020;
constexpr uint32_t kSegOff = 0x3A1410;
constexpr uint32_t kStatusBg = 0x10261A;

// The STN glass: level 0 is the panel's greenish grey, 15 its darkest dot.
constexpr int kGlass[3] = {0xA9, 0xB6, 0x96};
constexpr int kInk[3] = {0x1C, 0x24, 0x2A};

struct Canvas {
  std::vector<uint32_t>& px;
  // The rectangle is half-open and cut to the panel, so shapes may overhang the edges, and an
  // empty one draws nothing. Every other drawing method here relies on this for its bounds.
  void fill(const Rect& r, uint32_t c) {
    for (int y = std::max(0, r.y); y < std::min(PanelLayout::kHeight, r.y + r.h); ++y)
      for (int x = std::max(0, r.x); x < std::min(PanelLayout::kWidth, r.x + r.w); ++x)
        px[y * PanelLayout::kWidth + x] = 0xFF000000u | c;
  }
  void frame(const Rect& r, uint32_t c) {
    fill({r.x, r.y, r.w, 1}, c);
    fill({r.x, r.y + r.h - 1, r.w, 1}, c);
    fill({r.x, r.y, 1, r.h}, c);
    fill({r.x + r.w - 1, r.y, 1, r.h}, c);
  }
  void text(int x, int y, const std::string& s, uint32_t c) {
    for (char ch : s) {
      unsigned g = static_cast<unsigned char>(ch);
      // The font starts at the space and ends at '~'. Other bytes show as '?', one for each byte,
      // so a two-byte UTF-8 character takes two cells and a newline does not break the line.
      if (g < 32 || g > 126) g = '?';
      const uint8_t* rows = kFont7x13[g - 32];
      for (int row = 0; row < 13; ++row)
        for (int col = 0; col < 7; ++col)
          if (rows[row] & (0x40 >> col)) fill({x + col, y + row, 1, 1}, c);
      x += 7;
    }
  }
  void text_centred(const Rect& r, const std::string& s, uint32_t c, int dy = 0) {
    int w = static_cast<int>(s.size()) * 7;
    text(r.x + (r.w - w) / 2, r.y + (r.h - 13) / 2 + dy, s, c);
  }
  // A pixel belongs to the disc if its centre lies within the radius, which comes from the width
  // alone: callers pass squares. A 5 by 5 box loses just its four corners (2² + 2² = 8 > 2.5²).
  void disc(const Rect& r, uint32_t c) {
    double cx = r.x + r.w / 2.0, cy = r.y + r.h / 2.0, rad = r.w / 2.0;
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) {
        double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        if (dx * dx + dy * dy <= rad * rad) fill({x, y, 1, 1}, c);
      }
  }
};

// Bits 0 to 6 of v light segments a to g and bit 7 the point; 0x06 lights b and c, a "1". Unlit
// segments are drawn too, in a dim red.
void draw_segments(Canvas& cv, const Rect& box, uint8_t v) {
  cv.fill(box, kBezel);
  // One digit, slanted a little like the usual 7-segment part.
  const int t = 6, x0 = box.x + 12, y0 = box.y + 8, w = 26, h = 32;
  struct Seg {
    int x, y, w, h;
  };
  const Seg seg[7] = {
      {x0 + t, y0, w - 2 * t, t},                      // a
      {x0 + w - t, y0 + t, t, h - t},                  // b
      {x0 + w - t, y0 + h + t / 2, t, h - t},          // c
      {x0 + t, y0 + 2 * h, w - 2 * t, t},              // d
      {x0, y0 + h + t / 2, t, h - t},                  // e
      {x0, y0 + t, t, h - t},                          // f
      {x0 + t, y0 + h - t / 2 + t / 2, w - 2 * t, t},  // g
  };
  for (int i = 0; i < 7; ++i) {
    uint32_t c = (v >> i) & 1 ? kSegOn : kSegOff;
    cv.fill({seg[i].x, seg[i].y, seg[i].w, seg[i].h}, c);
  }
  cv.fill({x0 + w + 3, y0 + 2 * h, t, t}, (v & 0x80) ? kSegOn : kSegOff);
}

}  // namespace

Rect PanelLayout::lcd() {
  return {16, 16, static_cast<int>(LcdController::kWidth), static_cast<int>(LcdController::kHeight)};
}
Rect PanelLayout::key(unsigned code) {
  // Row by row from the top left, four to a row: key 0xB is column 3, row 2, so x = 356 + 144 =
  // 500 and y = 100 + 68 = 168.
  code &= 0xF;
  return {356 + static_cast<int>(code % 4) * 48, 100 + static_cast<int>(code / 4) * 34, 44, 30};
}
Rect PanelLayout::button(Button b) {
  return b == Button::Left ? Rect{356, 242, 92, 26} : Rect{452, 242, 92, 26};
}
Rect PanelLayout::led(unsigned i) {
  return i == 0 ? Rect{444, 34, 18, 18} : Rect{500, 34, 18, 18};
}
Rect PanelLayout::segments() {
  return {356, 8, 52, 84};
}
Rect PanelLayout::status() {
  return {0, 272, kWidth, kHeight - 272};
}

uint32_t stn_colour(unsigned level) {
  level = std::min(level, 15u);
  uint32_t c = 0;
  for (int i = 0; i < 3; ++i) {
    // The difference is negative, so level must be cast: unsigned arithmetic would wrap before the
    // division. Red at level 5 is 169 - 141 * 5 / 15 = 122.
    int v = kGlass[i] + (kInk[i] - kGlass[i]) * static_cast<int>(level) / 15;
    c = (c << 8) | static_cast<uint32_t>(v);
  }
  return c;
}

void render_panel(const PanelState& s, std::vector<uint32_t>& pixels) {
  pixels.assign(static_cast<size_t>(PanelLayout::kWidth) * PanelLayout::kHeight, 0xFF000000u | kBoard);
  Canvas cv{pixels};

  // LCD in its bezel.
  Rect l = PanelLayout::lcd();
  cv.fill({l.x - 8, l.y - 8, l.w + 16, l.h + 16}, kBezel);
  uint32_t shade[16];
  for (unsigned i = 0; i < 16; ++i) shade[i] = 0xFF000000u | stn_colour(i);
  constexpr int kW = LcdController::kWidth, kH = LcdController::kHeight;
  // Written straight to the buffer, without fill()'s clipping, so the LCD rectangle must lie
  // wholly inside the panel. The mask keeps the level within the 16 shades.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) pixels[(l.y + y) * PanelLayout::kWidth + l.x + x] = shade[s.lcd[y * kW + x] & 0xF];

  draw_segments(cv, PanelLayout::segments(), s.segments);

  cv.text(424, 10, "LEDS", kSilk);
  for (unsigned i = 0; i < 2; ++i) {
    Rect r = PanelLayout::led(i);
    cv.disc({r.x - 3, r.y - 3, r.w + 6, r.h + 6}, kBezel);
    cv.disc(r, s.leds[i] ? kLedOn : kLedOff);
    if (s.leds[i]) cv.disc({r.x + 4, r.y + 4, 5, 5}, 0xFFB0A0);
    cv.text_centred({r.x - 20, r.y + r.h + 4, r.w + 40, 13}, i == 0 ? "LEFT" : "RIGHT", kSilk);
  }

  static const char* hex = "0123456789ABCDEF";
  for (unsigned k = 0; k < 16; ++k) {
    Rect r = PanelLayout::key(k);
    bool down = s.keys[k];
    cv.fill(r, kKeyEdge);
    cv.fill({r.x + 1, r.y + 1, r.w - 2, r.h - 2}, down ? kKeyDown : kKeyUp);
    // A raised key has a shaded strip along its lower edge; a pressed one loses it and its legend
    // drops two pixels, from -1 to +1.
    if (!down) cv.fill({r.x + 1, r.y + r.h - 4, r.w - 2, 3}, 0xA8A8A0);
    cv.text_centred(r, std::string(1, hex[k]), kKeyText, down ? 1 : -1);
  }
  for (Button b : {Button::Left, Button::Right}) {
    Rect r = PanelLayout::button(b);
    bool down = s.buttons[static_cast<unsigned>(b)];
    cv.fill(r, kKeyEdge);
    cv.fill({r.x + 1, r.y + 1, r.w - 2, r.h - 2}, down ? kKeyDown : kKeyUp);
    if (!down) cv.fill({r.x + 1, r.y + r.h - 4, r.w - 2, 3}, 0xA8A8A0);
    cv.text_centred(r, b == Button::Left ? "< LEFT" : "RIGHT >", kKeyText, down ? 1 : -1);
  }

  Rect st = PanelLayout::status();
  cv.fill(st, kStatusBg);
  // Cut to 78 characters of 7 pixels, so the text ends by x = 8 + 546 = 554.
  cv.text(8, st.y + 2, s.status.substr(0, 78), kSilk);
  cv.text(8, st.y + 17, s.hint.substr(0, 78), 0x9FB8A8);
}

}  // namespace ev40
