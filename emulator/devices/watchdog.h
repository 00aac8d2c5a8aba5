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
// - STOP mode (ClockTree::mclk_running() false) holds the count; it goes
//   on from there when the clock comes back.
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
#include "core/down_counter.h"
#include "core/scheduler.h"

namespace ev40 {

class Watchdog final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01D30000, kSize = 0x0C;

  enum Reg : unsigned { WTCON, WTDAT, WTCNT };
  static constexpr RegDef kRegs[] = {
      RegDef(WTCON, "WTCON", 0x00).resets_to(0x00008021).mask(0xFF3D),
      RegDef(WTDAT, "WTDAT", 0x04).resets_to(0x00008000).mask(0xFFFF),
      RegDef(WTCNT, "WTCNT", 0x08).resets_to(0x00008000).mask(0xFFFF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kWatchdogFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field WTCON_PRESCALER{8, 8};
  static constexpr Field WTCON_ENABLE{5};
  static constexpr Field WTCON_CLKSEL{3, 2};
  static constexpr Field WTCON_INTEN{2};
  static constexpr Field WTCON_RSTEN{0};

  Watchdog(Scheduler& sched, const ClockTree& clock, IrqSink& irq, std::function<void()> reset_board);

  uint64_t stable_until(const RegDef& reg) const override;
  void gates_changed() override;

  bool running() const { return WTCON_ENABLE.in(stored(WTCON)); }
  uint32_t count() const;  // WTCNT now
  // Duration of one count at the current MCLK and WTCON.
  Picos tick_period() const;

 private:
  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  void anchor(uint32_t count, Picos at);  // the count is `count` at `at`
  void expire(Picos when);

  Scheduler& sched_;
  const ClockTree& clock_;
  IrqSink& irq_;
  std::function<void()> reset_board_;
  DownCounter counter_;
};

// Watchdog's named fields by register, for descriptions of the model.
inline constexpr FieldDef kWatchdogFields[] = {
    {"WTCON", "PRESCALER", Watchdog::WTCON_PRESCALER}, {"WTCON", "ENABLE", Watchdog::WTCON_ENABLE},
    {"WTCON", "CLKSEL", Watchdog::WTCON_CLKSEL},       {"WTCON", "INTEN", Watchdog::WTCON_INTEN},
    {"WTCON", "RSTEN", Watchdog::WTCON_RSTEN},
};
static_assert(fields_valid(Watchdog::kRegs, kWatchdogFields));
inline std::span<const FieldDef> Watchdog::fields() const {
  return kWatchdogFields;
}

}  // namespace ev40
