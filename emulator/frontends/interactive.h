// Interactive runs: the board in a desktop window or, without a display, in
// the terminal; the front ends share one Session that owns pacing, inputs,
// the recording and the status line.
//
// The board runs in the front ends' one run loop (frontends/run_loop.h), in
// slices of at most 10 ms of emulated time ending on whole milliseconds. In
// real time the slices follow the wall clock (a slow host falls behind and
// the status line says so, it never tries to catch up in a burst); at
// maximum speed they run back to back between screen refreshes. Every input
// is applied at a slice boundary, so the recorded script (whole
// milliseconds) replays the session exactly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/observers.h"
#include "core/scheduler.h"
#include "frontends/gdb_stub.h"
#include "frontends/recorder.h"
#include "frontends/run_loop.h"

namespace ev40 {

struct SnapshotExtra;

enum class FrontendChoice { Auto, Window, Terminal };

struct InteractiveOptions {
  Pacing pacing = Pacing::Realtime;
  Picos until = kNever;     // stop at this emulated time (--until); kNever: when the user quits
  std::string record_path;  // --record: the session's inputs as a script
  // Interactive LCD screenshots go to PREFIXnnnn.png (first free number).
  std::string shot_prefix = "ev40sim-";
  // The whole window as PNG when the run ends (documentation, tests).
  std::string window_screenshot_path;
  FrontendChoice frontend = FrontendChoice::Auto;
  int scale = 0;  // window scale; 0 chooses the largest that fits the screen
  std::string title = "ev40sim";
  // The wall clock that pacing follows (nullptr: the host's; tests give
  // their own).
  WallClock* clock = nullptr;
  // UART0's output goes to standard output: the terminal view then shows it
  // in its own line instead, and writes it all out when it ends. The
  // caller's observer of UART0 that writes to standard output (if any) is
  // removed while the view is up and replaced by an equal one afterwards.
  bool uart_on_stdout = true;
  // Standard input feeds a UART (--uart-in -): the terminal view, which
  // reads its keys there, is not used.
  bool stdin_taken = false;
  // Called after every slice (UART input and output, the time-out); the
  // run ends when it returns false.
  std::function<bool()> between_slices;
  ObserverId uart_stdout_observer = 0;
  // What the "save state" key keeps beside the board (the script's
  // position); nullptr for nothing.
  const SnapshotExtra* snapshot_extra = nullptr;
  // A debugger (--gdb), listening already: served from the session's own
  // loop, so the window or terminal shows the board while it is debugged
  // and takes input while the debugger runs it. With `gdb_wait` the board
  // stays at reset until a debugger connects and continues it.
  GdbStub* gdb = nullptr;
  bool gdb_wait = false;
  // Told how each debugger's session ended; false ends the run (a kill, an
  // error), true goes on with the stub listening again.
  std::function<bool(GdbStub::End)> gdb_ended;
};

// What run_interactive() returns when neither a display nor a terminal is
// there: the caller goes on with a headless run.
inline constexpr int kRunHeadless = -1;

// Window if SDL can open a display; else the terminal view if standard input
// and output are terminals; else kRunHeadless after a one-line note on
// standard error. The board is loaded and powered on. Returns the exit
// status (0 on a normal end), or kRunHeadless.
int run_interactive(Board& board, const InteractiveOptions& opts);

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Picos kSlice = 10 * kPsPerMs;

  Session(Board& board, const InteractiveOptions& opts);
  ~Session();
  // Opens the recording; false (with the reason) if it cannot be written.
  bool start(std::string& err);
  // Ends the session: releases what is held, records the end. Idempotent.
  void finish();

  Board& board() { return board_; }
  const InteractiveOptions& options() const { return opts_; }

  // Emulated time of the last slice boundary.
  Picos now() const { return t_; }

  // The shortest press the board is given for a key or button the user
  // presses and releases (set_key, set_button): a shorter one lasts this
  // long, from its start.
  static constexpr Picos kMinPress = 50 * kPsPerMs;

  // Inputs, applied at once (at now()). While paused, a press starts at the
  // paused time and so takes effect when the run resumes.
  void set_key(unsigned code, bool down);
  void set_button(Button b, bool down);
  // Press now and release after `hold` of emulated time (terminals, which
  // report no key release). Ignored while that input is already down.
  void tap_key(unsigned code, Picos hold);
  void tap_button(Button b, Picos hold);
  bool key_down(unsigned code) const { return keys_[code & 0xF].down; }
  bool button_down(Button b) const { return buttons_[static_cast<unsigned>(b)].down; }
  void release_all();

  // Typing mode: what the user types goes to UART0 (through the board's
  // serial line) instead of to the keypad; the front ends switch it with
  // Ctrl+T or F2.
  void set_typing(bool on);
  void toggle_typing() { set_typing(!typing_); }
  bool typing() const { return typing_; }
  void type_text(const std::string& bytes);

  // Controls.
  void set_paused(bool p);
  void toggle_pause() { set_paused(!paused_); }
  bool paused() const { return paused_; }
  void reset();
  void power_cycle();
  // Writes the LCD to the next free PREFIXnnnn.png; returns the name (empty
  // on failure, with the reason in message()).
  std::string screenshot();
  // "Save state" / "restore state" (F6 / F7): the whole board (and the
  // script's position) kept in memory, one slot; restoring goes back to it
  // and the run goes on from there as it went from the save. Restoring is
  // refused while the session is recorded (--record), whose script could
  // not repeat it.
  void save_state();
  void restore_state();
  bool has_saved_state() const { return !saved_.empty(); }
  void quit() { quit_ = true; }

  // Runs the board as the pacing wants, for at most `budget` of wall time
  // and not past emulated time `limit`.
  void advance(Clock::duration budget, Picos limit = kNever);
  // The run is over: quit, --until reached, or the board asked to stop.
  bool over() const { return quit_ || stopped_; }
  // The board stopped on a fault or a breakpoint: time stands still.
  bool halted() const { return halted_; }

  // The debugger (InteractiveOptions::gdb): Waiting, the board held at
  // reset until one connects; Halted, a debugger holds the board; Running,
  // it lets the board run (paced and shown as without it).
  enum class Debugger { None, Waiting, Halted, Running };
  Debugger debugger() const { return debugger_; }
  // When a debugger is waiting to connect: serves it until its session ends
  // (detach, kill, the debugger gone, the user quitting). Meanwhile `turn`,
  // one turn of the front end's loop (its events, advance(), drawing), is
  // called between the debugger's packets and for the slices of its
  // continues. Returns at once when no debugger is waiting.
  void serve_debugger(const std::function<void()>& turn);
  // The stub's runner (GdbStub::Runner) while serve_debugger() serves: a
  // continue to emulated time `end` at most, in the front end's turns, with
  // the stub's hooks around every slice; returns what stopped the board.
  StopReason run_for_debugger(Picos end, const GdbStub::RunHooks& hooks, const std::function<void()>& turn);
  // While the debugger runs the board, its slices are this long (the
  // reverse-execution history snapshots between slices).
  static constexpr Picos kDebugSlice = 5 * kPsPerMs;

  // Emulated seconds per wall second over the last second or so.
  double speed() const { return speed_; }
  // "12.345 s  x1.00  running", the time with `decimals` decimals.
  std::string status(int decimals = 3) const;
  // The last message for the status line; it fades kMessageShown of wall
  // time after it was given.
  static constexpr std::chrono::seconds kMessageShown{4};
  std::string message() const { return message_at(Clock::now()); }
  std::string message_at(Clock::time_point now) const { return now - message_time_ < kMessageShown ? message_ : ""; }
  void set_message(std::string m) {
    message_ = std::move(m);
    message_time_ = Clock::now();
  }

 private:
  struct Held {
    bool down = false;
    bool timed = false;  // released by the session at `release_at`
    Picos since = 0;
    Picos release_at = 0;
  };
  void press(Held& h, Picos hold);
  bool release_later(Held& h);
  void release_key(unsigned code);
  void release_button(unsigned b);
  void run_to(Picos t);
  WallClock& clock() { return loop_.pacer().clock(); }
  Picos next_release() const;
  void release_due();
  void stopped_by(StopReason r);
  bool restore_state_bytes(std::string& err);
  // An input from outside the run (a key, a button, typed text, a reset):
  // through the debugger's stub when there is one, whose history logs it
  // for reverse execution; else applied at once.
  void apply(std::function<void()> input);
  // True (with a message) when the debugger holds the board and `what`
  // cannot be done behind its back.
  bool refused_while_debugged(const char* what);
  // The session's time from the board's (after the debugger ran or moved
  // it): the next whole millisecond, pacing anchored there.
  void sync_to_board();

  Board& board_;
  InteractiveOptions opts_;
  Recorder recorder_;
  Picos t_ = 0;
  std::array<Held, 16> keys_{};
  std::array<Held, 2> buttons_{};
  bool paused_ = false;
  bool typing_ = false;
  bool quit_ = false;
  bool stopped_ = false;
  bool halted_ = false;
  bool finished_ = false;
  unsigned shot_number_ = 0;
  std::string message_;
  Clock::time_point message_time_;
  RunLoop loop_;
  Debugger debugger_ = Debugger::None;
  bool serving_ = false;
  const GdbStub::RunHooks* debug_hooks_ = nullptr;  // while the debugger runs the board
  Picos debug_end_ = kNever;
  std::optional<StopReason> debug_stop_;
  bool debug_interrupted_ = false;  // the stub's interrupt check broke the run off
  // The saved state: the board's bytes, the session's time and held inputs.
  std::vector<uint8_t> saved_;
  Picos saved_t_ = 0;
  std::array<Held, 16> saved_keys_{};
  std::array<Held, 2> saved_buttons_{};
  // Speed measurement.
  Picos speed_t_ = 0;
  Clock::time_point speed_wall_;
  double speed_ = 0;
};

}  // namespace ev40
