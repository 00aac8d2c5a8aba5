// A/D converter of the S3C44B0X.
//
// Window: 0x01D40000, 0x0C bytes. Line: irq::kAdc (edge, at the end of
// each conversion). Clock: CLKCON bit 12.
//
// Model:
// - ADCCON: FLAG [6] (read-only: 1 once a conversion has ended, 0 from the
//   start of the next), SLEEP [5] (standby), MUX [4:2] (AIN0..AIN7),
//   READ_START [1], ENABLE_START [0]. ADCPSR: PRESCALER [7:0]. ADCDAT: the
//   last result, 10 bits.
// - A conversion starts when ENABLE_START is written 1 (the bit reads 0
//   again as soon as the conversion has started) or, with READ_START set,
//   at every read of ADCDAT (which returns the previous result). It takes
//   16 cycles of the conversion clock, MCLK / (2 * (PRESCALER + 1)): 10.6 us
//   at 64 MHz with PRESCALER 20. It converts the channel MUX selects at its
//   start; at its end ADCDAT holds the result, FLAG reads 1 and the
//   interrupt is requested.
// - The result is the channel's input voltage (set from outside: scripts,
//   front ends, tests; 0 V at power-on) against the 2.5 V reference:
//   round(V / 2.5 V * 1023), 0 below 0 V, 1023 from 2.5 V on.
// - Reset: ADCCON 0x20 (standby), ADCPSR 0, ADCDAT 0; the inputs stay (they
//   are the board's, not the chip's).
//
// Left out and judgement calls:
// - In standby (SLEEP set) or with its clock off in CLKCON a start does
//   nothing but clear ENABLE_START: no conversion, FLAG stays as it was (the
//   access report tells a firmware that forgets to wake the converter).
// - A start during a conversion restarts it.
// - The settling of the input multiplexer after a channel change is not
//   modelled.
#pragma once

#include <array>
#include <cstdint>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class Adc final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01D40000, kSize = 0x0C;
  static constexpr unsigned kChannels = 8;
  static constexpr unsigned kClkconBit = 12;
  static constexpr uint32_t kReferenceMicrovolts = 2'500'000;

  enum Reg : unsigned { ADCCON, ADCPSR, ADCDAT };
  static constexpr RegDef kRegs[] = {
      RegDef(ADCCON, "ADCCON", 0x00).resets_to(0x20).mask(0x3F).owned(0x40),
      RegDef(ADCPSR, "ADCPSR", 0x04).resets_to(0).mask(0xFF),
      RegDef(ADCDAT, "ADCDAT", 0x08).ro(0x3FF).side_effects(),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kAdcFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field ADCCON_FLAG{6};
  static constexpr Field ADCCON_SLEEP{5};
  static constexpr Field ADCCON_MUX{2, 3};
  static constexpr Field ADCCON_READ_START{1};
  static constexpr Field ADCCON_ENABLE_START{0};
  static constexpr Field ADCPSR_PRESCALER{0, 8};

  Adc(Scheduler& sched, const ClockTree& clock, IrqSink& irq);

  // Input voltage of channel `ch` in microvolts (negative allowed).
  void set_input(unsigned ch, int64_t microvolts);
  int64_t input(unsigned ch) const { return inputs_[ch % kChannels]; }
  bool converting() const { return done_ != 0; }
  // Duration of one conversion at the current MCLK and prescaler.
  Picos conversion_time() const;
  // The code a conversion of `microvolts` gives.
  static uint32_t code_for(int64_t microvolts);

  uint64_t stable_until(const RegDef& reg) const override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

 private:
  uint32_t value(const RegDef& reg) const override;
  void after_read(const RegDef& reg) override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void start();
  void finish();

  Scheduler& sched_;
  const ClockTree& clock_;
  IrqSink& irq_;
  std::array<int64_t, kChannels> inputs_{};
  Scheduler::EventId done_ = 0;
  Picos done_at_ = 0;
  unsigned channel_ = 0;  // of the conversion running
};

// Adc's named fields by register, for descriptions of the model.
inline constexpr FieldDef kAdcFields[] = {
    {"ADCCON", "FLAG", Adc::ADCCON_FLAG},
    {"ADCCON", "SLEEP", Adc::ADCCON_SLEEP},
    {"ADCCON", "MUX", Adc::ADCCON_MUX},
    {"ADCCON", "READ_START", Adc::ADCCON_READ_START},
    {"ADCCON", "ENABLE_START", Adc::ADCCON_ENABLE_START},
    {"ADCPSR", "PRESCALER", Adc::ADCPSR_PRESCALER},
};
static_assert(fields_valid(Adc::kRegs, kAdcFields));
inline std::span<const FieldDef> Adc::fields() const {
  return kAdcFields;
}

}  // namespace ev40
