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
// Registers as data: the table below gives every register's offset, reset
// value and implemented bits; the fields are named beside it.
//
// Clock gate (CLKCON bit 3): while it is off no timer counts (each holds
// its count and counts on from it, with a fresh tick, when the clock
// comes back); register accesses are reported.
//
// Left out: the TOUT outputs (compare match, output inverter, dead zone:
// their bits are stored and read back), DMA requests, the external clock
// inputs of timers 4 and 5 (TCFG1 divider value 5 or more on those timers:
// the counter then stands still), and a change
// of MCLK while a timer runs (the new MCLK applies from the timer's next
// load, start or reconfiguration).
#pragma once

#include <array>
#include <cstdint>

#include "core/device.h"
#include "core/down_counter.h"
#include "core/scheduler.h"

namespace ev40 {

class PwmTimers final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01D50000;
  static constexpr uint32_t kSize = 0x50;
  static constexpr unsigned kCount = 6;

  enum Reg : unsigned {
    TCFG0,
    TCFG1,
    TCON,
    TCNTB0,
    TCMPB0,
    TCNTO0,
    TCNTB1,
    TCMPB1,
    TCNTO1,
    TCNTB2,
    TCMPB2,
    TCNTO2,
    TCNTB3,
    TCMPB3,
    TCNTO3,
    TCNTB4,
    TCMPB4,
    TCNTO4,
    TCNTB5,
    TCNTO5,
  };
  static constexpr RegDef kRegs[] = {
      RegDef(TCFG0, "TCFG0", 0x00),
      RegDef(TCFG1, "TCFG1", 0x04).mask(0x0FFFFFFF),
      RegDef(TCON, "TCON", 0x08).mask(0x07FFFF1F),  // timers 0-5 and timer 0's dead zone
      RegDef(TCNTB0, "TCNTB0", 0x0C).mask(0xFFFF).of_unit(0),
      RegDef(TCMPB0, "TCMPB0", 0x10).mask(0xFFFF).of_unit(0),
      RegDef(TCNTO0, "TCNTO0", 0x14).ro(0xFFFF).of_unit(0),
      RegDef(TCNTB1, "TCNTB1", 0x18).mask(0xFFFF).of_unit(1),
      RegDef(TCMPB1, "TCMPB1", 0x1C).mask(0xFFFF).of_unit(1),
      RegDef(TCNTO1, "TCNTO1", 0x20).ro(0xFFFF).of_unit(1),
      RegDef(TCNTB2, "TCNTB2", 0x24).mask(0xFFFF).of_unit(2),
      RegDef(TCMPB2, "TCMPB2", 0x28).mask(0xFFFF).of_unit(2),
      RegDef(TCNTO2, "TCNTO2", 0x2C).ro(0xFFFF).of_unit(2),
      RegDef(TCNTB3, "TCNTB3", 0x30).mask(0xFFFF).of_unit(3),
      RegDef(TCMPB3, "TCMPB3", 0x34).mask(0xFFFF).of_unit(3),
      RegDef(TCNTO3, "TCNTO3", 0x38).ro(0xFFFF).of_unit(3),
      RegDef(TCNTB4, "TCNTB4", 0x3C).mask(0xFFFF).of_unit(4),
      RegDef(TCMPB4, "TCMPB4", 0x40).mask(0xFFFF).of_unit(4),
      RegDef(TCNTO4, "TCNTO4", 0x44).ro(0xFFFF).of_unit(4),
      RegDef(TCNTB5, "TCNTB5", 0x48).mask(0xFFFF).of_unit(5),
      RegDef(TCNTO5, "TCNTO5", 0x4C).ro(0xFFFF).of_unit(5),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kPwmTimersFields, after the class).
  std::span<const FieldDef> fields() const override;

  // TCFG0: prescaler of timers 0/1, 2/3, 4/5 and the dead-zone length.
  static constexpr Field TCFG0_PRESCALER[3] = {{0, 8}, {8, 8}, {16, 8}};
  static constexpr Field TCFG0_DEADZONE{24, 8};
  // TCFG1: divider (MUX) of each timer and the DMA selection.
  static constexpr Field TCFG1_MUX[kCount] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}};
  static constexpr Field TCFG1_DMA{24, 4};
  // TCON: per timer start, manual update, (output inverter,) auto-reload;
  // timer 0 also has the dead-zone enable.
  static constexpr unsigned kTconShift[kCount] = {0, 8, 12, 16, 20, 24};
  static constexpr Field TCON_START(unsigned n) { return {static_cast<uint8_t>(kTconShift[n]), 1}; }
  static constexpr Field TCON_UPDATE(unsigned n) { return {static_cast<uint8_t>(kTconShift[n] + 1), 1}; }
  static constexpr Field TCON_RELOAD(unsigned n) {  // timer 5 has no inverter bit
    return {static_cast<uint8_t>(kTconShift[n] + (n == 5 ? 2 : 3)), 1};
  }
  static constexpr Field TCON_DEADZONE{4, 1};

  static constexpr unsigned kClkconBit = 3;  // CLKCON: PWM timer clock gate

  PwmTimers(Scheduler& sched, const ClockTree& clock, IrqSink& irq);

  uint64_t stable_until(const RegDef& reg) const override;
  void gates_changed() override;

  // For tests and the front ends: the counter of timer n now (TCNTOn), and
  // whether it is counting.
  uint32_t counter(unsigned n) const;
  bool counting(unsigned n) const { return counters_.at(n).counting(); }

 private:
  struct Timer {
    uint32_t tcmp = 0;     // compare latch (no output modelled)
    uint64_t mclk = 0;     // MCLK when counting began
    bool ran_out = false;  // a one-shot count ended; start stays 1
  };

  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  static uint64_t tick_cycles(unsigned n, uint32_t tcfg0, uint32_t tcfg1);
  void run_from(unsigned n, uint32_t count, Picos from);  // count from `count`
  void end_of_count(unsigned n, Picos when);
  void request_interrupt(unsigned n);
  void clock_changed(uint32_t old_tcfg0, uint32_t old_tcfg1);
  void tcon_changed(uint32_t old);

  const ClockTree& clock_;
  IrqSink& irq_;
  Scheduler& sched_;
  std::array<Timer, kCount> timers_{};
  std::array<DownCounter, kCount> counters_;
};

// PwmTimers's named fields by register, for descriptions of the model.
inline constexpr FieldDef kPwmTimersFields[] = {
    {"TCFG0", "PRESCALER0", PwmTimers::TCFG0_PRESCALER[0]},
    {"TCFG0", "PRESCALER1", PwmTimers::TCFG0_PRESCALER[1]},
    {"TCFG0", "PRESCALER2", PwmTimers::TCFG0_PRESCALER[2]},
    {"TCFG0", "DEADZONE", PwmTimers::TCFG0_DEADZONE},
    {"TCFG1", "MUX0", PwmTimers::TCFG1_MUX[0]},
    {"TCFG1", "MUX1", PwmTimers::TCFG1_MUX[1]},
    {"TCFG1", "MUX2", PwmTimers::TCFG1_MUX[2]},
    {"TCFG1", "MUX3", PwmTimers::TCFG1_MUX[3]},
    {"TCFG1", "MUX4", PwmTimers::TCFG1_MUX[4]},
    {"TCFG1", "MUX5", PwmTimers::TCFG1_MUX[5]},
    {"TCFG1", "DMA", PwmTimers::TCFG1_DMA},
    {"TCON", "START0", PwmTimers::TCON_START(0)},
    {"TCON", "UPDATE0", PwmTimers::TCON_UPDATE(0)},
    {"TCON", "RELOAD0", PwmTimers::TCON_RELOAD(0)},
    {"TCON", "START1", PwmTimers::TCON_START(1)},
    {"TCON", "UPDATE1", PwmTimers::TCON_UPDATE(1)},
    {"TCON", "RELOAD1", PwmTimers::TCON_RELOAD(1)},
    {"TCON", "START2", PwmTimers::TCON_START(2)},
    {"TCON", "UPDATE2", PwmTimers::TCON_UPDATE(2)},
    {"TCON", "RELOAD2", PwmTimers::TCON_RELOAD(2)},
    {"TCON", "START3", PwmTimers::TCON_START(3)},
    {"TCON", "UPDATE3", PwmTimers::TCON_UPDATE(3)},
    {"TCON", "RELOAD3", PwmTimers::TCON_RELOAD(3)},
    {"TCON", "START4", PwmTimers::TCON_START(4)},
    {"TCON", "UPDATE4", PwmTimers::TCON_UPDATE(4)},
    {"TCON", "RELOAD4", PwmTimers::TCON_RELOAD(4)},
    {"TCON", "START5", PwmTimers::TCON_START(5)},
    {"TCON", "UPDATE5", PwmTimers::TCON_UPDATE(5)},
    {"TCON", "RELOAD5", PwmTimers::TCON_RELOAD(5)},
    {"TCON", "DEADZONE", PwmTimers::TCON_DEADZONE},
};
static_assert(fields_valid(PwmTimers::kRegs, kPwmTimersFields));
inline std::span<const FieldDef> PwmTimers::fields() const {
  return kPwmTimersFields;
}

}  // namespace ev40
