// Watchdog timer of the S3C44B0X.
//
// Window: 0x01D30000, 0x0C bytes. Line: irq::kWdt (edge) and the board
// reset (a callback).
//
// Model:
// - WTCON: prescaler [15:8], enable [5], clock select [4:3] (MCLK divided
//   by 16, 32, 64, 128 after the prescaler), interrupt enable [2], reset
//   enable [0]. One count lasts (prescaler + 1) * division MCLK cycles.
// - While enabled WTCNT counts down, one per count; on reaching 0 it
//   raises irq::kWdt (if enabled), reloads from WTDAT and asks for a board
//   reset (if enabled). WTDAT is only used by reloads; a write to WTCNT sets
//   the count. Disabled, the count stands still.
// - On at power-on as on the chip: WTCON 0x8021 (prescaler 128, /16, reset
//   on), WTDAT = WTCNT = 0x8000. At the reset clock of 51.2 MHz the board
//   resets 0x8000 * 129 * 16 / 51.2 MHz = 1.321 s after power-on unless the
//   firmware stops or feeds it.
// - WTCNT is computed from the clock when read; the expiry is one
//   scheduled event, moved on every write and cancelled on reset().
//
// Left out and judgement calls:
// - The length of a count is taken from MCLK when the watchdog is
//   (re)programmed or reloads; a PLL change while it runs applies from its
//   next reload or write.
// - A count of 0 (written to WTCNT or reloaded from WTDAT = 0) expires at
//   the next count.
#pragma once

#include <cstdint>
#include <functional>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class Watchdog final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01D30000, kSize = 0x0C;

  static constexpr RegDef kRegs[] = {
      {"WTCON", 0x00, 0x00008021, Access::RW},
      {"WTDAT", 0x04, 0x00008000, Access::RW},
      {"WTCNT", 0x08, 0x00008000, Access::RW},
  };

  Watchdog(Scheduler& sched, const ClockTree& clock, IrqSink& irq, std::function<void()> reset_board);
  ~Watchdog() override;

  std::span<const RegDef> registers() const override { return kRegs; }
  uint32_t read(const RegDef& reg, uint32_t offset, unsigned width) override;
  void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) override;
  void reset() override;
  uint64_t stable_until(const RegDef& reg) const override;

  bool running() const { return wtcon_ & 0x20; }
  uint32_t count() const;  // WTCNT now
  // Duration of one count at the current MCLK and WTCON.
  Picos tick_period() const;

 private:
  void anchor(uint32_t count);  // the count is `count` now
  void schedule_expiry();
  void expire(Picos when);

  Scheduler& sched_;
  const ClockTree& clock_;
  IrqSink& irq_;
  std::function<void()> reset_board_;
  uint32_t wtcon_ = 0x8021, wtdat_ = 0x8000;
  uint32_t anchor_count_ = 0x8000;
  Picos anchor_time_ = 0;
  Picos tick_ = 0;  // duration of one count since the anchor
  Scheduler::EventId event_ = 0;
};

}  // namespace ev40
