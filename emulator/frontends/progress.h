// Progress of a long headless run on standard error.
//
//   Progress progress(total);           // total emulated time, 0 if unknown
//   run_loop.set_progress(&progress);   // update() after every slice
//   run_loop.run(end);
//   progress.finish();
//
// Shows nothing for the first two seconds of wall time (short runs stay
// quiet), then one line, rewritten in place at most four times a second:
// emulated time of the total, percentage, speed against real time and the
// wall time left. Only when the stream is a terminal; finish() clears the
// line so the run's own output is not mixed with it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "core/scheduler.h"

namespace ev40 {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd` is the stream's descriptor (2: standard error). `enabled` forces the
  // display on or off; by default it is on when `fd` is a terminal.
  explicit Progress(Picos total, int fd = 2);
  Progress(Picos total, int fd, bool enabled, Clock::duration quiet = std::chrono::seconds(2));
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Call between slices with the current emulated time (cheap: it looks at
  // the clock and prints only when a refresh is due).
  void update(Picos now);
  // Clears the line, if one was shown.
  void finish();

  // The text of the line for a given state (for tests).
  static std::string format(Picos now, Picos total, double wall_seconds);

  bool shown() const { return shown_; }

 private:
  Picos total_;
  int fd_;
  bool enabled_;
  Clock::duration quiet_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool shown_ = false;
  size_t last_len_ = 0;
};

}  // namespace ev40
