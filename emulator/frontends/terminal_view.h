// The board in a terminal, for machines without a display: the LCD drawn
// with braille characters (2 x 4 dots a cell, each dot a square block of LCD
// pixels, in the STN panel's shades through 256-colour or truecolour ANSI),
// the 7-segment display, the LEDs, a status line and the key map.
//
// What is shown: the whole LCD one pixel a dot when the terminal has room
// (162 x 66 characters); else, one pixel a dot, the part of the LCD that has
// shown anything since the last reset (so nothing drawn is ever cut off: the
// view grows with the picture); else the whole LCD with 2 x 2, 3 x 3 or 4 x 4
// pixels a dot (80 x 30 cells for 2 x 2). `z` switches between this choice
// and the whole LCD.
//
// Terminals report no key release, so every input has a timed form:
//   0-9 a-f                 tap a keypad key (pressed for 0.2 s)
//   A-F, Shift+digit        hold a keypad key for 4 s (long press)
//   h, then a key or arrow  hold that key or button for 4 s
//   Left / Right (or , .)   tap the left / right push button
//   Shift+Left/Right, < >   hold the push button for 4 s
//   p or F5 pause / resume  s or F12 LCD screenshot  r or F8 reset
//   o or F9 power off and on   z whole LCD / fit    q or Ctrl+C quit
// The terminal is put in raw mode and restored on exit and on signals.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/observers.h"
#include "devices/lcd.h"

namespace ev40 {

class Session;

struct LcdView {
  int x = 0, y = 0;  // pixels of the LCD shown
  int w = LcdController::kWidth, h = LcdController::kHeight;
  int dot = 1;  // a dot covers dot x dot pixels
  int columns() const { return (w + 2 * dot - 1) / (2 * dot); }
  int rows() const { return (h + 4 * dot - 1) / (4 * dot); }
};

// The LCD as braille, one string per text row (UTF-8 with SGR colour
// escapes unless `colour` is 0; 256 or 24 select the palette). A dot is set
// when the darkest pixel it covers has a level of 3 or more.
std::vector<std::string> render_braille(const LcdController::Frame& frame, const LcdView& view, int colour);

class TerminalView {
 public:
  explicit TerminalView(Session& session, int in_fd = 0, int out_fd = 1);
  ~TerminalView();
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // Runs until the user quits or the session ends; returns the exit status.
  int run();

  // Handles typed bytes (for tests, and from run()).
  void input(const std::string& bytes);

 private:
  void handle_key(unsigned code, bool hold);
  void handle_button(unsigned b, bool hold);
  void draw(bool full);
  std::vector<std::string> compose();
  bool enter_raw(std::string& err);
  void leave_raw();

  Session& session_;
  int in_, out_;
  bool raw_ = false;
  bool hold_next_ = false;
  std::string pending_;  // an escape sequence not complete yet
  std::vector<std::string> shown_;
  int cols_ = 100, rows_ = 40;
  void choose_view();
  void forget_seen() {
    seen_x0_ = LcdController::kWidth, seen_y0_ = LcdController::kHeight, seen_x1_ = -1, seen_y1_ = -1;
  }
  LcdView view_;
  bool side_ = true;                                                 // the 7-segment and LEDs column right of the LCD
  bool whole_ = false;                                               // `z`: always the whole LCD
  int seen_x0_ = 320, seen_y0_ = 240, seen_x1_ = -1, seen_y1_ = -1;  // drawn so far
  int colour_ = 256;
  // UART0 output, when it would go to this terminal: kept, the last line
  // shown, and all of it written out after the view ends.
  void take_uart();
  ObserverId uart_observer_ = 0;
  bool uart_taken_ = false;
  std::string uart_all_, uart_line_, uart_last_;
};

}  // namespace ev40
