/*
 * Shows the board's front panel in an SDL2 window and turns keyboard and mouse events into calls
 * on the session. Each turn of the loop handles pending events, advances the emulation for a few
 * milliseconds and draws, rendering the panel anew only when its state differs from the one last
 * shown. Keyboard and mouse share one table of hold counts, so an input stays down until its last
 * holder lets go. open() has to succeed before the loop, the screenshots and the coordinate
 * conversion are used. Without SDL2 the same members exist as stubs, and opening fails with a
 * reason.
 */
#include "frontends/window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "devices/lcd.h"
#include "frontends/file_names.h"
#include "frontends/interactive.h"
#include "frontends/png.h"

#ifdef EV40_HAVE_SDL2
#include <SDL.h>
#endif

namespace ev40 {

#ifdef EV40_HAVE_SDL2

namespace {

const char* kHint = "F2 type to UART  F5 pause  F8 reset  F9 power  F12 shot  S-F12 window  ^Q quit";
const char* kTypingHint = "typing to UART0 (Enter: line feed)  F2 or ^T: back to the keypad  ^Q quit";

// Gives the keypad key 0-15, or -1 for none. SDL's letter keycodes are the lower-case characters
// with or without Shift: SDLK_b gives 10 + 1 = 11.
int keypad_code(SDL_Keycode k) {
  if (k >= SDLK_0 && k <= SDLK_9) return k - SDLK_0;
  if (k >= SDLK_a && k <= SDLK_f) return 10 + (k - SDLK_a);
  switch (k) {
    case SDLK_KP_0:
      return 0;
    case SDLK_KP_1:
      return 1;
    case SDLK_KP_2:
      return 2;
    case SDLK_KP_3:
      return 3;
    case SDLK_KP_4:
      return 4;
    case SDLK_KP_5:
      return 5;
    case SDLK_KP_6:
      return 6;
    case SDLK_KP_7:
      return 7;
    case SDLK_KP_8:
      return 8;
    case SDLK_KP_9:
      return 9;
    default:
      return -1;
  }
}

}  // namespace

struct Window::Impl {
  Session& session;
  SDL_Window* win = nullptr;
  SDL_Renderer* ren = nullptr;
  SDL_Texture* tex = nullptr;
  int scale = 1;
  // The state the texture was last rendered from; it means nothing until have_shown is set.
  PanelState shown;
  bool have_shown = false;
  // The window needs presenting again, even if the panel's state is unchanged.
  bool dirty = true;
  std::vector<uint32_t> pixels;
  // What the keyboard and the mouse hold: input id 0-15 keys, 16/17 buttons.
  std::array<int, SDL_NUM_SCANCODES> by_scancode;
  // The input the mouse pressed, or -1. It is remembered so that the release reaches that input
  // wherever the pointer has moved.
  int mouse_input = -1;
  std::array<int, 18> holders{};  // how many of keyboard/mouse hold each input
  unsigned window_shot_number = 0;
  std::function<void()> turn_hook;

  // -1 marks a free scancode, since 0 is a real input, keypad key 0.
  explicit Impl(Session& s) : session(s) { by_scancode.fill(-1); }

  // Counts the holders of an input and tells the session only about the first press and the last
  // release. With key 5 held by keyboard and mouse, the count goes 1, 2, 1, 0 and the session sees
  // one press and one release.
  void input(int id, bool down) {
    if (id < 0) return;
    if (down) {
      if (holders[id]++ > 0) return;
    } else {
      // A release without a holder is ignored, so the count never goes below zero.
      if (holders[id] == 0 || --holders[id] > 0) return;
    }
    if (id < 16)
      session.set_key(static_cast<unsigned>(id), down);
    else
      session.set_button(id == 16 ? Button::Left : Button::Right, down);
  }

  // Lets go of what the keyboard holds; an input the mouse also holds stays down.
  void release_keyboard() {
    for (auto& id : by_scancode)
      if (id >= 0) {
        input(id, false);
        id = -1;
      }
  }

  // Takes panel coordinates: with a logical size set on the renderer, SDL converts the mouse
  // positions in its events. Returns -1 beside every control.
  int hit(int x, int y) const {
    for (unsigned k = 0; k < 16; ++k)
      if (PanelLayout::key(k).contains(x, y)) return static_cast<int>(k);
    if (PanelLayout::button(Button::Left).contains(x, y)) return 16;
    if (PanelLayout::button(Button::Right).contains(x, y)) return 17;
    return -1;
  }

  void window_shot() {
    std::string err;
    std::string name = next_free_file_name(session.options().shot_prefix + "window-", ".png", window_shot_number);
    session.set_message(save(name, err) ? "saved " + name : err);
  }

  void handle(const SDL_Event& e) {
    switch (e.type) {
      case SDL_QUIT:
        session.quit();
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) session.quit();
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
          // The key-up and button-up events may go elsewhere once the focus is lost, which would
          // leave inputs stuck down.
          release_keyboard();
          if (mouse_input >= 0) input(mouse_input, false), mouse_input = -1;
        }
        // After an expose or a resize the window may have lost its picture, so it is presented
        // again.
        dirty = true;
        break;
      case SDL_KEYDOWN: {
        if (e.key.repeat) break;
        SDL_Keycode k = e.key.keysym.sym;
        Uint16 mod = e.key.keysym.mod;
        bool ctrl = mod & KMOD_CTRL, shift = mod & KMOD_SHIFT;
        if (k == SDLK_F2 || (ctrl && k == SDLK_t)) {
          session.toggle_typing();
          // A physical key-up that follows finds its scancode already free and does nothing.
          release_keyboard();
        } else if (k == SDLK_F5 || (ctrl && k == SDLK_p)) {
          session.toggle_pause();
        } else if (k == SDLK_F6) {
          session.save_state();
        } else if (k == SDLK_F7) {
          session.restore_state();
          // Presents the picture after a restore even if the panel looks the same.
          dirty = true;
        } else if (k == SDLK_F8 || (ctrl && k == SDLK_r)) {
          session.reset();
        } else if (k == SDLK_F9 || (ctrl && k == SDLK_o)) {
          session.power_cycle();
        } else if (k == SDLK_F12 && shift) {
          // Tested before plain F12, whose condition would match with Shift held too.
          window_shot();
        } else if (k == SDLK_F12 || (ctrl && k == SDLK_s)) {
          session.screenshot();
        } else if (ctrl && k == SDLK_q) {
          session.quit();
        } else if (session.typing() && !(mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) && k != SDLK_LEFT &&
                   k != SDLK_RIGHT) {
          // Printable text comes as SDL_TEXTINPUT; the keys that give none:
          if (k == SDLK_RETURN || k == SDLK_KP_ENTER) session.type_text("\n");
          if (k == SDLK_BACKSPACE) session.type_text("\b");
          if (k == SDLK_TAB) session.type_text("\t");
          if (k == SDLK_ESCAPE) session.type_text("\x1b");
        } else if (!(mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI))) {
          int id = keypad_code(k);
          // The arrows give no text, so they work the push buttons in typing mode as well.
          if (k == SDLK_LEFT) id = 16;
          if (k == SDLK_RIGHT) id = 17;
          // Stored by scancode, the physical key, so the key-up releases the same input even if
          // the keycode has changed meanwhile. A scancode already holding an input is not counted
          // twice.
          if (id >= 0 && by_scancode[e.key.keysym.scancode] < 0) {
            by_scancode[e.key.keysym.scancode] = id;
            input(id, true);
          }
        }
        break;
      }
      case SDL_KEYUP: {
        // Neither typing mode nor modifiers are looked at here: a key pressed before Ctrl went
        // down must still be released.
        int& id = by_scancode[e.key.keysym.scancode];
        if (id >= 0) {
          input(id, false);
          id = -1;
        }
        break;
      }
      case SDL_TEXTINPUT:
        // Text events can also arrive in keypad mode, where the key-down has already done the
        // work.
        if (session.typing()) session.type_text(e.text.text);
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT && mouse_input < 0) {
          // A click beside every control leaves -1 here, which input() ignores.
          mouse_input = hit(e.button.x, e.button.y);
          input(mouse_input, true);
        }
        break;
      case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT && mouse_input >= 0) {
          input(mouse_input, false);
          mouse_input = -1;
        }
        break;
      default:
        break;
    }
  }

  // Collects everything the panel shows into one value, so draw() can find a change with a single
  // comparison.
  PanelState state() {
    PanelState s;
    Board& b = session.board();
    s.lcd = b.lcd().frame();
    s.leds = {b.led(0), b.led(1)};
    s.segments = b.segments();
    for (unsigned k = 0; k < 16; ++k) s.keys[k] = session.key_down(k);
    s.buttons = {session.button_down(Button::Left), session.button_down(Button::Right)};
    // Time to a tenth: the line changes ten times a second, not every frame.
    s.status = session.status(1);
    if (!session.message().empty()) s.status += "  |  " + session.message();
    s.hint = session.typing() ? kTypingHint : kHint;
    return s;
  }

  void draw() {
    PanelState s = state();
    if (!have_shown || !(s == shown)) {
      render_panel(s, pixels);
      // The pitch is in bytes: four for each 32-bit pixel.
      SDL_UpdateTexture(tex, nullptr, pixels.data(), PanelLayout::kWidth * 4);
      // The state is moved from here, so it must not be read below.
      shown = std::move(s);
      have_shown = true;
      dirty = true;
    }
    if (!dirty) return;
    // Black fills the borders that whole-number scaling leaves around the picture.
    SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
    SDL_RenderClear(ren);
    SDL_RenderCopy(ren, tex, nullptr, nullptr);
    SDL_RenderPresent(ren);
    dirty = false;
  }

  // One turn of the loop: events, emulation for up to one frame (not past
  // `limit`), drawing.
  void turn(Picos limit) {
    // Taken before the events, so the time spent on them counts towards the turn.
    auto start = std::chrono::steady_clock::now();
    SDL_Event e;
    while (SDL_PollEvent(&e)) handle(e);
    // Once an event has ended the session, nothing more is emulated or drawn and the hook is not
    // called.
    if (session.over()) return;
    bool max = session.options().pacing == Pacing::Max;
    // In real time, 12 ms of the 16.667 ms turn go to the emulation at most, which leaves over 4
    // ms for events and drawing.
    session.advance(std::chrono::milliseconds(max ? 15 : 12), limit);
    draw();
    Session::Debugger dbg = session.debugger();
    // At full speed the sleep is skipped while the board runs; when it is paused, halted or held
    // by a debugger, sleeping keeps the loop from spinning.
    if (!max || session.paused() || session.halted() || dbg == Session::Debugger::Halted ||
        dbg == Session::Debugger::Waiting) {
      // About 60 turns a second; the board runs in real time meanwhile.
      auto next = start + std::chrono::microseconds(16667);
      auto now = std::chrono::steady_clock::now();
      // A turn that took 13 ms sleeps about 3.7 ms; one that overran goes straight on.
      if (now < next) std::this_thread::sleep_for(next - now);
    }
    if (turn_hook) turn_hook();
  }

  // `redraw` false: the picture as last shown (the end-of-run shot keeps the
  // last status line of the run).
  bool pixels_rgb(std::vector<uint8_t>& rgb, int& w, int& h, std::string& err, bool redraw = true) {
    if (redraw || !have_shown) draw();
    // The picture is drawn again because SDL leaves the back buffer's contents undefined after a
    // present, and draw() may have just done one.
    SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
    SDL_RenderClear(ren);
    SDL_RenderCopy(ren, tex, nullptr, nullptr);
    // The size is in output pixels, which can exceed the window's size on a high-DPI display.
    if (SDL_GetRendererOutputSize(ren, &w, &h) != 0) {
      err = SDL_GetError();
      return false;
    }
    // The cast comes first so that the product is computed in size_t, not int.
    rgb.assign(static_cast<size_t>(w) * h * 3, 0);
    int r = SDL_RenderReadPixels(ren, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3);
    SDL_RenderPresent(ren);
    if (r != 0) {
      err = std::string("cannot read the window: ") + SDL_GetError();
      return false;
    }
    return true;
  }

  bool save(const std::string& path, std::string& err, bool redraw = true) {
    std::vector<uint8_t> rgb;
    int w, h;
    // If the pixels cannot be read, the && stops before w and h are used and no file is written.
    return pixels_rgb(rgb, w, h, err, redraw) && write_rgb_png(path, rgb.data(), w, h, err, "window screenshot");
  }
};

bool Window::available(std::string& why) {
  // With video already up, a second initialisation would raise SDL's reference count without a
  // matching quit.
  if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
  const char* chosen = std::getenv("SDL_VIDEODRIVER");
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // With none of the three variables set, SDL is not even started.
  if (!chosen && !x11 && !wayland) {
    why = "DISPLAY is not set";
    return false;
  }
  // With only an X display named, SDL tries X alone: its other drivers
  // would add their own complaints on standard error (Wayland's about
  // XDG_RUNTIME_DIR) and end on one that shows nothing.
  if (!chosen && !wayland) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  const std::string named = x11 && !wayland ? std::string("the X display ") + x11 : std::string("the display");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    why = chosen ? std::string("SDL video driver ") + chosen + ": " + SDL_GetError() : named + " does not answer";
    return false;
  }
  // SDL falls back to drivers that show nothing; only on request are they a display.
  std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  // These drivers pass only when SDL_VIDEODRIVER is set, so a run can ask for "dummy" by name.
  bool invisible = driver == "offscreen" || driver == "dummy" || driver == "evdev";
  if (SDL_GetNumVideoDisplays() < 1 || (invisible && !chosen)) {
    // The reason is worked out before the subsystem is shut down, because counting displays needs
    // it running.
    why = SDL_GetNumVideoDisplays() < 1 ? named + " has no screen" : named + " does not answer";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  return true;
}

Window::Window(Session& session) : impl_(std::make_unique<Impl>(session)) {}

// Destroys in reverse order of creation; the null tests cover an open() that failed halfway.
Window::~Window() {
  if (impl_->tex) SDL_DestroyTexture(impl_->tex);
  if (impl_->ren) SDL_DestroyRenderer(impl_->ren);
  if (impl_->win) SDL_DestroyWindow(impl_->win);
  // All of SDL (its D-Bus connection too) when nothing else of it is in use.
  if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

// On failure, what was already created stays in the Impl for the destructor to free.
bool Window::open(std::string& err) {
  std::string why;
  if (!available(why)) {
    err = why;
    return false;
  }
  Impl& m = *impl_;
  int scale = m.session.options().scale;
  // A scale of zero or less asks for the largest whole factor that fits the first display, or 1 if
  // its bounds are unknown.
  if (scale <= 0) {
    SDL_Rect usable;
    scale = 1;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0) {
      // Leave room for the desktop's decorations.
      int sx = (usable.w * 9 / 10) / PanelLayout::kWidth, sy = (usable.h * 9 / 10) / PanelLayout::kHeight;
      // A usable width of 1920 counts as 1728. The smaller quotient makes both directions fit, and
      // the floor of 1 covers a display smaller than the panel.
      scale = std::max(1, std::min(sx, sy));
    }
  }
  m.scale = scale;
  m.win = SDL_CreateWindow(m.session.options().title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                           PanelLayout::kWidth * scale, PanelLayout::kHeight * scale,
                           SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!m.win) {
    err = std::string("cannot open a window: ") + SDL_GetError();
    return false;
  }
  SDL_SetWindowMinimumSize(m.win, PanelLayout::kWidth, PanelLayout::kHeight);
  // SDL reads this hint when a texture is created, so it has to be set before that.
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  // The picture is one small texture scaled by a whole factor ten times a
  // second at most: SDL's software renderer straight into the window's
  // shared-memory surface does that for a few per cent of a core, where a GL
  // context costs more (much more on a software GL, as under Xvfb).
  // SDL_RENDER_DRIVER still chooses another.
  if (!std::getenv("SDL_RENDER_DRIVER")) {
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    m.ren = SDL_CreateRenderer(m.win, -1, SDL_RENDERER_SOFTWARE);
  }
  // Reached when SDL_RENDER_DRIVER is set, and also when the software renderer could not be made.
  if (!m.ren) m.ren = SDL_CreateRenderer(m.win, -1, 0);
  if (!m.ren) {
    err = std::string("cannot draw in the window: ") + SDL_GetError();
    return false;
  }
  // From here on drawing and mouse events use panel coordinates, whatever size the window is
  // given.
  SDL_RenderSetLogicalSize(m.ren, PanelLayout::kWidth, PanelLayout::kHeight);
  SDL_RenderSetIntegerScale(m.ren, SDL_TRUE);
  m.tex = SDL_CreateTexture(m.ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, PanelLayout::kWidth,
                            PanelLayout::kHeight);
  if (!m.tex) {
    err = std::string("cannot draw in the window: ") + SDL_GetError();
    return false;
  }
  m.draw();
  return true;
}

bool Window::iterate(Picos limit) {
  Impl& m = *impl_;
  // A debugger that connects is served from here; while it holds the board
  // or runs it, this window's turns go on (drawing, input).
  m.session.serve_debugger([&m, limit] { m.turn(limit); });
  // The session may have ended while the debugger was being served.
  if (m.session.over()) return false;
  m.turn(limit);
  return !m.session.over();
}

int Window::run() {
  while (iterate()) {
  }
  Impl& m = *impl_;
  // The session is finished before the shot, which therefore reuses the last picture instead of
  // drawing a new state.
  m.session.finish();
  int status = 0;
  const std::string& shot = m.session.options().window_screenshot_path;
  if (!shot.empty()) {
    std::string err;
    if (!m.save(shot, err, false)) {
      std::fprintf(stderr, "ev40sim: %s\n", err.c_str());
      status = 1;
    }
  }
  return status;
}

void Window::set_turn_hook(std::function<void()> fn) {
  impl_->turn_hook = std::move(fn);
}

bool Window::save_png(const std::string& path, std::string& err) {
  return impl_->save(path, err);
}

bool Window::read_pixels(std::vector<uint8_t>& rgb, int& width, int& height, std::string& err) {
  return impl_->pixels_rgb(rgb, width, height, err);
}

Rect Window::to_window(const Rect& r) const {
  int ww, wh;
  SDL_GetWindowSize(impl_->win, &ww, &wh);
  float sx = 1, sy = 1;
  SDL_Rect vp;
  SDL_RenderGetScale(impl_->ren, &sx, &sy);
  SDL_RenderGetViewport(impl_->ren, &vp);
  // The viewport's offset is in logical units, so it is added before scaling: x = 5 with an offset
  // of 10 at scale 2 gives 30.
  auto X = [&](int x) { return static_cast<int>((x + vp.x) * sx); };
  auto Y = [&](int y) { return static_cast<int>((y + vp.y) * sy); };
  // Width and height are differences of converted edges, so neighbouring rectangles still meet
  // after rounding.
  return {X(r.x), Y(r.y), X(r.x + r.w) - X(r.x), Y(r.y + r.h) - Y(r.y)};
}

// The factor chosen in open(); resizing the window does not change it.
int Window::scale() const {
  return impl_->scale;
}
uint32_t Window::window_id() const {
  return SDL_GetWindowID(impl_->win);
}

#else  // no SDL2: the window is never available

// Left empty but complete, as the unique_ptr's destructor requires.
struct Window::Impl {};
bool Window::available(std::string& why) {
  why = "built without SDL2";
  return false;
}
Window::Window(Session&) {}
Window::~Window() = default;
bool Window::open(std::string& err) {
  err = "built without SDL2";
  return false;
}
bool Window::iterate(Picos) {
  return false;
}
int Window::run() {
  return 1;
}
void Window::set_turn_hook(std::function<void()>) {}
bool Window::save_png(const std::string&, std::string& err) {
  err = "built without SDL2";
  return false;
}
bool Window::read_pixels(std::vector<uint8_t>&, int&, int&, std::string& err) {
  err = "built without SDL2";
  return false;
}
Rect Window::to_window(const Rect& r) const {
  return r;
}
int Window::scale() const {
  return 1;
}
uint32_t Window::window_id() const {
  return 0;
}

#endif

namespace {

int run_window(Session& session, std::string& err) {
  Window window(session);
  // -1 stays distinct from the 0 and 1 that run() returns.
  if (!window.open(err)) return -1;
  return window.run();
}

}  // namespace

}  // namespace ev40

// The entry of the window, linked or loaded as a module.
extern "C" __attribute__((visibility("default"))) const ev40::WindowBackend* ev40_window_backend() {
  // Static, so the pointer stays valid after the return.
  static constexpr ev40::WindowBackend backend{ev40::Window::available, ev40::run_window};
  return &backend;
}
