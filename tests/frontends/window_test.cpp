// The desktop window on a real X display: SDL events press the keypad and
// the push buttons, the firmware reacts on the LCD, the rendered window
// contains the LCD exactly, and a recorded session replays to the same
// screenshots. Needs a display: tests/cli/ui_window.sh runs these under
// xvfb-run with EV40_WINDOW_TEST=1; elsewhere they are skipped.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "board/board.h"
#include "board/loader.h"
#include "devices/ioports.h"
#include "devices/lcd.h"
#include "frontends/gdb_process.h"
#include "frontends/gdb_stub.h"
#include "frontends/interactive.h"
#include "frontends/png.h"
#include "frontends/script.h"
#include "frontends/window.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;
using Frame = LcdController::Frame;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("EV40_WINDOW_TEST")) GTEST_SKIP() << "needs a display: run by tests/cli/ui_window.sh";
    std::string err;
    ASSERT_TRUE(load_and_boot(board_, test::firmware_elf_path(), BootMode::Rom, err)) << err;
    dir_ = fs::temp_directory_path() / ("ev40-window-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    opts_.pacing = Pacing::Max;
    opts_.scale = 2;
    opts_.shot_prefix = (dir_ / "live-").string();
  }
  void TearDown() override {
    window_.reset();
    session_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void open() {
    session_ = std::make_unique<Session>(board_, opts_);
    std::string err;
    ASSERT_TRUE(session_->start(err)) << err;
    window_ = std::make_unique<Window>(*session_);
    ASSERT_TRUE(window_->open(err)) << err;
  }
  // Turns the window's loop until emulated time `dt` has passed.
  void run_for(double dt) {
    Picos end = session_->now() + seconds(dt);
    while (session_->now() < end) ASSERT_TRUE(window_->iterate(end));
  }
  void mouse(const Rect& logical, bool down) {
    Rect r = window_->to_window(logical);
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_->window_id();
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = r.x + r.w / 2;
    e.button.y = r.y + r.h / 2;
    SDL_PushEvent(&e);
  }
  void key(SDL_Keycode sym, SDL_Scancode sc, bool down, Uint16 mod = 0) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_->window_id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
  }
  void click(const Rect& r, double hold) {
    mouse(r, true);
    run_for(hold);
    mouse(r, false);
  }
  void type(SDL_Keycode sym, SDL_Scancode sc, double hold) {
    key(sym, sc, true);
    run_for(hold);
    key(sym, sc, false);
  }
  // Left-LED edges (one per wheel pulse) over `dt` of emulated time.
  int pulses_over(double dt) {
    if (!watching_) {
      board_.ports().on_output_change([this](Port p, unsigned pin, bool) {
        if (p == Port::B && pin == 9) ++led_edges_;
      });
      watching_ = true;
    }
    int before = led_edges_;
    run_for(dt);
    return led_edges_ - before;
  }
  Frame frame() { return board_.lcd().frame(); }

  Board board_;
  InteractiveOptions opts_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Window> window_;
  fs::path dir_;
  bool watching_ = false;
  int led_edges_ = 0;
};

TEST_F(WindowTest, KeypadAndButtonsDriveTheFirmware) {
  open();
  // An erased EEPROM: the firmware starts in setup, on the units page.
  run_for(2.0);
  Frame units = frame();
  ASSERT_NE(std::count(units.begin(), units.end(), 0), 320 * 240) << "nothing on the LCD after 2 s";

  // MODE1 (key 5) clicked with the mouse: next setup page.
  click(PanelLayout::key(5), 0.3);
  run_for(1.0);
  EXPECT_NE(frame(), units);
  // Three more from the keyboard: through contrast and clock, back to normal mode.
  for (int i = 0; i < 3; ++i) {
    type(SDLK_5, SDL_SCANCODE_5, 0.3);
    run_for(0.5);
  }
  run_for(1.0);
  EXPECT_NE(frame(), units);

  // Right push button held with the mouse for 4 s: the wheel speeds up.
  int slow = pulses_over(6.0);
  mouse(PanelLayout::button(Button::Right), true);
  run_for(0.5);
  EXPECT_TRUE(session_->button_down(Button::Right));
  run_for(3.5);
  mouse(PanelLayout::button(Button::Right), false);
  int fast = pulses_over(6.0);
  EXPECT_GT(fast, 2 * slow) << "slow " << slow << ", fast " << fast;
  // Left arrow held for 4 s: back down.
  type(SDLK_LEFT, SDL_SCANCODE_LEFT, 4.0);
  int slower = pulses_over(6.0);
  EXPECT_LT(2 * slower, fast) << "fast " << fast << ", slower " << slower;

  // SET (key 4) held 4 s from the keyboard: setup again, the very same units page.
  key(SDLK_4, SDL_SCANCODE_4, true);
  run_for(4.0);
  EXPECT_TRUE(session_->key_down(4));
  key(SDLK_4, SDL_SCANCODE_4, false);
  run_for(1.5);
  EXPECT_EQ(frame(), units);

  // The rendered window holds the LCD dot for dot, in the panel's shades.
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  std::string err;
  ASSERT_TRUE(window_->read_pixels(rgb, w, h, err)) << err;
  EXPECT_EQ(w, PanelLayout::kWidth * window_->scale());
  EXPECT_EQ(h, PanelLayout::kHeight * window_->scale());
  std::map<uint32_t, int> level_of;
  for (unsigned l = 0; l < 16; ++l) level_of[stn_colour(l)] = static_cast<int>(l);
  Rect lcd = window_->to_window(PanelLayout::lcd());
  Frame now = frame(), seen{};
  int unknown = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      int px = lcd.x + x * lcd.w / 320 + lcd.w / 640, py = lcd.y + y * lcd.h / 240 + lcd.h / 480;
      const uint8_t* p = &rgb[(static_cast<size_t>(py) * w + px) * 3];
      auto it = level_of.find((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
      if (it == level_of.end())
        ++unknown;
      else
        seen[y * 320 + x] = static_cast<uint8_t>(it->second);
    }
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(seen, now);
  if (const char* doc = std::getenv("EV40_WINDOW_PNG")) {
    ASSERT_TRUE(window_->save_png(doc, err)) << err;
  }

  // Closing the window ends the run.
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_FALSE(window_->iterate());
}

// F6 keeps the board, F7 goes back to it: the time, the LCD and the cycles
// of the save, and from there the run goes as it went from the save (no
// input: the same screen and cycles one second later), whatever was pressed
// in between.
TEST_F(WindowTest, SaveStateAndRestoreStateKeys) {
  open();
  run_for(2.0);
  // The key's events, and no running past `limit` (after a restore the
  // session is back at the saved time).
  auto press = [&](SDL_Keycode sym, SDL_Scancode sc, Picos limit) {
    key(sym, sc, true);
    key(sym, sc, false);
    ASSERT_TRUE(window_->iterate(limit));
  };
  press(SDLK_F7, SDL_SCANCODE_F7, session_->now());  // nothing saved yet: nothing happens
  EXPECT_NE(session_->message().find("no saved state"), std::string::npos) << session_->message();
  press(SDLK_F6, SDL_SCANCODE_F6, session_->now());
  ASSERT_TRUE(session_->has_saved_state());
  const Picos saved_at = session_->now();
  const Frame at_save = frame();
  const uint64_t cycles_at_save = board_.cpu().cycles();
  run_for(1.0);
  const Frame later = frame();
  const uint64_t cycles_later = board_.cpu().cycles();
  type(SDLK_5, SDL_SCANCODE_5, 0.3);  // the next setup page
  run_for(1.0);
  ASSERT_NE(frame(), later);
  press(SDLK_F7, SDL_SCANCODE_F7, saved_at);
  EXPECT_NE(session_->message().find("state restored"), std::string::npos) << session_->message();
  EXPECT_EQ(session_->now(), saved_at);
  EXPECT_EQ(frame(), at_save);
  EXPECT_EQ(board_.cpu().cycles(), cycles_at_save);
  run_for(1.0);
  EXPECT_EQ(frame(), later);
  EXPECT_EQ(board_.cpu().cycles(), cycles_later);
}

TEST_F(WindowTest, ShortClicksAndClicksWhilePausedReachTheFirmware) {
  opts_.record_path = (dir_ / "taps.txt").string();
  open();
  run_for(2.0);
  Frame units = frame();
  // Mouse down and up in the same turn of the loop: still a press the
  // firmware sees (it debounces for 30 ms), the next setup page.
  mouse(PanelLayout::key(5), true);
  mouse(PanelLayout::key(5), false);
  run_for(1.0);
  Frame wheel = frame();
  EXPECT_NE(wheel, units) << "a short click was lost";
  // Paused (F5), a click of key 5: nothing happens while paused...
  key(SDLK_F5, SDL_SCANCODE_F5, true);
  key(SDLK_F5, SDL_SCANCODE_F5, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window_->iterate());
  ASSERT_TRUE(session_->paused());
  Picos paused_at = session_->now();
  mouse(PanelLayout::key(5), true);
  mouse(PanelLayout::key(5), false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window_->iterate());
  EXPECT_EQ(session_->now(), paused_at);
  EXPECT_EQ(frame(), wheel);
  // ... and after the resume the firmware gets a whole press.
  key(SDLK_F5, SDL_SCANCODE_F5, true);
  key(SDLK_F5, SDL_SCANCODE_F5, false);
  run_for(1.0);
  EXPECT_NE(frame(), wheel) << "a click made while paused was lost";
  session_->finish();
  std::string text = slurp(opts_.record_path);
  size_t taps = 0;
  for (size_t at = text.find("key 5 for 0.050000\n"); at != std::string::npos;
       at = text.find("key 5 for 0.050000\n", at + 1))
    ++taps;
  EXPECT_EQ(taps, 2u) << text;
}

TEST_F(WindowTest, RealTimeIsPacedToTheWallClock) {
  opts_.pacing = Pacing::Realtime;
  // The wall clock is read before the session starts, so the bound holds
  // however long opening the window takes on a loaded machine.
  auto wall = std::chrono::steady_clock::now();
  open();
  Picos start = session_->now();
  while (std::chrono::steady_clock::now() - wall < std::chrono::seconds(2)) ASSERT_TRUE(window_->iterate());
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  double emulated = to_seconds(session_->now() - start);
  EXPECT_LE(emulated, elapsed + 0.05);  // never ahead of the wall clock
  EXPECT_GT(emulated, 0.0);             // and running (how fast depends on the machine)
}

// With a debugger (gdb-multiarch in batch mode on the stub's socket): the
// window waits at reset, shows the board halted at the debugger's
// breakpoint with "halted" in its status line and keeps drawing there; after
// `continue` the board runs in the window, a key pressed in it reaches the
// firmware (the next breakpoint is its keypad handler) and is logged for
// reverse execution; gdb's kill ends the window's run.
TEST_F(WindowTest, ShowsTheBoardWhileDebuggedAndTakesInputWhileItRuns) {
  if (!test::have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  GdbStub stub(board_, 0);
  std::string err;
  ASSERT_TRUE(stub.listen(err)) << err;
  stub.set_time_limit(seconds(60));  // a run that misses its key ends here
  opts_.gdb = &stub;
  opts_.gdb_wait = true;
  opts_.until = seconds(60);
  open();
  // gdb goes on from each stop once the test has seen it in the window.
  const fs::path go = dir_ / "go", go2 = dir_ / "go2";
  auto wait_for = [](const fs::path& f) {
    return " -ex 'shell for i in $(seq 1200); do [ -e " + f.string() + " ] && break; sleep 0.05; done' ";
  };
  std::string out;
  std::thread gdb([&] {
    out = test::run_gdb("-ex 'target remote 127.0.0.1:" + std::to_string(stub.port()) +
                        "' -ex 'break isr_tick' -ex continue -ex 'info symbol $pc'" + wait_for(go) +
                        "-ex delete -ex 'break isr_keypad' -ex continue -ex 'info symbol $pc' -ex 'monitor history'" +
                        wait_for(go2) + "-ex kill " + test::firmware_elf_path());
  });
  std::string waiting, halted, running, at_key;
  unsigned halted_turns = 0;
  Picos t_halt = 0, key_at = 0;
  bool pressed = false, released = false;
  Frame at_tick{}, at_press{};
  window_->set_turn_hook([&] {
    Session::Debugger d = session_->debugger();
    Picos now = board_.scheduler().now();
    if (d == Session::Debugger::Waiting && waiting.empty()) waiting = session_->status();
    if (d == Session::Debugger::Halted && !pressed && ++halted_turns == 5) {
      // Several turns at the breakpoint: the window is alive while halted.
      halted = session_->status();
      t_halt = now;
      at_tick = frame();
      std::ofstream{go};
    }
    if (d == Session::Debugger::Running && halted_turns >= 5 && !pressed && now >= t_halt + seconds(1.5)) {
      running = session_->status();
      at_press = frame();
      key(SDLK_5, SDL_SCANCODE_5, true);
      pressed = true;
      key_at = now;
    }
    if (pressed && !released && now >= key_at + seconds(0.2)) {
      key(SDLK_5, SDL_SCANCODE_5, false);
      released = true;
    }
    if (d == Session::Debugger::Halted && pressed && at_key.empty()) {
      at_key = session_->status();
      std::ofstream{go2};
    }
  });
  while (window_->iterate()) {
  }
  gdb.join();
  EXPECT_NE(waiting.find("0.000 s  x0.00  halted, waiting for a debugger"), std::string::npos) << waiting;
  EXPECT_NE(out.find("isr_tick in section"), std::string::npos) << out;
  EXPECT_NE(halted.find("halted by the debugger"), std::string::npos) << halted;
  EXPECT_NE(running.find("running at max speed  [debugger]"), std::string::npos) << running;
  EXPECT_NE(at_tick, at_press) << "the LCD went on while the debugger ran the board";
  EXPECT_TRUE(pressed);
  EXPECT_NE(out.find("isr_keypad in section"), std::string::npos) << "the key reached the firmware:\n" << out;
  EXPECT_NE(at_key.find("halted by the debugger"), std::string::npos) << at_key;
  EXPECT_NE(out.find(", 1 inputs"), std::string::npos) << "the key was logged:\n" << out;
  EXPECT_TRUE(session_->over()) << "gdb's kill ended the run";
}

TEST_F(WindowTest, RecordedSessionReplaysToTheSameScreenshots) {
  opts_.record_path = (dir_ / "session.txt").string();
  open();
  run_for(1.5);
  key(SDLK_F12, SDL_SCANCODE_F12, true);  // LCD screenshot
  key(SDLK_F12, SDL_SCANCODE_F12, false);
  click(PanelLayout::key(5), 0.25);
  run_for(0.7);
  for (int i = 0; i < 3; ++i) {
    type(SDLK_5, SDL_SCANCODE_5, 0.2);
    run_for(0.4);
  }
  click(PanelLayout::button(Button::Right), 2.0);
  run_for(3.5);
  key(SDLK_s, SDL_SCANCODE_S, true, KMOD_LCTRL);  // Ctrl+S: screenshot
  key(SDLK_s, SDL_SCANCODE_S, false, KMOD_LCTRL);
  type(SDLK_4, SDL_SCANCODE_4, 4.0);
  run_for(1.2);
  key(SDLK_F9, SDL_SCANCODE_F9, true);  // power cycle
  key(SDLK_F9, SDL_SCANCODE_F9, false);
  run_for(1.0);
  key(SDLK_F12, SDL_SCANCODE_F12, true);
  key(SDLK_F12, SDL_SCANCODE_F12, false);
  type(SDLK_5, SDL_SCANCODE_5, 0.2);
  run_for(1.0);
  session_->finish();
  std::string script_text = slurp(opts_.record_path);
  EXPECT_NE(script_text.find("key 4 for 4.0"), std::string::npos) << script_text;
  EXPECT_NE(script_text.find("button right for 2.0"), std::string::npos) << script_text;
  EXPECT_NE(script_text.find("power-cycle"), std::string::npos) << script_text;

  // Headless replay on a fresh board, screenshots next to the live ones.
  std::string err;
  auto script = load_script(opts_.record_path, err);
  ASSERT_TRUE(script) << err;
  Board replay;
  ASSERT_TRUE(load_and_boot(replay, test::firmware_elf_path(), BootMode::Rom, err)) << err;
  std::vector<std::string> shots;
  bool stopped = false;
  schedule_script(
      replay, *script,
      [&](const std::string& path) {
        shots.push_back(path);
        std::string e;
        ASSERT_TRUE(write_png(path + ".replay.png", replay.lcd().frame(), e)) << e;
      },
      [&] {
        stopped = true;
        replay.request_stop();
      });
  while (!stopped && replay.scheduler().now() < script->end() + seconds(1))
    replay.run_until(script->end() + seconds(1));
  ASSERT_EQ(shots.size(), 3u) << script_text;
  for (const std::string& s : shots) {
    ASSERT_TRUE(fs::exists(s)) << s;
    EXPECT_EQ(slurp(s), slurp(s + ".replay.png")) << s << " differs in the replay";
  }
  EXPECT_NE(slurp(shots[0]), slurp(shots[1]));
}

}  // namespace
}  // namespace ev40
