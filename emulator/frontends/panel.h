// The board's front panel as the window shows it, drawn into plain pixels
// (no SDL here, so tests and documentation can render it anywhere).
//
// Layout (logical pixels, scaled by a whole factor so the LCD stays crisp;
// the window is resizable and letterboxes at the largest factor that fits):
// the 320 x 240 LCD in its bezel on the left; on the right the 7-segment
// display, the two LEDs, the 4 x 4 keypad (codes 0-F, row by row) and the two
// push buttons; a status line and the key map along the bottom.
//
// The LCD is drawn with the look of a grey STN panel (greenish-grey glass,
// dark dots); screenshots of the LCD (F12) stay the exact greyscale PNG of
// the screenshot format.
//
// 7-segment display: SEGS bit 0..6 light segments a..g (a top, b top right,
// c bottom right, d bottom, e bottom left, f top left, g middle), bit 7 the
// decimal point; a set bit lights its segment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "devices/lcd.h"

namespace ev40 {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// Where everything sits, in logical pixels.
struct PanelLayout {
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 304;
  static Rect lcd();  // the LCD's dots, one logical pixel each
  static Rect key(unsigned code);
  static Rect button(Button b);
  static Rect led(unsigned i);
  static Rect segments();
  static Rect status();
};

// What the panel shows.
struct PanelState {
  LcdController::Frame lcd{};  // grey levels 0 (white) .. 15 (black)
  std::array<bool, 2> leds{};
  uint8_t segments = 0;
  std::array<bool, 16> keys{};
  std::array<bool, 2> buttons{};
  std::string status;
  std::string hint;
  bool operator==(const PanelState&) const = default;
};

// The panel's colour (0xRRGGBB) for an LCD grey level: one shade of the STN
// glass per level, all 16 distinct.
uint32_t stn_colour(unsigned level);
// Draws the whole panel into `pixels` (kWidth x kHeight, 0xAARRGGBB).
void render_panel(const PanelState& state, std::vector<uint32_t>& pixels);

}  // namespace ev40
