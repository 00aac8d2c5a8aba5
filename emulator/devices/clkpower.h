// Clock generator and power management of the S3C44B0X.
//
// Window: 0x01D80000, 0x10 bytes. No interrupt lines.
//
// Model:
// - Fin is the board's 8 MHz crystal. In normal mode
//     MCLK = (MDIV + 8) * Fin / ((PDIV + 2) * 2^SDIV)
//   with MDIV = PLLCON[19:12], PDIV = PLLCON[9:4], SDIV = PLLCON[1:0].
//   In slow mode (CLKSLOW bit 4) MCLK = Fin / (2 * SLOW_VAL), or Fin when
//   SLOW_VAL (CLKSLOW[3:0]) is 0. mclk_hz() is that value in whole hertz
//   (truncated).
// - Reset: PLLCON = 0x38080 (MDIV 0x38, PDIV 8, SDIV 0), so the board
//   starts at 64 * 8 MHz / 10 = 51.2 MHz until the start-up code sets the
//   PLL; CLKCON = 0x7FF8 (every peripheral clock on), CLKSLOW = 9 (normal
//   mode), LOCKTIME = 0xFFF.
// - Every change of MCLK sets the scheduler's cycle period to
//   1e12 / MCLK picoseconds rounded to the nearest whole picosecond,
//   computed from the exact fraction (51.2 MHz gives 19 531 ps, 0.0013 %
//   short; 64 MHz and 8 MHz are exact).
// - clock_enabled(bit) reads CLKCON: bit 3 PWM timers, 4 ZDMA, 5 SIO,
//   6 LCD, 7 BDMA, 8 UART0, 9 UART1, 10 GPIO, 11 RTC, 12 ADC, 13 IIC, 14 IIS.
//
// Left out and judgement calls:
// - The PLL lock time is not modelled: a new PLLCON applies at once (the
//   chip holds the clock for LOCKTIME input cycles, about 0.5 ms at reset's
//   0xFFF; nothing the firmware shows depends on it). LOCKTIME is stored.
// - Clock gates: clock_enabled(bit) is the CLKCON bit (see above), the
//   models of the blocks act on it (a gated block does not run, and every
//   access to it is reported). After every change of a gate bit, and on
//   entering and leaving STOP, every gated model's gates_changed() runs.
// - Power modes: a write that sets IDLE (CLKCON bit 2) or STOP (bit 0)
//   stops the core until an interrupt is requested (on_power_down(); the
//   board wires it to the CPU); the wake-up clears the bit (wake()), as
//   the chip does. SL_IDLE (bit 1) is IDLE with the clocks CLKCON leaves on
//   (0x46: the LCD alone), which the gates give without more.
// - STOP: MCLK stops. Every peripheral clock reads off (clock_enabled()
//   false whatever CLKCON says) and mclk_running() false, so the timers,
//   UARTs, IIC, ADC, LCD, DMA and watchdog stand still; the RTC runs on its
//   own crystal and the external interrupt pins need no clock. So only
//   EINT0-7 and the RTC (its alarm; the tick too, which the model does not
//   tell apart) can request the interrupt that wakes the core, as on the
//   chip; a source already pending wakes it at once. Leaving STOP the clock
//   comes back at once (the PLL lock time is not modelled).
// - PLL_OFF (CLKSLOW bit 5) is stored; with it set outside slow mode the
//   PLL frequency is used.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class ClockPower final : public Device, public ClockTree {
 public:
  static constexpr uint32_t kBase = 0x01D80000, kSize = 0x10;
  static constexpr uint64_t kFinHz = 8'000'000;

  enum Reg : unsigned { PLLCON, CLKCON, CLKSLOW, LOCKTIME };
  static constexpr RegDef kRegs[] = {
      RegDef(PLLCON, "PLLCON", 0x00).resets_to(0x00038080).mask(0x000FF3F3),  // MDIV, PDIV, SDIV
      RegDef(CLKCON, "CLKCON", 0x04).resets_to(0x00007FF8).mask(0x00007FFF),
      RegDef(CLKSLOW, "CLKSLOW", 0x08).resets_to(0x00000009).mask(0x0000003F),
      RegDef(LOCKTIME, "LOCKTIME", 0x0C).resets_to(0x00000FFF).mask(0x00000FFF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kClockPowerFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field PLLCON_MDIV{12, 8};
  static constexpr Field PLLCON_PDIV{4, 6};
  static constexpr Field PLLCON_SDIV{0, 2};
  static constexpr Field CLKCON_IDLE{2};
  static constexpr Field CLKCON_SL_IDLE{1};
  static constexpr Field CLKCON_STOP{0};
  static constexpr Field CLKSLOW_PLL_OFF{5};
  static constexpr Field CLKSLOW_SLOW_BIT{4};
  static constexpr Field CLKSLOW_SLOW_VAL{0, 4};

  explicit ClockPower(Scheduler& sched);

  uint64_t mclk_hz() const override { return mclk_; }
  bool clock_enabled(unsigned clkcon_bit) const override {
    return !stopped_ && clkcon_bit < 32 && (stored(CLKCON) >> clkcon_bit) & 1u;
  }
  bool mclk_running() const override { return !stopped_; }
  bool in_stop() const { return stopped_; }

  // The models gated by this clock hear of every change of a clock gate (a
  // CLKCON gate bit, STOP), in the order they asked.
  void notify_gates(Device* d) const override { gated_.push_back(d); }
  // The gate bits of CLKCON: PWM timers (3) to IIS (14).
  static constexpr uint32_t kGateBits = 0x7FF8;

  // Called when a write asks for IDLE, SL_IDLE or STOP.
  void on_power_down(std::function<void()> fn) { power_down_ = std::move(fn); }
  // The core woke up: the mode bits clear themselves.
  void wake();

  // MCLK from register values as the fraction num / den hertz.
  struct Rate {
    uint64_t num, den;
  };
  static Rate compute_rate(uint32_t pllcon, uint32_t clkslow);
  // The cycle period of a rate, rounded to the nearest picosecond.
  static Picos period_of(Rate r) { return (kPsPerSecond * r.den + r.num / 2) / r.num; }

 private:
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;
  void apply_clock();

  Scheduler& sched_;
  void set_stopped(bool stopped);

  uint64_t mclk_ = 0;
  bool stopped_ = false;
  std::function<void()> power_down_;
  mutable std::vector<Device*> gated_;
  void tell_gates();
};

// ClockPower's named fields by register, for descriptions of the model.
inline constexpr FieldDef kClockPowerFields[] = {
    {"PLLCON", "MDIV", ClockPower::PLLCON_MDIV},           {"PLLCON", "PDIV", ClockPower::PLLCON_PDIV},
    {"PLLCON", "SDIV", ClockPower::PLLCON_SDIV},           {"CLKCON", "IDLE", ClockPower::CLKCON_IDLE},
    {"CLKCON", "SL_IDLE", ClockPower::CLKCON_SL_IDLE},     {"CLKCON", "STOP", ClockPower::CLKCON_STOP},
    {"CLKSLOW", "PLL_OFF", ClockPower::CLKSLOW_PLL_OFF},   {"CLKSLOW", "SLOW_BIT", ClockPower::CLKSLOW_SLOW_BIT},
    {"CLKSLOW", "SLOW_VAL", ClockPower::CLKSLOW_SLOW_VAL},
};
static_assert(fields_valid(ClockPower::kRegs, kClockPowerFields));
inline std::span<const FieldDef> ClockPower::fields() const {
  return kClockPowerFields;
}

}  // namespace ev40
