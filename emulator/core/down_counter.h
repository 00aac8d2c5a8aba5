// A down-counter on the virtual clock: the primitive behind the PWM timers,
// the watchdog and the RTC's tick counter.
//
// The counter holds `count` at its anchor time and goes down by one at each
// tick; tick k falls at anchor + floor(k * num / den) picoseconds, so a tick
// length that is not a whole number of picoseconds (MCLK cycles times a
// divider) keeps exact time over any number of ticks. It never goes below 0.
// Nothing polls it: the value is computed from now(), and one scheduler
// event fires when the count ends, a number of ticks after the anchor that
// the model chooses (a timer ends one tick after reaching 0, the watchdog on
// reaching it). A tick length of 0 is "no clock": the counter stands still
// and never ends.
#pragma once

#include <cstdint>
#include <functional>
#include <numeric>

#include "core/scheduler.h"
#include "core/state.h"

namespace ev40 {

class DownCounter {
 public:
  // Length of one tick: num / den picoseconds.
  struct Tick {
    uint64_t num = 0;
    uint64_t den = 1;
    bool stopped() const { return num == 0 || den == 0; }
  };

  // `expired(when)` runs at the end of a count; it may start the counter
  // again (a reload from `when` keeps a periodic counter free of drift).
  DownCounter(Scheduler& sched, std::function<void(Picos when)> expired)
      : sched_(sched), expired_(std::move(expired)) {}
  ~DownCounter() { sched_.cancel(event_); }
  DownCounter(const DownCounter&) = delete;
  DownCounter& operator=(const DownCounter&) = delete;

  // Counts from `count` at `anchor`; the count ends `ticks_to_end` ticks
  // after the anchor.
  void start(uint32_t count, Picos anchor, Tick tick, uint64_t ticks_to_end) {
    forget_window();
    counting_ = true;
    count_ = count;
    anchor_ = anchor;
    tick_ = tick;
    reduce_tick();
    end_ticks_ = ticks_to_end;
    end_at_ = tick_time(end_ticks_);
    sched_.cancel(event_);
    if (tick_.stopped()) return;
    event_ = sched_.schedule_at(end_at_, [this](Picos when) { end(when); });
  }
  // Stops counting and holds `value` (no event).
  void hold(uint32_t value) {
    sched_.cancel(event_);
    forget_window();
    counting_ = false;
    count_ = value;
  }

  bool counting() const { return counting_; }
  bool clocked() const { return counting_ && !tick_.stopped(); }
  uint32_t start_count() const { return count_; }
  Picos anchor() const { return anchor_; }
  Tick tick() const { return tick_; }

  // Time of tick k after the anchor. The tick length is worked with in
  // lowest terms (a whole number of picoseconds at the usual clocks), the
  // product formed in 128 bits only when it does not fit in 64.
  Picos tick_time(uint64_t k) const {
    if (tick_.stopped()) return kNever;
    uint64_t p;
    if (!__builtin_mul_overflow(k, num_, &p)) return anchor_ + (den_ == 1 ? p : p / den_);
    auto ps = static_cast<unsigned __int128>(k) * num_ / den_;
    return anchor_ + static_cast<Picos>(ps);
  }
  // Ticks that have fallen by `now` (0 while not clocked). A polling loop
  // reads many times within one tick: the window of the last answer serves
  // those reads, and the next tick's window follows from it, without a
  // division.
  uint64_t ticks_done(Picos now) const {
    if (!clocked() || now <= anchor_) return 0;
    if (now >= window_lo_ && now < window_hi_) return window_k_;
    if (window_hi_ != 0 && now >= window_hi_) {
      const Picos next = tick_time(window_k_ + 2);
      if (now < next) {
        window_lo_ = window_hi_;
        window_hi_ = next;
        return ++window_k_;
      }
    }
    const uint64_t d = now - anchor_;
    uint64_t dd, k;
    if (!__builtin_mul_overflow(d, den_, &dd))
      k = dd / num_;
    else
      k = static_cast<uint64_t>(static_cast<unsigned __int128>(d) * den_ / num_);
    while (tick_time(k + 1) <= now) ++k;  // floor rounding of tick_time
    window_k_ = k;
    window_lo_ = k == 0 ? anchor_ : tick_time(k);
    window_hi_ = tick_time(k + 1);
    return k;
  }
  // The count at `now`.
  uint32_t value(Picos now) const {
    if (!clocked()) return count_;
    uint64_t k = ticks_done(now);
    return k >= count_ ? 0 : static_cast<uint32_t>(count_ - k);
  }
  // When the next tick after `now` falls (kNever while not clocked).
  Picos next_tick(Picos now) const {
    if (!clocked()) return kNever;
    uint64_t k = ticks_done(now);
    return now > anchor_ ? window_hi_ : tick_time(k + 1);
  }
  // When the count ends (kNever while not clocked).
  Picos end_time() const { return clocked() ? end_at_ : kNever; }
  // Idle skipping: the value read now holds until this time.
  Picos stable_until(Picos now) const {
    if (!clocked()) return kNever;
    Picos t = next_tick(now), e = end_time();
    return t < e ? t : e;
  }

  // Snapshots.
  void save(StateWriter& w) const {
    w.boolean(counting_);
    w.u32(count_);
    w.u64(anchor_);
    w.u64(tick_.num);
    w.u64(tick_.den);
    w.u64(end_ticks_);
    sched_.save_event(w, event_);
  }
  void load(StateReader& r) {
    sched_.cancel(event_);
    forget_window();  // the anchor and the tick change
    counting_ = r.boolean();
    count_ = r.u32();
    anchor_ = r.u64();
    tick_.num = r.u64();
    tick_.den = r.u64();
    end_ticks_ = r.u64();
    r.expect(tick_.den != 0, "a counter without a tick length");
    reduce_tick();
    end_at_ = tick_time(end_ticks_);
    event_ = sched_.load_event(r, [this](Picos when) { end(when); });
  }

 private:
  void end(Picos when) {
    event_ = 0;
    counting_ = false;
    count_ = 0;
    if (expired_) expired_(when);
  }

  Scheduler& sched_;
  std::function<void(Picos)> expired_;
  bool counting_ = false;
  uint32_t count_ = 0;
  Picos anchor_ = 0;
  Tick tick_{};
  uint64_t end_ticks_ = 0;
  Picos end_at_ = kNever;       // tick_time(end_ticks_)
  uint64_t num_ = 0, den_ = 1;  // tick_ in lowest terms
  void reduce_tick() {
    const uint64_t g = tick_.stopped() ? 1 : std::gcd(tick_.num, tick_.den);
    num_ = tick_.num / g;
    den_ = tick_.den / g;
  }
  Scheduler::EventId event_ = 0;
  // The tick window [window_lo_, window_hi_) of the last ticks_done()
  // answer, window_k_; empty after any change of anchor or tick.
  void forget_window() { window_lo_ = window_hi_ = 0; }
  mutable uint64_t window_k_ = 0;
  mutable Picos window_lo_ = 0, window_hi_ = 0;
};

}  // namespace ev40
