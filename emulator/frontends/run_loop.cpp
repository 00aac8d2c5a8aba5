/*
 * Drives the board slice by slice and ties emulated time to the wall clock. RunLoop::run() picks
 * each slice's end, calls the hooks around it and leaves the timing to Pacer, which maps between
 * the two clocks through one anchor pair. The caller's deadline decides the style of real-time
 * pacing: without one the loop sleeps, with one it returns to the caller.
 */
#include "frontends/run_loop.h"

#include <algorithm>
#include <thread>

#include "board/board.h"
#include "frontends/progress.h"

namespace ev40 {

namespace {

class SystemClock final : public WallClock {
 public:
  time_point now() override { return Clock::now(); }
  void sleep_until(time_point t) override { std::this_thread::sleep_until(t); }
};

Picos to_picos(WallClock::Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<Picos>(std::max<int64_t>(ns, 0)) * 1000;
}

}  // namespace

WallClock& WallClock::system() {
  static SystemClock clock;
  return clock;
}

void Pacer::anchor(Picos t) {
  anchor_t_ = t;
  anchor_wall_ = clock_.now();
}

WallClock::time_point Pacer::wall_at(Picos t) const {
  Picos ahead = t > anchor_t_ ? t - anchor_t_ : 0;
  return anchor_wall_ + std::chrono::nanoseconds(ahead / 1000);
}

// With the anchor at 0, t at 100 ms and 400 ms of wall time gone, 400 exceeds 100 + 250, so the
// anchor moves and 100 ms is returned.
Picos Pacer::due(Picos t) {
  Picos d = anchor_t_ + to_picos(clock_.now() - anchor_wall_);
  if (d > t + kMaxLag) {
    // Fallen behind: go on from here at real speed.
    anchor(t);
    ++resyncs_;
    return t;
  }
  return d;
}

void Pacer::wait_for(Picos t) {
  WallClock::time_point when = wall_at(t);
  WallClock::time_point now = clock_.now();
  if (now > when + std::chrono::nanoseconds(kMaxLag / 1000)) {
    anchor(t);
    ++resyncs_;
    return;
  }
  if (now < when) clock_.sleep_until(when);
}

RunLoop::RunLoop(Board& board, WallClock& clock) : board_(board), pacer_(clock) {
  pos_ = board_.scheduler().now();
}

Picos RunLoop::position() const {
  return grid_ ? pos_ : board_.scheduler().now();
}

void RunLoop::restart_at(Picos t) {
  pos_ = t;
  pacer_.anchor(t);
}

StopReason RunLoop::run_slice(Picos target) {
  StopReason why = board_.run_until(target);
  pos_ = target;
  if (progress_) progress_->update(board_.scheduler().now());
  return why;
}

StopReason RunLoop::run(Picos end, std::optional<WallClock::time_point> deadline) {
  const bool realtime = pacing_ == Pacing::Realtime;
  // With a deadline the anchor carries over between calls, so wall time spent outside run() still
  // counts.
  if (realtime && !deadline) pacer_.anchor(position());
  for (;;) {
    if (interrupt_ && interrupt_()) return StopReason::Requested;
    Picos now = position();
    if (now >= end) return StopReason::TimeReached;
    // Comparing the distance left avoids adding a slice to a time near the end of the range.
    Picos target = end - now > slice_ ? now + slice_ : end;
    if (boundary_) target = std::min(target, boundary_());
    if (realtime && deadline) {
      // A front end with its own event loop: no further than the wall clock.
      Picos due = pacer_.due(now);
      // Rounds down to the grid: 12.7 ms on a 1 ms grid becomes 12 ms, and a run already there
      // returns to its caller.
      if (grid_) due -= due % grid_;
      if (due <= now) return StopReason::None;
      target = std::min(target, due);
    }
    if (before_) before_();
    StopReason why = run_slice(target);
    // This exit skips between_, so before_ can run without its counterpart.
    if (why != StopReason::None && why != StopReason::TimeReached) return why;
    if (between_) between_();
    if (realtime && !deadline) pacer_.wait_for(board_.scheduler().now());
    if (deadline && pacer_.clock().now() >= *deadline) return StopReason::None;
  }
}

}  // namespace ev40
