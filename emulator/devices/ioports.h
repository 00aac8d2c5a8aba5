// I/O ports A to G and the external interrupts of the S3C44B0X.
//
// Window: 0x01D20000, 0x58 bytes.
// Lines: irq::kEint0..kEint3 (one source each) and irq::kEint4567 (shared,
// with EXTINTPND telling which of EINT4..7 fired).
// Collaborators: the board's devices through the Pins interface.
//
// Model:
// - Pins per port: A 10, B 11, C 16, D 8, E 9, F 9, G 8. Function of a pin
//   from PCONx: ports A and B one bit per pin, 0 output, 1 its bus or
//   memory function (these ports have no input mode); ports C, D, E, G two
//   bits per pin, 00 input, 01 output, 10/11 other functions; port F two
//   bits for PF0..PF4 (bits 9..0) and three bits for PF5..PF8
//   (bits 21..10), 0 input, 1 output, others functions. Port G's 11 is
//   EINTn on PG0..PG7.
// - The level on a pin: the PDATx latch when it is an output, else what a
//   device drives, else high (floating pins read high through the on-chip
//   pull-up or the board's pull-ups). PDATx reads that level for every
//   pin, the latch for outputs. PUPx (1 = pull-up off), SPUCR are stored.
// - on_output_change() observers (all of them, in the order added) hear
//   every change of the level of an output pin and every change of
//   direction (with the pin's new level).
// - External interrupts on port G pins in EINT function, trigger from
//   EXTINT's 3-bit fields (4-bit stride): 000 low level, 001 high level,
//   01x falling edge, 10x rising edge, 11x both edges. EINT0..3: an edge
//   raises the source, a level mode holds it (IrqSink::set_level) while
//   the level lasts. EINT4..7: an edge sets EXTINTPND bit n-4, a level mode
//   keeps it set while the level lasts (writing 1 clears a bit, which comes
//   back at once if its level still holds); irq::kEint4567 is requested
//   while any EXTINTPND bit is set (the interrupt controller latches it
//   too), so a handler clears EXTINTPND before it acknowledges the source
//   in I_ISPC.
// - Reset: PCONA 0x3FF, PCONB 0x7FF, PCONC 0x0AAAAAAA, other PCONx 0
//   (inputs), PDATx and PUPx 0, SPUCR 4, EXTINT 0, EXTINTPND 0.
//
// - Clock gate (CLKCON bit 10, given by the board through gate_by()): while
//   the GPIO clock is off EINT4..7 set no EXTINTPND bit (their latch runs
//   on it); EINT0..3 and the pins work on. Register accesses are reported.
//
// Left out and judgement calls:
// - Selecting the EINT function, or changing a trigger, is not itself an
//   edge: edges are counted from the level the pin had at that moment.
// - Alternative functions other than EINT (UART, IIC, LCD, bus pins) are
//   not routed through this model: the blocks that own them model their
//   own signals. Such pins read as inputs in PDATx.
// - A device driving a pin that the SoC drives as an output loses: the
//   level is the SoC's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/pins.h"
#include "core/scheduler.h"

namespace ev40 {

class IoPorts final : public Device, public Pins {
 public:
  static constexpr uint32_t kBase = 0x01D20000, kSize = 0x58;
  static constexpr unsigned kPorts = 7;
  static constexpr unsigned kPinCount[kPorts] = {10, 11, 16, 8, 9, 9, 8};

  enum Reg : unsigned {
    PCONA,
    PDATA,
    PCONB,
    PDATB,
    PCONC,
    PDATC,
    PUPC,
    PCOND,
    PDATD,
    PUPD,
    PCONE,
    PDATE,
    PUPE,
    PCONF,
    PDATF,
    PUPF,
    PCONG,
    PDATG,
    PUPG,
    SPUCR,
    EXTINT,
    EXTINTPND,
  };
  // The unit of a port register is its port (A = 0 ... G = 6). PDATx stores
  // the output latch and reads the pins; PUPx and SPUCR are stored only.
  static constexpr RegDef kRegs[] = {
      RegDef(PCONA, "PCONA", 0x00).resets_to(0x3FF).mask(0x3FF).of_unit(0),
      RegDef(PDATA, "PDATA", 0x04).mask(0x3FF).latch().of_unit(0),
      RegDef(PCONB, "PCONB", 0x08).resets_to(0x7FF).mask(0x7FF).of_unit(1),
      RegDef(PDATB, "PDATB", 0x0C).mask(0x7FF).latch().of_unit(1),
      RegDef(PCONC, "PCONC", 0x10).resets_to(0x0AAAAAAA).of_unit(2),
      RegDef(PDATC, "PDATC", 0x14).mask(0xFFFF).latch().of_unit(2),
      RegDef(PUPC, "PUPC", 0x18).mask(0xFFFF).of_unit(2),
      RegDef(PCOND, "PCOND", 0x1C).mask(0xFFFF).of_unit(3),
      RegDef(PDATD, "PDATD", 0x20).mask(0xFF).latch().of_unit(3),
      RegDef(PUPD, "PUPD", 0x24).mask(0xFF).of_unit(3),
      RegDef(PCONE, "PCONE", 0x28).mask(0x3FFFF).of_unit(4),
      RegDef(PDATE, "PDATE", 0x2C).mask(0x1FF).latch().of_unit(4),
      RegDef(PUPE, "PUPE", 0x30).mask(0x1FF).of_unit(4),
      RegDef(PCONF, "PCONF", 0x34).mask(0x3FFFFF).of_unit(5),
      RegDef(PDATF, "PDATF", 0x38).mask(0x1FF).latch().of_unit(5),
      RegDef(PUPF, "PUPF", 0x3C).mask(0x1FF).of_unit(5),
      RegDef(PCONG, "PCONG", 0x40).mask(0xFFFF).of_unit(6),
      RegDef(PDATG, "PDATG", 0x44).mask(0xFF).latch().of_unit(6),
      RegDef(PUPG, "PUPG", 0x48).mask(0xFF).of_unit(6),
      RegDef(SPUCR, "SPUCR", 0x4C).resets_to(0x4).mask(0x7),
      RegDef(EXTINT, "EXTINT", 0x50).mask(0x77777777),
      RegDef(EXTINTPND, "EXTINTPND", 0x54).w1c(0xF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kIoPortsFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Reg kPcon[kPorts] = {PCONA, PCONB, PCONC, PCOND, PCONE, PCONF, PCONG};
  static constexpr Reg kPdat[kPorts] = {PDATA, PDATB, PDATC, PDATD, PDATE, PDATF, PDATG};
  // EXTINT: trigger of EINTn (000 low, 001 high, 01x falling, 10x rising, 11x both).
  static constexpr Field EXTINT_EINT(unsigned n) { return {static_cast<uint8_t>(4 * n), 3}; }
  static constexpr Field EXTINTPND_EINT(unsigned n) { return {static_cast<uint8_t>(n - 4), 1}; }  // n = 4..7

  explicit IoPorts(IrqSink& irq);

  // Pins
  void drive(Port port, unsigned pin, bool high) override;
  void release(Port port, unsigned pin) override;
  bool level(Port port, unsigned pin) const override;
  bool is_output(Port port, unsigned pin) const override;
  void on_output_change(std::function<void(Port, unsigned pin, bool level)> fn) override {
    observers_.push_back(std::move(fn));
  }

  // The pin's function code as its PCONx field holds it (port A = 0 ...
  // G = 6).
  unsigned function_code(unsigned port, unsigned pin) const;

 private:
  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  enum class Fn { Input, Output, Other, Eint };
  Fn function(unsigned port, unsigned pin) const;
  bool external_level(unsigned port, unsigned pin) const;
  uint32_t pin_levels(unsigned port) const;  // what PDATx reads
  uint32_t output_mask(unsigned port) const;
  // After any change: tell observers about output pins, then recompute the
  // external-interrupt requests.
  void changed();
  void notify_outputs();
  // Recomputes EINT0..3, EXTINTPND and EINT4567 from the pins.
  void update_eint();

  IrqSink& irq_;
  std::array<uint32_t, kPorts> driven_{}, drive_level_{};
  // Last state told to the observers.
  std::array<uint32_t, kPorts> seen_out_{}, seen_level_{};
  std::array<bool, 8> eint_prev_{};
  uint32_t eint_held_ = 0;  // EINT0..3 level requests held (bit = n)
  bool shared_held_ = false;
  std::vector<std::function<void(Port, unsigned, bool)>> observers_;
};

// IoPorts's named fields by register, for descriptions of the model.
inline constexpr FieldDef kIoPortsFields[] = {
    {"EXTINT", "EINT0", IoPorts::EXTINT_EINT(0)},       {"EXTINT", "EINT1", IoPorts::EXTINT_EINT(1)},
    {"EXTINT", "EINT2", IoPorts::EXTINT_EINT(2)},       {"EXTINT", "EINT3", IoPorts::EXTINT_EINT(3)},
    {"EXTINT", "EINT4", IoPorts::EXTINT_EINT(4)},       {"EXTINT", "EINT5", IoPorts::EXTINT_EINT(5)},
    {"EXTINT", "EINT6", IoPorts::EXTINT_EINT(6)},       {"EXTINT", "EINT7", IoPorts::EXTINT_EINT(7)},
    {"EXTINTPND", "EINT4", IoPorts::EXTINTPND_EINT(4)}, {"EXTINTPND", "EINT5", IoPorts::EXTINTPND_EINT(5)},
    {"EXTINTPND", "EINT6", IoPorts::EXTINTPND_EINT(6)}, {"EXTINTPND", "EINT7", IoPorts::EXTINTPND_EINT(7)},
};
static_assert(fields_valid(IoPorts::kRegs, kIoPortsFields));
inline std::span<const FieldDef> IoPorts::fields() const {
  return kIoPortsFields;
}

}  // namespace ev40
