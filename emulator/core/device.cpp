#include "core/device.h"

#include "core/state.h"

namespace ev40 {

// Narrow accesses to 32-bit registers. The bus hands the model the byte
// offset of the access (the register's offset plus the byte lane) and the
// data right-aligned. A byte or halfword store changes only its lanes of
// the register; a narrow load returns its lanes, right-aligned. The board is
// little-endian: lane 0 is bits 7..0.
namespace lanes {
namespace {

unsigned shift_of(const RegDef& reg, uint32_t offset) {
  return 8u * ((offset - reg.offset) & 3u);
}

uint32_t width_mask(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8u * width)) - 1u);
}

// The register's new value after a store of `width` bytes at `offset`.
uint32_t merge(uint32_t old, const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  if (width >= 4) return value;
  unsigned sh = shift_of(reg, offset);
  uint32_t mask = width_mask(width) << sh;
  return (old & ~mask) | ((value << sh) & mask);
}

// What a load of `width` bytes at `offset` returns from the register value.
uint32_t extract(uint32_t full, const RegDef& reg, uint32_t offset, unsigned width) {
  if (width >= 4) return full;
  return (full >> shift_of(reg, offset)) & width_mask(width);
}

bool covers_lane0(const RegDef& reg, uint32_t offset) {
  return offset == reg.offset;
}

}  // namespace
}  // namespace lanes

Device::Device(std::string name, uint32_t base, uint32_t size, std::span<const RegDef> regs)
    : name_(std::move(name)), base_(base), size_(size), regs_(regs), values_(regs.size(), 0) {
  for (size_t i = 0; i < regs_.size(); ++i) {
    const RegDef& r = regs_[i];
    values_[i] = r.reset & r.implemented();
    if (r.id == RegDef::kNoId) continue;
    if (by_id_.size() <= r.id) by_id_.resize(r.id + 1u, 0);
    by_id_[r.id] = static_cast<uint16_t>(i);
  }
}

const RegDef* Device::find(std::string_view name) const {
  for (const RegDef& r : regs_)
    if (name == r.name) return &r;
  return nullptr;
}

void Device::gate_by(const ClockTree& clocks, unsigned clkcon_bit, const char* label) {
  gate_clocks_ = &clocks;
  gate_bit_ = clkcon_bit;
  gate_report_ = std::string(label) + " used while its clock is off (CLKCON)";
  clocks.notify_gates(this);
}

bool Device::clock_on() const {
  return !gate_clocks_ || gate_clocks_->clock_enabled(gate_bit_);
}

uint32_t Device::read(const RegDef& reg, uint32_t offset, unsigned width) {
  check_gate();
  if (reg.access == Access::WO) return 0;
  if (reg.lane0_only && !lanes::covers_lane0(reg, offset)) return 0;
  uint32_t v = lanes::extract(value(reg), reg, offset, width);
  if (reg.read_effects) after_read(reg);
  return v;
}

void Device::write(const RegDef& reg, uint32_t offset, uint32_t value_in, unsigned width) {
  check_gate();
  if (reg.access == Access::RO) return;
  if (reg.lane0_only && !lanes::covers_lane0(reg, offset)) return;
  uint32_t& slot = stored(reg);
  uint32_t base = reg.write_only_action ? 0 : reg.merge_stored ? slot : value(reg);
  uint32_t written = lanes::merge(base, reg, offset, value_in, width);
  uint32_t old = slot;
  uint32_t kept = old & (reg.ro_bits | reg.w1c_bits);
  slot = (kept | (written & reg.write_mask)) & ~(written & reg.w1c_bits);
  on_write(reg, old, written);
}

void Device::reset() {
  for (size_t i = 0; i < regs_.size(); ++i)
    if (!regs_[i].kept_on_reset) values_[i] = regs_[i].reset & regs_[i].implemented();
  on_reset();
}

void Device::save(StateWriter& w) const {
  w.str(name_);
  w.u32(static_cast<uint32_t>(values_.size()));
  for (uint32_t v : values_) w.u32(v);
  save_state(w);
}

bool Device::load(StateReader& r) {
  std::string name = r.str();
  if (!r.expect(name == name_, "the models in another order")) return false;
  uint32_t n = r.u32();
  if (!r.expect(n == values_.size(), "a register table of another size")) return false;
  for (size_t i = 0; i < values_.size(); ++i) values_[i] = r.u32() & regs_[i].implemented();
  load_state(r);
  return !r.failed();
}

}  // namespace ev40
