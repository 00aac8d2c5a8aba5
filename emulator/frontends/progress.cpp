/*
 * Maintains one status line on a file descriptor: update() asks the wall clock whether a refresh
 * is due, format() builds the text and finish() blanks it. The start time gives speed and the
 * quiet period, the time of the last refresh limits the rate, and the last length tells how many
 * columns to wipe. After finish() a later update() may draw the line again.
 */
#include "frontends/progress.h"

#include <unistd.h>

#include <algorithm>

namespace ev40 {

Progress::Progress(Picos total, int fd) : Progress(total, fd, isatty(fd) == 1) {}

Progress::Progress(Picos total, int fd, bool enabled, Clock::duration quiet)
    : total_(total), fd_(fd), enabled_(enabled), quiet_(quiet), start_(Clock::now()), last_(start_) {}

Progress::~Progress() {
  finish();
}

// Fractions are cut off: 75.9 gives 1:15 and 3725 gives 1:02:05. Negative time, as when the run is
// past its total, gives 0:00.
static std::string clock_text(double s) {
  char buf[32];
  if (s < 0) s = 0;
  auto whole = static_cast<long long>(s);
  if (whole >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", whole / 60, whole % 60);
  return buf;
}

std::string Progress::format(Picos now, Picos total, double wall) {
  double emu = to_seconds(now);
  char buf[160];
  double speed = wall > 0 ? emu / wall : 0;
  if (total > 0 && total != kNever) {
    double tot = to_seconds(total);
    double frac = std::clamp(emu / tot, 0.0, 1.0);
    std::string left = speed > 0 ? clock_text((tot - emu) / speed) : "?";
    std::snprintf(buf, sizeof buf, "ev40sim: %.1f s of %.1f s emulated (%.0f%%), x%.2f real time, %s left", emu, tot,
                  frac * 100, speed, left.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "ev40sim: %.1f s emulated, x%.2f real time", emu, speed);
  }
  return buf;
}

void Progress::update(Picos now) {
  if (!enabled_) return;
  auto t = Clock::now();
  if (t - start_ < quiet_) return;
  // The rate limit waits for a first line, so that one appears as soon as the quiet period ends.
  if (shown_ && t - last_ < std::chrono::milliseconds(250)) return;
  last_ = t;
  double wall = std::chrono::duration<double>(t - start_).count();
  std::string line = format(now, total_, wall);
  std::string out = "\r" + line;
  // Blanks cover the tail of a longer previous line.
  if (line.size() < last_len_) out += std::string(last_len_ - line.size(), ' ');
  last_len_ = line.size();
  shown_ = true;
  ssize_t r = ::write(fd_, out.data(), out.size());
  (void)r;
}

void Progress::finish() {
  if (!shown_) return;
  std::string out(last_len_ + 2, ' ');
  out.front() = '\r';
  out.back() = '\r';
  ssize_t r = ::write(fd_, out.data(), out.size());
  (void)r;
  shown_ = false;
  last_len_ = 0;
}

}  // namespace ev40
