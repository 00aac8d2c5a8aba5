#include "devices/intc.h"

#include <algorithm>

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {

constexpr unsigned kUnits = 4;

// INTPND bit of the source at position `idx` (0..5) of slave unit `unit`.
constexpr unsigned source_bit(unsigned unit, unsigned idx) {
  return 25 - 6 * unit - idx;
}

// Ranks of four sources from a priority byte (bits 7..6 rank the first).
// Equal ranks keep their listed order.
std::array<uint8_t, 4> order_from_byte(uint32_t byte) {
  std::array<uint8_t, 4> order{0, 1, 2, 3};
  auto rank = [byte](uint8_t i) { return (byte >> (6 - 2 * i)) & 3u; };
  std::stable_sort(order.begin(), order.end(), [&](uint8_t a, uint8_t b) { return rank(a) < rank(b); });
  return order;
}

uint32_t byte_from_order(const std::array<uint8_t, 4>& order) {
  uint32_t byte = 0;
  for (uint32_t r = 0; r < 4; ++r) byte |= r << (6 - 2 * order[r]);
  return byte;
}

void move_to_lowest(std::array<uint8_t, 4>& order, uint8_t item) {
  auto it = std::find(order.begin(), order.end(), item);
  if (it == order.end()) return;
  std::rotate(it, it + 1, order.end());
}

}  // namespace

InterruptController::InterruptController(Scheduler& sched) : Device("intc", kBase, kSize), sched_(sched) {
  reset();
}

void InterruptController::reset() {
  intcon_ = 7;
  intmod_ = 0;
  intmsk_ = 0x07FFFFFF;
  pslv_ = 0x1B1B1B1B;
  pmst_ = 0x1F1B;
  latched_ = level_ = ispr_ = 0;
  reload_orders();
  bool was_irq = irq_, was_fiq = fiq_;
  irq_ = fiq_ = false;
  if ((was_irq || was_fiq) && lines_changed_) lines_changed_();
}

void InterruptController::reload_orders() {
  for (unsigned u = 0; u < kUnits; ++u) order_[u] = order_from_byte((pslv_ >> (24 - 8 * u)) & 0xFF);
  master_ = order_from_byte(pmst_ & 0xFF);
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
  bool slave_fixed = pmst_ & (1u << (11 - unit));
  bool master_fixed = pmst_ & (1u << 12);
  if (!slave_fixed && idx < 4) move_to_lowest(order_[unit], static_cast<uint8_t>(idx));
  if (!master_fixed) move_to_lowest(master_, static_cast<uint8_t>(unit));
}

uint32_t InterruptController::deliverable_irq() const {
  if (intmsk_ & kGlobalBit) return 0;
  return pending() & ~intmsk_ & ~intmod_ & kSourceMask;
}

uint32_t InterruptController::deliverable_fiq() const {
  if (intmsk_ & kGlobalBit) return 0;
  return pending() & ~intmsk_ & intmod_ & kSourceMask;
}

void InterruptController::update_lines() {
  if (pending_changed_ && pending() != reported_pending_) {
    reported_pending_ = pending();
    pending_changed_(reported_pending_);
  }
  bool irq = !(intcon_ & 2) && deliverable_irq() != 0;
  bool fiq = !(intcon_ & 1) && deliverable_fiq() != 0;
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
  if (high == ((level_ & bit) != 0)) return;
  if (high) {
    level_ |= bit;
  } else {
    level_ &= ~bit;
  }
  update_lines();
}

uint32_t InterruptController::take_irq_vector() {
  int src = highest_priority(deliverable_irq());
  if (src < 0) return 0;
  ispr_ = 1u << src;
  rotate_after_taking(static_cast<unsigned>(src));
  if (intcon_ & 4) return 0;  // non-vectored: 0x18 runs as it stands
  return slot_of(static_cast<unsigned>(src));
}

uint32_t InterruptController::read_value(uint32_t off) const {
  switch (off) {
    case 0x00:
      return intcon_;
    case 0x04:
      return pending();
    case 0x08:
      return intmod_;
    case 0x0C:
      return intmsk_;
    case 0x10:
      return pslv_;
    case 0x14:
      return pmst_;
    case 0x18: {
      uint32_t v = 0;
      for (unsigned u = 0; u < kUnits; ++u) v |= byte_from_order(order_[u]) << (24 - 8 * u);
      return v;
    }
    case 0x1C:
      return byte_from_order(master_);
    case 0x20:
      return ispr_;
    case 0x38: {
      int src = highest_priority(deliverable_fiq());
      return src < 0 ? 0 : 1u << src;
    }
    default:
      return 0;  // I_ISPC, F_ISPC are write-only
  }
}

uint32_t InterruptController::read(const RegDef& reg, uint32_t offset, unsigned width) {
  return lanes::extract(read_value(reg.offset), reg, offset, width);
}

void InterruptController::write_value(uint32_t off, uint32_t value) {
  switch (off) {
    case 0x00:
      intcon_ = value & 7;
      break;
    case 0x08:
      intmod_ = value & kSourceMask;
      break;
    case 0x0C:
      intmsk_ = value & (kSourceMask | kGlobalBit);
      break;
    case 0x10:
      pslv_ = value;
      reload_orders();
      break;
    case 0x14:
      pmst_ = value & 0x1FFF;
      reload_orders();
      break;
    case 0x24:  // I_ISPC
      latched_ &= ~(value & kSourceMask);
      ispr_ &= ~value;
      break;
    case 0x3C:  // F_ISPC
      latched_ &= ~(value & kSourceMask);
      break;
    default:
      break;  // read-only registers
  }
  update_lines();
}

void InterruptController::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  // Clear registers act on the bits written; other registers merge lanes.
  if (reg.access == Access::WO) {
    write_value(reg.offset, lanes::merge(0, reg, offset, value, width));
    return;
  }
  write_value(reg.offset, lanes::merge(read_value(reg.offset), reg, offset, value, width));
}

uint64_t InterruptController::stable_until(const RegDef& /*reg*/) const {
  // Every register changes only on a write or on a request from another
  // model (which acts at one of its own events or on a write).
  return kNever;
}

}  // namespace ev40
