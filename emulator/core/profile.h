// Where the emulator's own time goes: the share spent in device models
// (register accesses and scheduled events) against the bare core. Off by
// default; the benchmark turns it on. This measures the host, never feeds
// the emulated board.
#pragma once

#include <chrono>
#include <cstdint>

namespace ev40 {

struct Profile {
  bool on = false;
  uint64_t device_ns = 0;  // inside Device::read/write
  uint64_t event_ns = 0;   // inside scheduled callbacks
  uint64_t device_accesses = 0;
  uint64_t events = 0;

  static Profile& global() {
    static Profile p;
    return p;
  }

  class Scope {
   public:
    Scope(bool on, uint64_t& acc, uint64_t& count) : on_(on), acc_(acc) {
      if (on_) {
        ++count;
        t0_ = std::chrono::steady_clock::now();
      }
    }
    ~Scope() {
      if (on_)
        acc_ += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0_).count());
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool on_;
    uint64_t& acc_;
    std::chrono::steady_clock::time_point t0_;
  };
};

}  // namespace ev40
