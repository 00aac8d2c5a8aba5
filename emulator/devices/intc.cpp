/*
 * Gathers interrupt requests as edge latches and level bits, derives the core's two lines from
 * them and names the winning source when the core takes an IRQ. Requests and register writes
 * change that state and then go through update_lines(), which calls back only on a difference.
 * take_irq_vector() picks a source with highest_priority() and then rotates the orders. Those
 * working orders are kept apart from the programmed I_PSLV and I_PMST, which overwrite them on a
 * reset or a write.
 */
#include "devices/intc.h"

#include "core/state.h"

#include <algorithm>

namespace ev40 {

namespace {

constexpr unsigned kUnits = 4;

// INTPND bit of the source at position `idx` (0..5) of slave unit `unit`.
constexpr unsigned source_bit(unsigned unit, unsigned idx) {
  // Bit numbers fall as positions rise: unit 1, index 2 gives 25 - 6 - 2 = 17. Unit 3, index 5
  // gives 2, which leaves bits 1 and 0 to RTC and ADC.
  return 25 - 6 * unit - idx;
}

// Ranks of four sources from a priority byte (bits 7..6 rank the first).
// Equal ranks keep their listed order.
std::array<uint8_t, 4> order_from_byte(uint32_t byte) {
  std::array<uint8_t, 4> order{0, 1, 2, 3};
  auto rank = [byte](uint8_t i) { return (byte >> (6 - 2 * i)) & 3u; };
  // The sort must be stable to break ties by position: 0xE4 gives {3, 2, 1, 0}, while 0x00 ranks
  // all four alike and gives {0, 1, 2, 3}.
  std::stable_sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return rank(a) < rank(b); });
  return order;
}

// Undoes order_from_byte() when the ranks differ: {1, 2, 3, 0} gives 0xC6. A byte with ties reads
// back resolved, so 0x00 returns as 0x1B.
uint32_t byte_from_order(const std::array<uint8_t, 4>& order) {
  uint32_t byte = 0;
  for (uint32_t r = 0; r < 4; ++r) byte |= r << (6 - 2 * order[r]);
  return byte;
}

void move_to_lowest(std::array<uint8_t, 4>& order, uint8_t item) {
  auto it = std::find(order.begin(), order.end(), item);
  if (it == order.end()) return;
  // Keeps the relative order of the rest: moving 1 in {0, 1, 2, 3} leaves {0, 2, 3, 1}.
  std::rotate(it, it + 1, order.end());
}

}  // namespace

// Requests come from the models' events and writes: the controller itself
// schedules nothing.
InterruptController::InterruptController() : Device("intc", kBase, kSize, kRegs) {
  reset();
}

void InterruptController::on_reset() {
  latched_ = level_ = ispr_ = 0;
  reload_orders();
  bool was_irq = irq_, was_fiq = fiq_;
  irq_ = fiq_ = false;
  // Called after both lines are cleared, so a callback that reads them sees the reset state.
  if ((was_irq || was_fiq) && lines_changed_) lines_changed_();
}

void InterruptController::reload_orders() {
  for (unsigned u = 0; u < kUnits; ++u) order_[u] = order_from_byte(I_PSLV_UNIT(u).get(stored(I_PSLV)));
  master_ = order_from_byte(I_PMST_ORDER.get(stored(I_PMST)));
}

uint32_t InterruptController::slot_of(unsigned source) {
  if (source == irq::kAdc) return 0xC0;
  if (source == irq::kRtc) return 0xA0;
  unsigned pos = 25 - source;  // 0 = EINT0 ... 23 = UTXD1
  return 0x20 + 0x20 * (pos / 6) + 4 * (pos % 6);
}

int InterruptController::highest_priority(uint32_t candidates) const {
  candidates &= kSourceMask;
  if (candidates == 0) return -1;
  for (uint8_t unit : master_) {
    for (uint8_t idx : order_[unit])
      if (candidates & (1u << source_bit(unit, idx))) return static_cast<int>(source_bit(unit, idx));
    // Positions 4 and 5 have no programmable rank but still belong to this unit, so they are tried
    // before the next unit in master_.
    for (unsigned idx = 4; idx < 6; ++idx)
      if (candidates & (1u << source_bit(unit, idx))) return static_cast<int>(source_bit(unit, idx));
  }
  if (candidates & (1u << irq::kRtc)) return irq::kRtc;
  return irq::kAdc;  // the only one left
}

void InterruptController::rotate_after_taking(unsigned source) {
  if (source < 2) return;  // RTC and ADC have fixed places
  unsigned pos = 25 - source;
  unsigned unit = pos / 6, idx = pos % 6;
  bool slave_fixed = I_PMST_FIXED(unit).in(stored(I_PMST));
  bool master_fixed = I_PMST_M.in(stored(I_PMST));
  // A source at position 4 or 5 leaves its unit's order alone, yet below it still sends the unit
  // to the end of a rotating master.
  if (!slave_fixed && idx < 4) move_to_lowest(order_[unit], static_cast<uint8_t>(idx));
  if (!master_fixed) move_to_lowest(master_, static_cast<uint8_t>(unit));
}

uint32_t InterruptController::deliverable_irq() const {
  uint32_t intmsk = stored(INTMSK);
  if (intmsk & kGlobalBit) return 0;
  return pending() & ~intmsk & ~stored(INTMOD) & kSourceMask;
}

uint32_t InterruptController::deliverable_fiq() const {
  uint32_t intmsk = stored(INTMSK);
  if (intmsk & kGlobalBit) return 0;
  return pending() & ~intmsk & stored(INTMOD) & kSourceMask;
}

void InterruptController::update_lines() {
  if (pending_changed_ && pending() != reported_pending_) {
    reported_pending_ = pending();
    pending_changed_(reported_pending_);
  }
  uint32_t intcon = stored(INTCON);
  bool irq = !INTCON_I.in(intcon) && deliverable_irq() != 0;
  bool fiq = !INTCON_F.in(intcon) && deliverable_fiq() != 0;
  if (irq == irq_ && fiq == fiq_) return;
  irq_ = irq;
  fiq_ = fiq;
  if (lines_changed_) lines_changed_();
}

void InterruptController::raise(unsigned source) {
  if (source > 25) return;
  latched_ |= 1u << source;
  update_lines();
}

void InterruptController::set_level(unsigned source, bool high) {
  if (source > 25) return;
  uint32_t bit = 1u << source;
  // A repeated high must stop here: otherwise it would latch EINT4567 again after the handler had
  // cleared it through I_ISPC.
  if (high == ((level_ & bit) != 0)) return;
  if (high) {
    level_ |= bit;
    if (source == irq::kEint4567) latched_ |= bit;
  } else {
    level_ &= ~bit;
  }
  update_lines();
}

uint32_t InterruptController::take_irq_vector() {
  int src = highest_priority(deliverable_irq());
  if (src < 0) return 0;
  ispr_ = 1u << src;
  // The source is chosen before the orders move, and they move in non-vectored mode too. INTPND is
  // untouched, so the lines need no update.
  rotate_after_taking(static_cast<unsigned>(src));
  if (INTCON_V.in(stored(INTCON))) return 0;  // non-vectored: 0x18 runs as it stands
  return slot_of(static_cast<unsigned>(src));
}

uint32_t InterruptController::value(const RegDef& reg) const {
  switch (reg.id) {
    case INTPND:
      return pending();
    case I_CSLV: {
      uint32_t v = 0;
      for (unsigned u = 0; u < kUnits; ++u) v = I_PSLV_UNIT(u).put(v, byte_from_order(order_[u]));
      return v;
    }
    case I_CMST:
      return byte_from_order(master_);
    case I_ISPR:
      return ispr_;
    case F_ISPR: {
      int src = highest_priority(deliverable_fiq());
      return src < 0 ? 0 : 1u << src;
    }
    default:
      return stored(reg);
  }
}

void InterruptController::on_write(const RegDef& reg, uint32_t /*old*/, uint32_t written) {
  switch (reg.id) {
    case I_PSLV:
    case I_PMST:
      reload_orders();
      break;
    case I_ISPC:
      latched_ &= ~(written & kSourceMask);
      ispr_ &= ~written;
      break;
    case F_ISPC:
      // F_ISPR needs no clearing here, since value() works it out from the pending FIQ sources on
      // each read.
      latched_ &= ~(written & kSourceMask);
      break;
    default:
      break;
  }
  update_lines();
}

uint64_t InterruptController::stable_until(const RegDef& /*reg*/) const {
  // Every register changes only on a write or on a request from another
  // model (which acts at one of its own events or on a write).
  return kNever;
}

void InterruptController::save_state(StateWriter& w) const {
  w.u32(latched_);
  w.u32(level_);
  w.u32(ispr_);
  for (const auto& unit : order_) w.bytes(unit.data(), unit.size());
  w.bytes(master_.data(), master_.size());
  w.boolean(irq_);
  w.boolean(fiq_);
  w.u32(reported_pending_);
}

void InterruptController::load_state(StateReader& r) {
  latched_ = r.u32() & kSourceMask;
  level_ = r.u32() & kSourceMask;
  ispr_ = r.u32() & kSourceMask;
  auto order_ok = [](const std::array<uint8_t, 4>& o) {
    unsigned seen = 0;
    // An entry of 4 or more sets bit 4 and a duplicate leaves a bit missing ({0, 1, 1, 3} gives
    // 0xB), so only a permutation gives 0xF. highest_priority() depends on that: with a unit
    // missing it would skip that unit's sources and fall through to ADC.
    for (uint8_t i : o) seen |= i < 4 ? 1u << i : 16u;
    return seen == 0xF;
  };
  for (auto& unit : order_) {
    r.bytes(unit.data(), unit.size());
    r.expect(order_ok(unit), "an interrupt priority order that is no order");
  }
  r.bytes(master_.data(), master_.size());
  r.expect(order_ok(master_), "an interrupt priority order that is no order");
  // The lines are restored, not recomputed, so loading runs neither callback.
  irq_ = r.boolean();
  fiq_ = r.boolean();
  reported_pending_ = r.u32();
}

}  // namespace ev40
