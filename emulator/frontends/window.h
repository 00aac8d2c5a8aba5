// The board on the desktop: an SDL2 window with the LCD and every control.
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
// Mouse: press a key or button and it stays down as long as the mouse button
// does. Keyboard (key-down and key-up are both honoured, so long presses
// work; auto-repeat is ignored):
//   0-9, A-F (and the numeric keypad)   keypad keys 0-F
//   Left / Right arrow                  left / right push button
//   F5 or Ctrl+P   pause / resume        F8 or Ctrl+R   reset button
//   F9 or Ctrl+O   power off and on      F12 or Ctrl+S  LCD screenshot (PNG)
//   Shift+F12      the whole window as PNG
//   Ctrl+Q or closing the window         quit
//
// 7-segment display: SEGS bit 0..6 light segments a..g (a top, b top right,
// c bottom right, d bottom, e bottom left, f top left, g middle), bit 7 the
// decimal point; a set bit lights its segment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/scheduler.h"

namespace ev40 {

class Session;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// Where everything sits, in logical pixels.
struct PanelLayout {
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 304;
  static Rect lcd();  // the 320 x 240 dots, one logical pixel each
  static Rect key(unsigned code);
  static Rect button(Button b);
  static Rect led(unsigned i);
  static Rect segments();
  static Rect status();
};

// What the panel shows.
struct PanelState {
  std::array<uint8_t, 320 * 240> lcd{};  // grey levels 0 (white) .. 15 (black)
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
// Writes RGB pixels (3 bytes each, row by row) as an 8-bit RGB PNG.
bool write_rgb_png(const std::string& path, const uint8_t* rgb, int width, int height, std::string& err);

class Window {
 public:
  // True if SDL can open a display; else the reason in `why`.
  static bool available(std::string& why);

  explicit Window(Session& session);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool open(std::string& err);
  // Runs until the user quits or the session ends; returns the exit status.
  int run();
  // One turn of the loop: events, emulation for up to one frame (and not
  // past emulated time `limit`), drawing. False once the session is over.
  bool iterate(Picos limit = kNever);

  // The whole window as rendered, as PNG (SDL_RenderReadPixels).
  bool save_png(const std::string& path, std::string& err);
  // The rendered window as RGB bytes; width and height in pixels.
  bool read_pixels(std::vector<uint8_t>& rgb, int& width, int& height, std::string& err);
  // Window pixel rectangle of a logical one (for tests that aim the mouse).
  Rect to_window(const Rect& logical) const;
  int scale() const;
  uint32_t window_id() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ev40
