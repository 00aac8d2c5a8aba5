// --timeout: a wall-clock limit for the whole run.
//
// When the limit passes, expired() turns true and the run loop ends the run
// the ordinary way (reports written, status 5). Should the process still
// be running a grace period later (a front end that waits on something
// else: a debugger, a window), it says so on standard error and exits with
// status 5 itself, so a run never outlives its limit by more than that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ev40 {

class WallTimeout {
 public:
  static constexpr std::chrono::milliseconds kGrace{2000};

  WallTimeout() = default;
  ~WallTimeout() { cancel(); }
  WallTimeout(const WallTimeout&) = delete;
  WallTimeout& operator=(const WallTimeout&) = delete;

  void start(double seconds, std::string message);
  bool expired() const { return expired_.load(std::memory_order_relaxed); }
  // The run is over: no exit from here on.
  void cancel();

 private:
  std::atomic<bool> expired_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace ev40
