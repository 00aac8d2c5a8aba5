// Virtual time and the event scheduler.
//
// Time is counted in picoseconds (uint64_t, about 213 days of emulated time).
// The CPU runs in MCLK cycles; one cycle lasts `cycle_period()` picoseconds
// (15 625 ps at 64 MHz), so time stays exact when the firmware changes the
// PLL. The periods the firmware uses (CPU cycles at 64 MHz, RTC ticks of
// n/128 s, bit times derived from MCLK) are whole numbers of ps; the reset
// clock of 51.2 MHz (19 531.25 ps) is rounded to 19 531 ps for the few
// hundred cycles before the start-up code sets the PLL.
//
// Devices never poll: they schedule callbacks at absolute times and compute
// counters lazily from now(). Events that fall at the same time run in the
// order they were scheduled, so runs are deterministic. No wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <vector>

namespace ev40 {

class StateReader;
class StateWriter;

using Picos = uint64_t;
inline constexpr Picos kPsPerSecond = 1'000'000'000'000ULL;
inline constexpr Picos kPsPerMs = 1'000'000'000ULL;
inline constexpr Picos kPsPerUs = 1'000'000ULL;
inline constexpr Picos kNever = std::numeric_limits<Picos>::max();

constexpr Picos seconds(double s) {
  return static_cast<Picos>(s * 1e12 + 0.5);
}
constexpr double to_seconds(Picos t) {
  return static_cast<double>(t) / 1e12;
}

// The latest emulated time a run, a script action or the end of a hold may
// reach. The clock holds about 213 days; stopping at 200 leaves room for the
// events devices schedule ahead of the present.
inline constexpr double kMaxRunSeconds = 200.0 * 86400;
inline constexpr Picos kMaxRunTime = static_cast<Picos>(kMaxRunSeconds) * kPsPerSecond;
// `s` seconds as clock time when it is a number from 0 to kMaxRunSeconds
// (NaN, infinities, negatives and larger values give nothing).
constexpr std::optional<Picos> checked_seconds(double s) {
  if (!(s >= 0 && s <= kMaxRunSeconds)) return std::nullopt;
  return seconds(s);
}

class Scheduler {
 public:
  // The callback gets the time the event was scheduled for (<= now()).
  using Callback = std::function<void(Picos when)>;
  using EventId = uint64_t;  // 0 is "no event"

  // Current time: the folded base plus the cycles the CPU has run since.
  Picos now() const { return base_ + (live_cycles_ ? static_cast<Picos>(*live_cycles_) : 0) * period_; }

  Picos cycle_period() const { return period_; }
  // Change the duration of a CPU cycle (PLL or slow mode); folds the
  // running cycles at the old period first.
  void set_cycle_period(Picos ps);

  EventId schedule_at(Picos when, Callback cb);
  EventId schedule_in(Picos delay, Callback cb) { return schedule_at(now() + delay, std::move(cb)); }
  // Cancels a pending event; harmless for 0, a past or an already cancelled id.
  void cancel(EventId& id);
  bool scheduled(EventId id) const;

  Picos next_event_time() const;

  // Without a CPU (device tests): run every event due up to `t`, in order,
  // then leave the clock at `t`.
  void run_until(Picos t);

  // --- CPU glue ---
  // The CPU's running cycle counter (cycles since the base). The glue folds
  // it into the base before it changes or clears it.
  void attach_cycle_counter(const int32_t* cycles) { live_cycles_ = cycles; }
  // Called whenever an event is scheduled earlier than any pending one, so
  // the glue can shorten the CPU's current run slice.
  void on_earlier_event(std::function<void()> fn) { earlier_ = std::move(fn); }
  // Called before the period changes: the glue moves its cycles into the base.
  void on_fold(std::function<void()> fn) { fold_ = std::move(fn); }
  void add_cycles_to_base(int64_t cycles) { base_ += static_cast<Picos>(cycles) * period_; }
  // Run every event whose time is <= now().
  void run_due();

  // --- Snapshots ---
  // The clock (folded: the CPU's running cycles must be 0), the period and
  // the counters that order events. Events are not saved here: each owner
  // saves its own with save_event() and recreates it with load_event(),
  // which gives it back its place among events due at the same time.
  void save(StateWriter& w) const;
  // Forgets every event and takes the clock from the snapshot; false when
  // the data is unusable (the reader says why).
  bool load(StateReader& r);
  void save_event(StateWriter& w, EventId id) const;
  EventId load_event(StateReader& r, Callback cb);

  // Forget every pending event; the clock keeps its time (a board power-on
  // does not restart time).
  void clear_events();

 private:
  struct Entry {
    Picos when;
    uint64_t seq;
    EventId id;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::vector<Callback> callbacks_;  // indexed by id slot
  std::vector<EventId> live_;        // id currently owning a slot, 0 if free
  std::vector<Entry> entry_;         // the queue entry of the slot's event
  std::vector<uint32_t> free_slots_;
  Picos base_ = 0;
  Picos period_ = 15'625;  // 64 MHz
  const int32_t* live_cycles_ = nullptr;
  uint64_t seq_ = 0;
  uint64_t next_id_ = 1;
  std::function<void()> earlier_;
  std::function<void()> fold_;
  uint32_t slot_of(EventId id) const { return static_cast<uint32_t>(id & 0xFFFFFFFFu); }
};

}  // namespace ev40
