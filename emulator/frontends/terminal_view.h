// The board in a terminal, for machines without a display: the LCD drawn
// with braille characters (2 x 4 dots a cell, each dot a square block of LCD
// pixels, in the STN panel's shades through 256-colour or truecolour ANSI),
// the 7-segment display, the LEDs, a status line and the key map.
//
// The dot size is the smallest that fits the terminal: 1 pixel a dot needs
// 180 x 70 characters, 2 pixels (the LCD in 80 x 30 cells) fit 100 x 40.
//
// Terminals report no key release, so every input has a timed form:
//   0-9 a-f                 tap a keypad key (pressed for 0.2 s)
//   A-F, Shift+digit        hold a keypad key for 4 s (long press)
//   h, then a key or arrow  hold that key or button for 4 s
//   Left / Right (or , .)   tap the left / right push button
//   Shift+Left/Right, < >   hold the push button for 4 s
//   p or F5 pause / resume  s or F12 LCD screenshot  r or F8 reset
//   o or F9 power off and on                        q or Ctrl+C quit
// The terminal is put in raw mode and restored on exit and on signals.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ev40 {

class Session;

// The LCD as braille, one string per text row (UTF-8 with SGR colour
// escapes unless `colour` is 0; 256 or 24 select the palette). Each dot
// covers `dot` x `dot` pixels and is set when the darkest of them has a
// level of 3 or more.
std::vector<std::string> render_braille(const std::array<uint8_t, 320 * 240>& frame, int dot, int colour);
// Cells of the braille picture for a dot size.
int braille_columns(int dot);
int braille_rows(int dot);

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
  int dot_ = 2;
  int colour_ = 256;
};

}  // namespace ev40
