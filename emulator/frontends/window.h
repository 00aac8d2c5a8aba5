// The board on the desktop: an SDL2 window showing the front panel
// (frontends/panel.h) with the LCD and every control.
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
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "frontends/panel.h"

namespace ev40 {

class Session;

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

  // Called at the end of every turn, the picture drawn (also the turns made
  // while a debugger holds or runs the board): tests look at the window there.
  void set_turn_hook(std::function<void()> fn);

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

// The window as the interactive front end uses it. It is kept out of the
// library every program links (it needs SDL2): a program either links it,
// and its `ev40_window_backend` answers directly, or loads it as the module
// kWindowModule (core/module_loader.h), which exports the same entry.
struct WindowBackend {
  bool (*available)(std::string& why);  // Window::available
  // Opens a window on the session and runs it to its end: the exit status,
  // or -1 with the reason in `err` when the window cannot open.
  int (*run)(Session& session, std::string& err);
};
inline constexpr const char* kWindowModule = "ev40sim-window.so";
// Linked or loaded (once); nullptr with the reason when there is no window
// to be had: no display named in the environment (then SDL2 is not even
// loaded), a build without SDL2, or a module that cannot be loaded.
const WindowBackend* window_backend(std::string& why);

}  // namespace ev40

extern "C" const ev40::WindowBackend* ev40_window_backend();
