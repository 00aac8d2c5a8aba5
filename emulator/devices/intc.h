// Interrupt controller of the S3C44B0X.
//
// Window: 0x01E00000, 0x40 bytes.
// Lines: 26 request inputs (IrqSink, numbered as INTPND's bits, see irq::),
// two outputs to the core (IRQ, FIQ) and the vector answer for IRQ entry.
//
// Model:
// - INTPND holds every request, masked or not: an edge request (raise())
//   latches the bit until I_ISPC/F_ISPC clears it; a level request
//   (set_level()) keeps it set while the level is high, whatever is cleared.
//   The shared request of EINT4-7 is both: its rising level latches the bit
//   as an edge would, and the level keeps it set, so a handler clears
//   EXTINTPND first and then I_ISPC, and one that leaves out I_ISPC is
//   entered again, as on the chip. A source holds at most one request.
// - INTMOD picks FIQ (1) or IRQ (0) per source. IRQ is asserted while some
//   pending source is unmasked, IRQ-mode, BIT_GLOBAL (bit 26) is clear in
//   INTMSK and INTCON.I (bit 1) is 0; FIQ likewise with INTMOD set and
//   INTCON.F (bit 0) 0. INTCON.V (bit 2) 0 selects vectored IRQ. Reset
//   INTCON = 7: non-vectored, both lines off; INTMSK = 0x07FFFFFF.
// - Priorities, as the chip arranges them: four slave units of six sources
//   each and a master unit.
//     unit A: EINT0 EINT1 EINT2 EINT3 | EINT4567 TICK
//     unit B: ZDMA0 ZDMA1 BDMA0 BDMA1 | WDT UERR01
//     unit C: TIMER0 TIMER1 TIMER2 TIMER3 | TIMER4 TIMER5
//     unit D: URXD0 URXD1 IIC SIO | UTXD0 UTXD1
//   In each unit the first four are ordered by the unit's byte of I_PSLV
//   (A = bits 31..24 ... D = bits 7..0; in a byte, bits 7..6 rank the first
//   source ... bits 1..0 the fourth; 0 = highest), the last two follow in
//   fixed order. The master ranks units A..D by I_PMST bits 7..0 in the
//   same layout; RTC and then ADC come after every unit. Equal ranks are
//   broken by position (first listed wins), so any value written gives a
//   total order.
// - Rotation: I_PMST bit 12 (master) and bits 11..8 (units A..D) select
//   fixed (1) or rotating (0) order. In a rotating unit, the source taken
//   (one of its four programmable ones) moves to the lowest rank and those
//   below it move up one; a rotating master moves the unit taken likewise.
//   I_CSLV and I_CMST read the current order; a write to I_PSLV or I_PMST
//   reloads it from the programmed values. Reset: I_PSLV 0x1B1B1B1B,
//   I_PMST 0x1F1B (fixed, EINT0 first), I_CSLV 0x1B1B1B1B, I_CMST 0x1B.
// - take_irq_vector(): the highest-priority pending, unmasked IRQ source is
//   marked in I_ISPR (only that bit) and, in vectored mode, its slot
//   address is returned (EINT0 0x20 ... TICK 0x34, ZDMA0 0x40 ... UERR01
//   0x54, TIMER0 0x60 ... TIMER5 0x74, URXD0 0x80 ... UTXD1 0x94, RTC 0xA0,
//   ADC 0xC0); 0 in non-vectored mode or when nothing is pending.
//   INTPND keeps the bit until the handler writes I_ISPC, so a request
//   arriving while its own handler runs merges with the one being served.
// - I_ISPC clears the written bits in INTPND (edge requests) and I_ISPR;
//   F_ISPC does the same for FIQ sources and F_ISPR.
//
// Left out and judgement calls:
// - The core tells the controller when it takes an IRQ (take_irq_vector)
//   but not when it takes an FIQ; F_ISPR reads the highest-priority
//   pending unmasked FIQ source, the one the controller presents.
// - An in-service source does not hold back other requests (the core's
//   I bit does that while a handler runs; this firmware never nests).
// - Writes to the read-only registers (INTPND, I_CSLV, I_CMST, I_ISPR,
//   F_ISPR) are ignored; the write-only clear registers read 0.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>

#include "core/cpu_lines.h"
#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class InterruptController final : public Device, public IrqSink, public CpuInterruptLines {
 public:
  static constexpr uint32_t kBase = 0x01E00000, kSize = 0x40;
  static constexpr uint32_t kGlobalBit = 1u << 26;
  static constexpr uint32_t kSourceMask = 0x03FFFFFF;  // bits 0..25

  enum Reg : unsigned {
    INTCON,
    INTPND,
    INTMOD,
    INTMSK,
    I_PSLV,
    I_PMST,
    I_CSLV,
    I_CMST,
    I_ISPR,
    I_ISPC,
    F_ISPR,
    F_ISPC
  };
  static constexpr RegDef kRegs[] = {
      RegDef(INTCON, "INTCON", 0x00).resets_to(0x00000007).mask(0x7),
      RegDef(INTPND, "INTPND", 0x04).ro(kSourceMask),
      RegDef(INTMOD, "INTMOD", 0x08).mask(kSourceMask),
      RegDef(INTMSK, "INTMSK", 0x0C).resets_to(0x07FFFFFF).mask(kSourceMask | kGlobalBit),
      RegDef(I_PSLV, "I_PSLV", 0x10).resets_to(0x1B1B1B1B),
      RegDef(I_PMST, "I_PMST", 0x14).resets_to(0x00001F1B).mask(0x1FFF),
      RegDef(I_CSLV, "I_CSLV", 0x18).resets_to(0x1B1B1B1B).ro(),
      RegDef(I_CMST, "I_CMST", 0x1C).resets_to(0x0000001B).ro(0xFF),
      RegDef(I_ISPR, "I_ISPR", 0x20).ro(kSourceMask),
      RegDef(I_ISPC, "I_ISPC", 0x24).wo(),
      RegDef(F_ISPR, "F_ISPR", 0x38).ro(kSourceMask),
      RegDef(F_ISPC, "F_ISPC", 0x3C).wo(),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kInterruptControllerFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field INTCON_F{0};   // 1: FIQ off
  static constexpr Field INTCON_I{1};   // 1: IRQ off
  static constexpr Field INTCON_V{2};   // 1: non-vectored IRQ
  static constexpr Field I_PMST_M{12};  // master order fixed
  static constexpr Field I_PMST_FIXED(unsigned unit) { return {static_cast<uint8_t>(11 - unit), 1}; }
  static constexpr Field I_PMST_ORDER{0, 8};
  static constexpr Field I_PSLV_UNIT(unsigned unit) { return {static_cast<uint8_t>(24 - 8 * unit), 8}; }

  InterruptController();

  uint64_t stable_until(const RegDef& reg) const override;

  // IrqSink
  void raise(unsigned source) override;
  void set_level(unsigned source, bool high) override;

  // CpuInterruptLines
  bool irq_asserted() const override { return irq_; }
  bool fiq_asserted() const override { return fiq_; }
  uint32_t take_irq_vector() override;
  void on_lines_changed(std::function<void()> fn) override { lines_changed_ = std::move(fn); }

  // For tests, tracers and the debugger.
  uint32_t pending() const { return (latched_ | level_) & kSourceMask; }
  uint32_t mask() const { return stored(INTMSK); }
  // The source the controller would deliver now among `candidates`
  // (a bit set of sources), or -1.
  int highest_priority(uint32_t candidates) const;
  // Vector slot address of a source (0x20 + 4k).
  static uint32_t slot_of(unsigned source);
  // Called with INTPND whenever it changes (signal tracers).
  void on_pending_change(std::function<void(uint32_t pending)> fn) {
    pending_changed_ = std::move(fn);
    reported_pending_ = pending();
  }

 private:
  uint32_t value(const RegDef& reg) const override;
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;

  void reload_orders();
  void rotate_after_taking(unsigned source);
  // Recomputes the IRQ and FIQ lines from the state; tells the glue when
  // either changed.
  void update_lines();
  uint32_t deliverable_irq() const;
  uint32_t deliverable_fiq() const;

  uint32_t latched_ = 0, level_ = 0, ispr_ = 0;
  // Current order: order_[u][rank] = index (0..3) of the source at that
  // rank in unit u (0..3 = A..D); master_[rank] = unit.
  std::array<std::array<uint8_t, 4>, 4> order_{};
  std::array<uint8_t, 4> master_{};
  bool irq_ = false, fiq_ = false;
  std::function<void()> lines_changed_;
  std::function<void(uint32_t)> pending_changed_;
  uint32_t reported_pending_ = 0;
};

// InterruptController's named fields by register: INTCON's bits, I_PMST's
// and I_PSLV's parts, and one bit per source, named as the sources are,
// in every register that holds a bit per source (with INTMSK's global bit).
inline constexpr auto kInterruptControllerFields = [] {
  using IC = InterruptController;
  constexpr const char* kPerSource[] = {"INTPND", "INTMOD", "INTMSK", "I_ISPR", "I_ISPC", "F_ISPR", "F_ISPC"};
  constexpr const char* kFixed[] = {"FIXED_A", "FIXED_B", "FIXED_C", "FIXED_D"};
  constexpr const char* kUnit[] = {"UNIT_A", "UNIT_B", "UNIT_C", "UNIT_D"};
  std::array<FieldDef, 3 + 2 + 4 + 4 + std::size(kPerSource) * irq::kSources + 1> t{};
  size_t n = 0;
  t[n++] = {"INTCON", "F", IC::INTCON_F};
  t[n++] = {"INTCON", "I", IC::INTCON_I};
  t[n++] = {"INTCON", "V", IC::INTCON_V};
  t[n++] = {"I_PMST", "M", IC::I_PMST_M};
  t[n++] = {"I_PMST", "ORDER", IC::I_PMST_ORDER};
  for (unsigned u = 0; u < 4; ++u) t[n++] = {"I_PMST", kFixed[u], IC::I_PMST_FIXED(u)};
  for (unsigned u = 0; u < 4; ++u) t[n++] = {"I_PSLV", kUnit[u], IC::I_PSLV_UNIT(u)};
  for (const char* reg : kPerSource)
    for (unsigned b = 0; b < irq::kSources; ++b) t[n++] = {reg, irq::kNames[b], Field{static_cast<uint8_t>(b), 1}};
  t[n++] = {"INTMSK", "GLOBAL", Field{static_cast<uint8_t>(std::countr_zero(IC::kGlobalBit)), 1}};
  return t;
}();
static_assert(fields_valid(InterruptController::kRegs, kInterruptControllerFields));
inline std::span<const FieldDef> InterruptController::fields() const {
  return kInterruptControllerFields;
}

}  // namespace ev40
