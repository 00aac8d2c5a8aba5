/*
 * Enforces a time limit from a thread of its own, which waits first for the deadline, then through
 * the grace period, on a condition variable that cancel() can signal during either wait.
 */
#include "frontends/wall_timeout.h"

#include <unistd.h>

#include <cstdio>

#include "frontends/exit_status.h"

namespace ev40 {

void WallTimeout::start(double seconds, std::string message) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(seconds));
  thread_ = std::thread([this, deadline, message = std::move(message)] {
    std::unique_lock<std::mutex> lock(m_);
    if (cv_.wait_until(lock, deadline, [this] { return cancelled_; })) return;
    expired_.store(true, std::memory_order_relaxed);
    if (cv_.wait_until(lock, deadline + kGrace, [this] { return cancelled_; })) return;
    std::fprintf(stderr, "ev40sim: %s\n", message.c_str());
    std::fflush(nullptr);
    ::_exit(static_cast<int>(Exit::Timeout));
  });
}

void WallTimeout::cancel() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Set under the mutex, or the thread could test the flag, miss the notification and sleep on.
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ev40
