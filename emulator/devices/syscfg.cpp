/*
 * Turns the stored SYSCFG and NCACHBE registers into the predicate the bus asks about cacheable
 * addresses. Reset, register writes and state loads all go through push_cache(), which touches the
 * bus only when the on/off state differs from pushed_on_.
 */
#include "devices/syscfg.h"

#include "core/state.h"

namespace ev40 {

namespace {
constexpr uint32_t kSocRegsStart = 0x01C00000, kSocRegsEnd = 0x02000000;
constexpr uint32_t kCacheableLimit = 0x10000000;

bool in_area(uint32_t ncachbe, uint32_t addr) {
  // A 16-bit block number shifted by 12 cannot overflow: 0x0C00 gives 0x00C00000, and the highest
  // end is 0x0FFFF000.
  uint32_t start = SystemConfig::NCACHBE_START.get(ncachbe) << 12;
  uint32_t end = SystemConfig::NCACHBE_END.get(ncachbe) << 12;
  return start <= addr && addr < end;
}
}  // namespace

SystemConfig::SystemConfig(Bus& bus) : Device("syscfg", kBase, kSize, kRegs), bus_(bus) {
  reset();
}

void SystemConfig::on_reset() {
  pushed_on_ = true;  // force the push below
  push_cache();
}

bool SystemConfig::cache_on() const {
  uint32_t cm = SYSCFG_CM.get(stored(SYSCFG));
  return cm == 1 || cm == 3;
}

bool SystemConfig::cacheable(uint32_t addr) const {
  if (!cache_on() || addr >= kCacheableLimit) return false;
  if (addr >= kSocRegsStart && addr < kSocRegsEnd) return false;
  return !in_area(stored(NCACHBE0), addr) && !in_area(stored(NCACHBE1), addr);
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

void SystemConfig::on_write(const RegDef& /*reg*/, uint32_t /*old*/, uint32_t /*written*/) {
  push_cache();
}

// Nothing extra to write: load_state() works out pushed_on_ and the predicate again from the
// registers.
void SystemConfig::save_state(StateWriter& /*w*/) const {}

void SystemConfig::load_state(StateReader& /*r*/) {
  // Either cache state may have been loaded, so the opposite of the current one is assumed.
  pushed_on_ = !cache_on();  // force the push
  push_cache();
}

}  // namespace ev40
