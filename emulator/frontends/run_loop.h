// The one run loop of every front end: the headless run, the interactive
// session (window or terminal) and the GDB stub's continue.
//
// The board runs on virtual time in slices (10 ms of emulated time by
// default); between two slices the loop shows progress, lets the caller
// apply inputs (the `between` hook), asks whether to break off (Ctrl-C, a
// debugger's interrupt) and, in real time, keeps emulated time in step with
// the wall clock. A slice that stops for another reason than reaching its
// end (a stop request, a breakpoint, a watchpoint, a trap, a fault) ends
// the run with that reason.
//
// Pacing (Pacer): emulated time follows the wall clock from an anchor. When
// the host falls behind by more than Pacer::kMaxLag (a stall, a host too
// slow for real time) the anchor moves up to where the run is: the run
// goes on at real speed from there and never races to catch up in a burst.
// The wall clock is an interface, so tests drive pacing with a fake one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/cpu.h"
#include "core/scheduler.h"

namespace ev40 {

class Board;
class Progress;

enum class Pacing { Realtime, Max };

// The host's clock, as pacing sees it.
class WallClock {
 public:
  using Clock = std::chrono::steady_clock;
  using time_point = Clock::time_point;
  virtual ~WallClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_until(time_point t) = 0;
  // std::chrono::steady_clock and std::this_thread::sleep_until.
  static WallClock& system();
};

class Pacer {
 public:
  static constexpr Picos kMaxLag = 250 * kPsPerMs;

  explicit Pacer(WallClock& clock) : clock_(clock) {}
  WallClock& clock() { return clock_; }

  // Emulated time `t` is now.
  void anchor(Picos t);
  // The emulated time the wall clock has reached. When that is more than
  // kMaxLag ahead of `t` (where the run is), the run has fallen behind: the
  // anchor moves to (t, now) and the answer is `t`.
  Picos due(Picos t);
  // Sleeps until the wall clock reaches emulated time `t`. When it is past
  // that by more than kMaxLag already, re-anchors at `t` instead.
  void wait_for(Picos t);
  // Times the anchor moved because the run fell behind.
  unsigned resyncs() const { return resyncs_; }

 private:
  WallClock::time_point wall_at(Picos t) const;

  WallClock& clock_;
  Picos anchor_t_ = 0;
  WallClock::time_point anchor_wall_{};
  unsigned resyncs_ = 0;
};

class RunLoop {
 public:
  static constexpr Picos kDefaultSlice = 10 * kPsPerMs;

  explicit RunLoop(Board& board, WallClock& clock = WallClock::system());

  void set_pacing(Pacing p) { pacing_ = p; }
  Pacing pacing() const { return pacing_; }
  void set_slice(Picos s) { slice_ = s; }
  void set_progress(Progress* p) { progress_ = p; }
  // Checked before every slice: true breaks the run off (StopReason::Requested).
  void set_interrupt_check(std::function<bool()> fn) { interrupt_ = std::move(fn); }
  // The earliest time a slice must end at besides its length (for inputs
  // released at a set time); kNever for none.
  void set_boundary(std::function<Picos()> fn) { boundary_ = std::move(fn); }
  // Called right before every slice runs (host input to feed in), and after
  // every slice that ran to its end (output to flush, inputs to release).
  void set_before(std::function<void()> fn) { before_ = std::move(fn); }
  void set_between(std::function<void()> fn) { between_ = std::move(fn); }
  // Slice ends fall on multiples of this (the interactive session: whole
  // milliseconds) and the loop counts time from them rather than from the
  // clock, which a slice may overshoot by part of an instruction.
  void set_grid(Picos g) { grid_ = g; }

  Pacer& pacer() { return pacer_; }
  // Where the run is: the end of the last slice (on the grid), or the
  // board's time without a grid.
  Picos position() const;
  // Continue from emulated time `t` (the grid's position after a pause or a
  // reset of the session's own bookkeeping) and anchor pacing there.
  void restart_at(Picos t);

  // One slice to `target`, unpaced: the board's stop reason (TimeReached
  // at `target`).
  StopReason run_slice(Picos target);

  // Runs to emulated time `end`. In real time: headless (no `deadline`),
  // anchors pacing where the run starts and sleeps after each slice until
  // the wall clock has caught up; with a
  // `deadline` (a front end with its own event loop), runs no further than
  // the wall clock has come and returns StopReason::None when caught up or
  // when the deadline has passed. Returns TimeReached at `end`, else the
  // reason that stopped the board.
  StopReason run(Picos end, std::optional<WallClock::time_point> deadline = std::nullopt);

 private:
  Board& board_;
  Pacer pacer_;
  Pacing pacing_ = Pacing::Max;
  Picos slice_ = kDefaultSlice;
  Picos grid_ = 0;
  Picos pos_ = 0;
  Progress* progress_ = nullptr;
  std::function<bool()> interrupt_;
  std::function<Picos()> boundary_;
  std::function<void()> before_;
  std::function<void()> between_;
};

}  // namespace ev40
