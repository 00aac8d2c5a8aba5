// S3C44B0X PWM timer block: six 16-bit down-counters (timers 0 to 5).
//
// Window 0x01D50000, 0x50 bytes: TCFG0, TCFG1, TCON, then per timer the
// count buffer TCNTBn, the compare buffer TCMPBn (timers 0 to 4) and the
// read-only observation register TCNTOn.
// Interrupt lines: irq::kTimer0 .. irq::kTimer5, one edge request per end of
// count.
//
// Clock: timer n counts at MCLK / (prescaler + 1) / divider. TCFG0 holds
// three prescalers, each shared by a pair (bits 7..0 timers 0/1, 15..8
// timers 2/3, 23..16 timers 4/5) and the dead-zone length (31..24); TCFG1
// holds one 4-bit divider per timer (0 = 1/2, 1 = 1/4, 2 = 1/8, 3 = 1/16,
// 4 or more = 1/32) and the DMA selection (27..24: 0 none, 1..6 timer 0..5).
//
// Counting, as the chip does it:
// - A manual update (TCON bit 1 of the timer's field) loads TCNTBn and
//   TCMPBn into the counter and the compare latch. While the bit stays 1 the
//   counter holds; it counts once the field has start = 1 and manual
//   update = 0.
// - A running counter goes down by one per timer tick. One tick after it has
//   reached 0 the count ends: the interrupt is requested and, with
//   auto-reload, TCNTBn (as it is at that moment) is loaded and counting
//   goes on; without auto-reload the timer stays at 0 until it is loaded or
//   started again. A count of N therefore lasts N + 1 ticks, and TCNTOn
//   reads 0 during the last one (the one-shot timer then stays at 0).
// - A zero count ends after one tick: one interrupt in one-shot mode, an
//   interrupt every tick with auto-reload.
// - A start without a manual update counts from whatever the counter holds
//   (0 after reset, so the first tick ends the count and, with
//   auto-reload, loads the buffer from then on). Setting the start bit
//   again from 0 restarts a timer that ran out.
// - Rewriting TCON with a running timer's field unchanged leaves its count
//   and tick phase alone.
// - A change of a running timer's prescaler or divider applies at once: the
//   count keeps its value and the next tick comes one new tick period after
//   the write (the partial tick in progress is dropped).
// - A timer selected for DMA in TCFG1 requests no interrupt.
// - The timer ticks start at the moment the timer starts counting (the
//   prescaler's free-running phase is not modelled).
//
// Left out: the TOUT outputs (compare match, output inverter, dead zone:
// their bits are stored and read back), DMA requests, the external clock
// inputs of timers 4 and 5 (TCFG1 divider value 5 or more on those timers:
// the counter then stands still), the CLKCON gate of the block, and a change
// of MCLK while a timer runs (the new MCLK applies from the timer's next
// load, start or reconfiguration).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class PwmTimers final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01D50000;
  static constexpr uint32_t kSize = 0x50;
  static constexpr unsigned kCount = 6;

  PwmTimers(Scheduler& sched, const ClockTree& clock, IrqSink& irq);
  ~PwmTimers() override;

  std::span<const RegDef> registers() const override;
  uint32_t read(const RegDef& reg, uint32_t offset, unsigned width) override;
  void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) override;
  void reset() override;
  uint64_t stable_until(const RegDef& reg) const override;

  // For tests and the front ends: the counter of timer n now (TCNTOn), and
  // whether it is counting.
  uint32_t counter(unsigned n) const;
  bool counting(unsigned n) const { return timers_.at(n).counting; }

 private:
  struct Timer {
    uint32_t tcntb = 0, tcmpb = 0;
    uint32_t tcmp = 0;         // compare latch (no output modelled)
    bool counting = false;     // start = 1, manual update = 0, not run out
    uint32_t held = 0;         // the counter while not counting
    uint32_t start_count = 0;  // the counter at `epoch` while counting
    Picos epoch = 0;
    uint64_t tick_cycles = 0;  // MCLK cycles per tick, 0 = no clock
    uint64_t mclk = 0;         // MCLK when counting began
    bool ran_out = false;      // a one-shot count ended; start stays 1
    Scheduler::EventId end_event = 0;
  };

  uint32_t tcon_field(unsigned n, uint32_t tcon) const;
  uint64_t tick_cycles(unsigned n) const;
  Picos tick_time(const Timer& t, uint64_t k) const;  // time of the k-th tick after epoch
  uint64_t ticks_done(const Timer& t, Picos now) const;
  uint32_t value_at(const Timer& t, Picos now) const;
  void hold(unsigned n);                                  // stop counting, keep the value
  void run_from(unsigned n, uint32_t count, Picos from);  // count from `count`
  void schedule_end(unsigned n);
  void end_of_count(unsigned n, Picos when);
  void request_interrupt(unsigned n);
  void clock_changed(uint32_t old_tcfg0, uint32_t old_tcfg1);

  Scheduler& sched_;
  const ClockTree& clock_;
  IrqSink& irq_;
  uint32_t tcfg0_ = 0, tcfg1_ = 0, tcon_ = 0;
  std::array<Timer, kCount> timers_{};
};

}  // namespace ev40
