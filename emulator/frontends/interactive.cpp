/*
 * Runs a board for a person at a window or terminal: key, button and typing events become board
 * inputs at slice boundaries, stamped with the session's time t_ and written to the recorder. The
 * front end calls advance() over and over; it runs paced slices, takes t_ from the run loop and
 * lets go of timed presses that are due. When a debugger connects, serve_debugger() hands control
 * to the gdb stub, whose continues come back through run_for_debugger(), which repeats the front
 * end's turn until advance() notes a stop. start() opens the recording before any input, and
 * finish() releases what is held and then closes it. run_interactive() picks the window, the
 * terminal or a headless run.
 */
#include "frontends/interactive.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/snapshot.h"
#include "core/module_loader.h"
#include "devices/lcd.h"
#include "frontends/file_names.h"
#include "frontends/png.h"
#include "frontends/terminal_view.h"
#include "frontends/window.h"

// Defined where a program links the window (the module defines it too, and
// is looked up by name).
extern "C" __attribute__((weak)) const ev40::WindowBackend* ev40_window_backend();

namespace ev40 {

namespace {

const char* reason_text(StopReason r) {
  switch (r) {
    case StopReason::Breakpoint:
      return "breakpoint";
    case StopReason::Watchpoint:
      return "watchpoint";
    case StopReason::Trap:
      return "trap";
    case StopReason::Fault:
      return "fault";
    default:
      return "stopped";
  }
}

}  // namespace

Session::Session(Board& board, const InteractiveOptions& opts)
    : board_(board), opts_(opts), loop_(board, opts.clock ? *opts.clock : WallClock::system()) {
  // A board standing at 2.3 ms gives t_ = 3 ms; one standing at exactly 2 ms keeps 2 ms.
  t_ = board_.scheduler().now();
  // Boundaries fall on whole milliseconds, so the recorded times are exact.
  if (t_ % kPsPerMs) t_ += kPsPerMs - t_ % kPsPerMs;
  loop_.set_pacing(opts_.pacing);
  loop_.set_slice(kSlice);
  loop_.set_grid(kPsPerMs);
  // The earliest timed release is offered as a slice boundary, so a tap can end at its own time
  // instead of at the end of a longer slice.
  loop_.set_boundary([this] { return next_release(); });
  // debug_hooks_ is set only while run_for_debugger() is on the stack, so both pointers are tested
  // before each use.
  loop_.set_before([this] {
    if (debug_hooks_ && debug_hooks_->before) debug_hooks_->before();
  });
  // t_ must be updated first, since the releases are timed and recorded with it. The debugger's
  // hook comes before release_due(), so a history snapshot taken there holds the state before
  // these releases.
  loop_.set_between([this] {
    t_ = loop_.position();
    if (debug_hooks_ && debug_hooks_->between) debug_hooks_->between();
    release_due();
    if (opts_.between_slices && !opts_.between_slices()) stopped_ = true;
  });
  // The caller's between_slices() may end the run; under a debugger, its
  // interrupt (Ctrl-C) breaks the run off too.
  loop_.set_interrupt_check([this] {
    // Tested before the debugger's hook so that the end of the run is not counted as a debugger
    // interrupt: advance() ends the session on a requested stop only when debug_interrupted_ is
    // false.
    if (stopped_) return true;
    if (debug_hooks_ && debug_hooks_->interrupt && debug_hooks_->interrupt()) {
      debug_interrupted_ = true;
      return true;
    }
    return false;
  });
  // While Waiting, advance() runs nothing; the board stays where it is until serve_debugger()
  // takes a connection.
  if (opts_.gdb && opts_.gdb_wait) debugger_ = Debugger::Waiting;
  loop_.restart_at(t_);
  speed_t_ = t_;
  speed_wall_ = clock().now();
}

Session::~Session() {
  finish();
}

bool Session::start(std::string& err) {
  return recorder_.open(opts_.record_path, err);
}

// Runs once, though both the owner and the destructor may call it. finished_ is set first so that
// no new press starts during the releases, and the recorder stops last so that those releases are
// still written.
void Session::finish() {
  if (finished_) return;
  finished_ = true;
  release_all();
  recorder_.stop(t_);
}

// A hold of 0 means held until the user lets go: timed stays false, and release_at is then
// ignored.
void Session::press(Held& h, Picos hold) {
  h.down = true;
  h.since = t_;
  h.timed = hold != 0;
  h.release_at = t_ + hold;
}

// Returns true when the release is put off, in which case the caller must leave the key down and
// release_due() lets it go. A t_ before h.since, possible once a debugger has moved the board
// back, also counts as too short.
bool Session::release_later(Held& h) {
  // A click or a key tap shorter than kMinPress (one within a slice, or one
  // made while paused, when no time passes) is held until kMinPress after
  // its start: the firmware, which debounces a press for 30 ms, sees it,
  // and the recording says so.
  if (t_ >= h.since && t_ - h.since >= kMinPress) return false;
  h.timed = true;
  h.release_at = h.since + kMinPress;
  return true;
}

// A repeated key-down is ignored, so auto-repeat does not restart a press. A key-up does nothing
// for a timed press, whose end is already fixed by release_at.
void Session::set_key(unsigned code, bool down) {
  code &= 0xF;
  Held& h = keys_[code];
  if (down) {
    if (h.down || finished_) return;
    apply([&b = board_, code] { b.set_key(code, true); });
    press(h, 0);
  } else if (h.down && !h.timed && !release_later(h)) {
    release_key(code);
  }
}

void Session::set_button(Button b, bool down) {
  auto i = static_cast<unsigned>(b);
  Held& h = buttons_[i];
  if (down) {
    if (h.down || finished_) return;
    apply([&bd = board_, b] { bd.set_button(b, true); });
    press(h, 0);
  } else if (h.down && !h.timed && !release_later(h)) {
    release_button(i);
  }
}

// The hold is cut to whole milliseconds with a minimum of one: 2.7 ms becomes 2 ms and 0.4 ms
// becomes 1 ms. That keeps release_at on the same grid as t_.
void Session::tap_key(unsigned code, Picos hold) {
  code &= 0xF;
  Held& h = keys_[code];
  if (h.down || finished_) return;
  hold = std::max<Picos>(kPsPerMs, hold / kPsPerMs * kPsPerMs);
  apply([&b = board_, code] { b.set_key(code, true); });
  press(h, hold);
}

void Session::tap_button(Button b, Picos hold) {
  Held& h = buttons_[static_cast<unsigned>(b)];
  if (h.down || finished_) return;
  hold = std::max<Picos>(kPsPerMs, hold / kPsPerMs * kPsPerMs);
  apply([&bd = board_, b] { bd.set_button(b, true); });
  press(h, hold);
}

// The press is recorded only here, when its length is known, with its start time: down at 3 ms and
// up at 8 ms gives start 3 ms, length 5 ms. Entries therefore reach the recorder in order of
// release, not of press. A press with no time passed is written as 1 ms.
void Session::release_key(unsigned code) {
  Held& h = keys_[code];
  if (!h.down) return;
  apply([&b = board_, code] { b.set_key(code, false); });
  recorder_.key(h.since, code, t_ > h.since ? std::max<Picos>(t_ - h.since, kPsPerMs) : kPsPerMs);
  h = Held{};
}

void Session::release_button(unsigned i) {
  Held& h = buttons_[i];
  if (!h.down) return;
  // The index is the enum value set_button() used, so Left must stay 0 and Right 1.
  Button b = i == 0 ? Button::Left : Button::Right;
  apply([&bd = board_, b] { bd.set_button(b, false); });
  recorder_.button(h.since, b, t_ > h.since ? std::max<Picos>(t_ - h.since, kPsPerMs) : kPsPerMs);
  h = Held{};
}

void Session::release_all() {
  // A press that started at this very boundary is given its 1 ms first.
  bool fresh = false;
  for (auto& h : keys_) fresh |= h.down && h.since == t_;
  for (auto& h : buttons_) fresh |= h.down && h.since == t_;
  // (Not under a debugger, which alone runs the board then.)
  if (fresh && !halted_ && !stopped_ && debugger_ == Debugger::None) run_to(t_ + kPsPerMs);
  // Both calls return at once for anything already up, including timed presses that the extra
  // millisecond above let go.
  for (unsigned c = 0; c < 16; ++c) release_key(c);
  for (unsigned b = 0; b < 2; ++b) release_button(b);
}

// Gives kNever when no timed press is down; presses held by the user do not count, as their end is
// unknown.
Picos Session::next_release() const {
  Picos n = kNever;
  for (auto& h : keys_)
    if (h.down && h.timed) n = std::min(n, h.release_at);
  for (auto& h : buttons_)
    if (h.down && h.timed) n = std::min(n, h.release_at);
  return n;
}

// Compares with <= so that a release time already passed is caught up at the next call.
void Session::release_due() {
  for (unsigned c = 0; c < 16; ++c)
    if (keys_[c].down && keys_[c].timed && keys_[c].release_at <= t_) release_key(c);
  for (unsigned b = 0; b < 2; ++b)
    if (buttons_[b].down && buttons_[b].timed && buttons_[b].release_at <= t_) release_button(b);
}

void Session::set_typing(bool on) {
  if (on == typing_) return;
  typing_ = on;
  // Keys held from the keypad side are let go: their key-up may never come.
  if (on) release_all();
  set_message(on ? "typing to UART0 (Ctrl+T or F2: back to the keypad)" : "keys to the keypad");
}

// The whole string is sent at one moment and recorded as one entry at t_.
void Session::type_text(const std::string& bytes) {
  if (finished_ || bytes.empty()) return;
  apply([&b = board_, bytes] {
    for (char c : bytes) b.uart(0).send(static_cast<uint8_t>(c));
  });
  recorder_.uart(t_, bytes);
}

// The pacer is anchored anew so that wall time spent paused is not made up by running fast
// afterwards, and the speed measurement starts again so the pause does not lower it.
void Session::set_paused(bool p) {
  if (p == paused_) return;
  paused_ = p;
  loop_.pacer().anchor(t_);
  speed_t_ = t_;
  speed_wall_ = clock().now();
}

void Session::reset() {
  if (finished_ || refused_while_debugged("reset")) return;
  // Releases come before the reset so that the recording closes each press before the reset entry
  // with the same or a later time.
  release_all();
  apply([&b = board_] { b.reset(); });
  recorder_.reset(t_);
  halted_ = false;
  set_message("reset");
}

void Session::power_cycle() {
  if (finished_ || refused_while_debugged("power cycle")) return;
  release_all();
  apply([&b = board_] { b.power_cycle(); });
  recorder_.power_cycle(t_);
  halted_ = false;
  set_message("power cycled");
}

// The held keys and buttons are kept with the board state because the board's pressed inputs need
// their matching release times when the state comes back.
void Session::save_state() {
  if (finished_) return;
  saved_ = capture_state(board_, opts_.snapshot_extra);
  saved_t_ = t_;
  saved_keys_ = keys_;
  saved_buttons_ = buttons_;
  char b[64];
  std::snprintf(b, sizeof b, "state saved at %.3f s", to_seconds(t_));
  set_message(b);
}

void Session::restore_state() {
  if (finished_) return;
  if (saved_.empty()) {
    set_message("no saved state (F6 saves one)");
    return;
  }
  if (recorder_.active()) {
    set_message("restore state is off while the session is recorded");
    return;
  }
  if (debugger_ == Debugger::Halted || debugger_ == Debugger::Running) {
    // The debugger's history and view of the board would not follow;
    // `monitor snapshot restore` does it from gdb.
    set_message("restore state is off while a debugger is attached (monitor snapshot restore)");
    return;
  }
  std::string err;
  if (!restore_state_bytes(err)) {
    set_message("cannot restore the state: " + err);
    return;
  }
  char b[64];
  std::snprintf(b, sizeof b, "state restored: %.3f s", to_seconds(t_));
  set_message(b);
}

// On failure the session's own fields stay as they were. On success t_ goes back together with the
// presses, whose release times are absolute and would otherwise be wrong. Clearing halted_ and
// stopped_ lets advance() run the board again.
bool Session::restore_state_bytes(std::string& err) {
  if (!ev40::restore_state(board_, saved_, err, opts_.snapshot_extra)) return false;
  t_ = saved_t_;
  keys_ = saved_keys_;
  buttons_ = saved_buttons_;
  halted_ = false;
  stopped_ = false;
  loop_.restart_at(t_);
  speed_t_ = t_;
  return true;
}

std::string Session::screenshot() {
  std::string name = next_free_file_name(opts_.shot_prefix, ".png", shot_number_);
  std::string err;
  if (!write_png(name, board_.lcd().frame(), err)) {
    set_message(err);
    return {};
  }
  // Recorded only once the file has been written; a failed write returns an empty name.
  recorder_.screenshot(t_, name);
  set_message("saved " + name);
  return name;
}

// Sorts a stop into two kinds: a request made by the run itself sets stopped_, while a breakpoint,
// trap, fault or the like sets halted_, which a reset, power cycle, restore or debugger continue
// clears.
void Session::stopped_by(StopReason r) {
  switch (r) {
    case StopReason::None:
    case StopReason::TimeReached:
      break;
    case StopReason::Requested:
      stopped_ = true;
      break;
    default:
      halted_ = true;
      set_message(std::string("board stopped: ") + reason_text(r));
      break;
  }
}

void Session::run_to(Picos t) {
  stopped_by(loop_.run_slice(t));
  t_ = loop_.position();
}

void Session::advance(Clock::duration budget, Picos limit) {
  auto wall = clock().now();
  // The speed is averaged over at least half a second of wall time: 250 ms emulated in 500 ms
  // gives 0.50. If t_ has moved back, it shows 0.
  if (wall - speed_wall_ >= std::chrono::milliseconds(500)) {
    double dw = std::chrono::duration<double>(wall - speed_wall_).count();
    speed_ = t_ >= speed_t_ ? to_seconds(t_ - speed_t_) / dw : 0.0;
    speed_t_ = t_;
    speed_wall_ = wall;
  }
  if (debugger_ == Debugger::Halted) {
    // The debugger holds the board: nothing runs, no input is fed.
    loop_.pacer().anchor(t_);
    return;
  }
  if (paused_ || halted_ || over() || finished_ || debugger_ == Debugger::Waiting) {
    // The caller's hook is still called while nothing runs, so it can end a run that is paused or
    // halted.
    if (!finished_ && opts_.between_slices && !opts_.between_slices()) stopped_ = true;
    // Paused while the debugger runs the board: its Ctrl-C still halts it.
    if (debugger_ == Debugger::Running && debug_hooks_ && debug_hooks_->interrupt && debug_hooks_->interrupt()) {
      debug_interrupted_ = true;
      debug_stop_ = StopReason::Requested;
    }
    loop_.pacer().anchor(t_);
    return;
  }
  Picos end = std::min(opts_.until, limit);
  if (debugger_ == Debugger::Running) end = std::min(end, debug_end_);
  StopReason r = loop_.run(end, wall + budget);
  t_ = loop_.position();
  if (debugger_ == Debugger::Running) {
    // The stop goes to the debugger, which holds the board from there; the
    // end of the run (the time limit) and the board's own stop request (a
    // script's stop) end the session as well.
    bool at_end = t_ >= std::min(opts_.until, debug_end_);
    if (r == StopReason::TimeReached && !at_end) r = StopReason::None;
    if (r != StopReason::None) debug_stop_ = r;
    if (r == StopReason::Requested && !debug_interrupted_) stopped_ = true;
  } else {
    stopped_by(r);
  }
  release_due();  // also after a slice that stopped the board
  if (t_ >= opts_.until) stopped_ = true;
}

// With a stub, the input may be logged and applied again during reverse execution, long after the
// caller has returned. Callers must therefore capture values by copy and refer to nothing but the
// board.
void Session::apply(std::function<void()> input) {
  if (opts_.gdb)
    opts_.gdb->outside(std::move(input));
  else
    input();
}

// Refuses only in the Halted state; while the debugger lets the board run, a reset or power cycle
// goes through.
bool Session::refused_while_debugged(const char* what) {
  if (debugger_ != Debugger::Halted) return false;
  set_message(std::string("the debugger holds the board: no ") + what + " (monitor help in gdb)");
  return true;
}

// Needed whenever the stub may have moved the board without the loop. Rounding up, as in the
// constructor, can leave t_ up to a millisecond ahead of the board until it next runs.
void Session::sync_to_board() {
  Picos now = board_.scheduler().now();
  t_ = now % kPsPerMs ? now + (kPsPerMs - now % kPsPerMs) : now;
  loop_.restart_at(t_);
  speed_t_ = t_;
  speed_wall_ = clock().now();
}

// Blocks until the debugger's session ends, calling turn meanwhile to keep the front end alive.
// serving_ stops a turn that comes back here from starting a second session.
void Session::serve_debugger(const std::function<void()>& turn) {
  GdbStub* stub = opts_.gdb;
  if (!stub || serving_ || finished_ || over() || !stub->client_waiting()) return;
  serving_ = true;
  debugger_ = Debugger::Halted;  // a debugger that connects halts the board where it is
  set_message("debugger connected");
  stub->set_runner(
      [this, &turn](Picos end, const GdbStub::RunHooks& hooks) { return run_for_debugger(end, hooks, turn); });
  stub->set_idle([this, &turn] {
    if (over())
      opts_.gdb->end_session();  // the user quit: the debugger's session ends with the run
    else
      turn();
  });
  GdbStub::End how = stub->serve();
  // The runner and idle callbacks hold a reference to turn, so they must be removed before this
  // call returns.
  stub->set_runner(nullptr);
  stub->set_idle(nullptr);
  serving_ = false;
  debugger_ = Debugger::None;
  sync_to_board();  // the debugger may have stepped the board on
  // Without a gdb_ended callback, only a detach or a lost connection lets the board run on; a
  // kill, the time limit, an abort or an error quits.
  bool go_on =
      opts_.gdb_ended ? opts_.gdb_ended(how) : how == GdbStub::End::Detached || how == GdbStub::End::Disconnected;
  if (!go_on) quit_ = true;
  set_message(go_on ? "debugger detached: the board runs on" : "the debugger ended the run");
}

// Carries out one continue for the stub. The board is not run here directly: turn must lead to
// advance(), which sets debug_stop_ and so ends the loop. The hooks belong to the caller, so the
// pointer to them is cleared before returning.
StopReason Session::run_for_debugger(Picos end, const GdbStub::RunHooks& hooks, const std::function<void()>& turn) {
  sync_to_board();
  debug_hooks_ = &hooks;
  debug_end_ = end;
  debug_stop_.reset();
  debug_interrupted_ = false;
  debugger_ = Debugger::Running;
  // A halt left from an earlier breakpoint would make advance() refuse to run.
  halted_ = false;
  loop_.set_slice(kDebugSlice);
  while (!debug_stop_) {
    if (over() || finished_) {
      // The user quit (or the run ended otherwise) while the board ran.
      if (quit_ && opts_.gdb) opts_.gdb->end_session();
      if (hooks.interrupt) hooks.interrupt();
      debug_stop_ = StopReason::Requested;
      break;
    }
    turn();
  }
  loop_.set_slice(kSlice);
  debug_hooks_ = nullptr;
  debugger_ = Debugger::Halted;
  loop_.pacer().anchor(t_);
  return *debug_stop_;
}

// The debugger's states are tested first because they override a halt or pause of the session. The
// speed reads 0 when paused or held, as the last measured value would mislead.
std::string Session::status(int decimals) const {
  char buf[160];
  bool held = debugger_ == Debugger::Halted || debugger_ == Debugger::Waiting;
  const char* state = debugger_ == Debugger::Waiting  ? "halted, waiting for a debugger"
                      : debugger_ == Debugger::Halted ? "halted by the debugger"
                      : halted_                       ? "halted"
                      : paused_                       ? "paused"
                      : opts_.pacing == Pacing::Max   ? "running at max speed"
                                                      : "running";
  // Where the debugger holds the board (a breakpoint within a slice), its
  // own time.
  Picos t = debugger_ == Debugger::Halted ? board_.scheduler().now() : t_;
  std::snprintf(buf, sizeof buf, "%.*f s  x%.2f  %s%s%s", decimals, to_seconds(t), paused_ || held ? 0.0 : speed_,
                state, debugger_ == Debugger::Running ? "  [debugger]" : "", typing_ ? "  [typing to UART0]" : "");
  return buf;
}

const WindowBackend* window_backend(std::string& why) {
#ifdef EV40_HAVE_SDL2
  // What Window::available asks first: without a display named, SDL2 is not
  // worth loading.
  if (!std::getenv("SDL_VIDEODRIVER") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    why = "DISPLAY is not set";
    return nullptr;
  }
  // The lookup runs once, on the first call, and its result is kept even when it fails. The reason
  // is static too, so later calls can still report it.
  static std::string failed;
  static const WindowBackend* backend = [] {
    // The weak symbol has a null address unless the program links the window in; only then is the
    // module loaded.
    if (ev40_window_backend) return ev40_window_backend();
    using Entry = const WindowBackend* (*)();
    auto entry = reinterpret_cast<Entry>(module_entry(kWindowModule, "ev40_window_backend", failed));
    return entry ? entry() : nullptr;
  }();
  if (!backend) why = "the window: " + failed;
  return backend;
#else
  why = "built without SDL2";
  return nullptr;
#endif
}

// Returns the front end's exit code, 1 on an error, or kRunHeadless when the caller should run the
// board itself. A front end asked for by name gives an error rather than falling back to another.
int run_interactive(Board& board, const InteractiveOptions& opts) {
  std::string why;
  if (opts.frontend != FrontendChoice::Terminal) {
    const WindowBackend* window = window_backend(why);
    if (window && window->available(why)) {
      Session session(board, opts);
      std::string err;
      if (!session.start(err)) {
        std::fprintf(stderr, "ev40sim: %s\n", err.c_str());
        return 1;
      }
      int rc = window->run(session, err);
      if (rc >= 0) return rc;
      // A negative code means the window did not open. Leaving this block destroys the session,
      // whose destructor closes its recording before the terminal's session opens the same path.
      why = err;
      if (opts.frontend == FrontendChoice::Window) {
        std::fprintf(stderr, "ev40sim: cannot open the window: %s\n", err.c_str());
        return 1;
      }
    } else if (opts.frontend == FrontendChoice::Window) {
      std::fprintf(stderr, "ev40sim: cannot open the window: %s\n", why.c_str());
      return 1;
    }
  }
  // The terminal view needs both streams to be a terminal, and standard input must not already be
  // in use for something else.
  if (!opts.stdin_taken && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    Session session(board, opts);
    std::string err;
    if (!session.start(err)) {
      std::fprintf(stderr, "ev40sim: %s\n", err.c_str());
      return 1;
    }
    TerminalView view(session);
    return view.run();
  }
  if (opts.frontend == FrontendChoice::Terminal) {
    std::fprintf(stderr, "ev40sim: the terminal view needs a terminal on standard input and output\n");
    return 1;
  }
  std::fprintf(stderr, "ev40sim: no display (%s) and no terminal: running headless\n", why.c_str());
  return kRunHeadless;
}

}  // namespace ev40
