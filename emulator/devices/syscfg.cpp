#include "devices/syscfg.h"

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {
constexpr uint32_t kSocRegsStart = 0x01C00000, kSocRegsEnd = 0x02000000;
constexpr uint32_t kCacheableLimit = 0x10000000;

bool in_area(uint32_t ncachbe, uint32_t addr) {
  uint32_t start = (ncachbe & 0xFFFF) << 12;
  uint32_t end = (ncachbe >> 16) << 12;
  return start <= addr && addr < end;
}
}  // namespace

SystemConfig::SystemConfig(Bus& bus) : Device("syscfg", kBase, kSize), bus_(bus) {
  reset();
}

void SystemConfig::reset() {
  syscfg_ = 1;
  ncachbe0_ = ncachbe1_ = 0;
  pushed_on_ = true;  // force the push below
  push_cache();
}

bool SystemConfig::cache_on() const {
  uint32_t cm = (syscfg_ >> 1) & 3;
  return cm == 1 || cm == 3;
}

bool SystemConfig::cacheable(uint32_t addr) const {
  if (!cache_on() || addr >= kCacheableLimit) return false;
  if (addr >= kSocRegsStart && addr < kSocRegsEnd) return false;
  return !in_area(ncachbe0_, addr) && !in_area(ncachbe1_, addr);
}

void SystemConfig::push_cache() {
  bool on = cache_on();
  if (on == pushed_on_) return;  // the predicate reads the areas live
  pushed_on_ = on;
  if (on) {
    bus_.set_cache([this](uint32_t addr) { return cacheable(addr); });
  } else {
    bus_.set_cache({});  // no predicate: nothing is cached
  }
}

uint32_t SystemConfig::read(const RegDef& reg, uint32_t offset, unsigned width) {
  uint32_t v = reg.offset == 0 ? syscfg_ : reg.offset == 4 ? ncachbe0_ : ncachbe1_;
  return lanes::extract(v, reg, offset, width);
}

void SystemConfig::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  switch (reg.offset) {
    case 0x00:
      syscfg_ = lanes::merge(syscfg_, reg, offset, value, width) & 0x3F;
      break;
    case 0x04:
      ncachbe0_ = lanes::merge(ncachbe0_, reg, offset, value, width);
      break;
    default:
      ncachbe1_ = lanes::merge(ncachbe1_, reg, offset, value, width);
      break;
  }
  push_cache();
}

uint32_t BusPriority::read(const RegDef& reg, uint32_t offset, unsigned width) {
  uint32_t v = (sbuscon_ & ~0xFF00u) | ((sbuscon_ & 0xFF) << 8);
  return lanes::extract(v, reg, offset, width);
}

void BusPriority::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  sbuscon_ = lanes::merge(sbuscon_, reg, offset, value, width) & 0x800000FFu;
}

}  // namespace ev40
