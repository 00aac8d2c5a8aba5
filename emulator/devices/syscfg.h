// System configuration (cache control) and system-bus priority of the
// S3C44B0X.
//
// SystemConfig — window 0x01C00000, 0x0C bytes: SYSCFG, NCACHBE0, NCACHBE1.
// BusPriority  — window 0x01C40000, 4 bytes: SBUSCON.
// No interrupt lines.
//
// Cache model (SystemConfig):
// - SYSCFG[2:1] (CM): 00 cache off (the 8 KB on-chip memory is SRAM),
//   01 half cache (4 KB), 11 full cache (8 KB); 10 is reserved and taken
//   as off. Reset SYSCFG = 1 (cache off).
// - While the cache is on, an address is cacheable when it lies below
//   0x10000000, outside the SoC registers (0x01C00000..0x01FFFFFF, never
//   cacheable) and outside both non-cacheable areas. NCACHBEn gives an
//   area as start = bits[15:0] << 12 and end = bits[31:16] << 12: the
//   addresses start <= a < end are not cached (end <= start: no area).
// - The bus charges one cycle for an access the predicate accepts: every
//   access to a cacheable address is a hit. There are no misses, no line
//   fills, no write buffer and no LRU; the cache's size (half or full) does
//   not change the timing. The on-chip SRAM stays reachable at
//   0x10000000 whether or not it is used as cache.
// - When the cache goes off the bus's predicate is removed (empty).
//
// BusPriority: SBUSCON stored; bit 31 selects fixed (1) or round-robin
// priorities, bits 7..0 the fixed order; bits 15..8 (read-only) read the
// current order, which in fixed mode is the programmed one. Reset
// 0x80001B1B. Arbitration itself is not modelled (the core is the only
// bus master besides the LCD DMA, whose accesses cost the core nothing).
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/device.h"

namespace ev40 {

class SystemConfig final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01C00000, kSize = 0x0C;

  enum Reg : unsigned { SYSCFG, NCACHBE0, NCACHBE1 };
  static constexpr RegDef kRegs[] = {
      RegDef(SYSCFG, "SYSCFG", 0x00).resets_to(0x00000001).mask(0x3F),
      RegDef(NCACHBE0, "NCACHBE0", 0x04),
      RegDef(NCACHBE1, "NCACHBE1", 0x08),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kSystemConfigFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field SYSCFG_SE{0};          // stall enable
  static constexpr Field SYSCFG_CM{1, 2};       // cache mode: 1 or 3 turn the cache on
  static constexpr Field NCACHBE_START{0, 16};  // first 4 KB block of the area
  static constexpr Field NCACHBE_END{16, 16};   // block past its end

  explicit SystemConfig(Bus& bus);

  bool cache_on() const;
  // Whether the cache serves `addr` now (false while the cache is off).
  bool cacheable(uint32_t addr) const;

 private:
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;
  void push_cache();

  Bus& bus_;
  bool pushed_on_ = false;
};

class BusPriority final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01C40000, kSize = 4;

  enum Reg : unsigned { SBUSCON };
  // The programmed order is stored; the current order (bits 15..8) reads
  // as the programmed one: the bus masters are not modelled.
  static constexpr RegDef kRegs[] = {
      RegDef(SBUSCON, "SBUSCON", 0x00).resets_to(0x80001B1B).mask(0x800000FF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kBusPriorityFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field SBUSCON_FIX{31};
  static constexpr Field SBUSCON_CURRENT{8, 8};
  static constexpr Field SBUSCON_PRIORITY{0, 8};

  BusPriority() : Device("sbuscon", kBase, kSize, kRegs) {}

 private:
  uint32_t value(const RegDef& reg) const override {
    uint32_t v = stored(reg);
    return SBUSCON_CURRENT.put(v, SBUSCON_PRIORITY.get(v));
  }
};

// SystemConfig's named fields by register, for descriptions of the model.
inline constexpr FieldDef kSystemConfigFields[] = {
    {"SYSCFG", "SE", SystemConfig::SYSCFG_SE},
    {"SYSCFG", "CM", SystemConfig::SYSCFG_CM},
    {"NCACHBE", "START", SystemConfig::NCACHBE_START},
    {"NCACHBE", "END", SystemConfig::NCACHBE_END},
};
static_assert(fields_valid(SystemConfig::kRegs, kSystemConfigFields));
inline std::span<const FieldDef> SystemConfig::fields() const {
  return kSystemConfigFields;
}

// BusPriority's named fields by register, for descriptions of the model.
inline constexpr FieldDef kBusPriorityFields[] = {
    {"SBUSCON", "FIX", BusPriority::SBUSCON_FIX},
    {"SBUSCON", "CURRENT", BusPriority::SBUSCON_CURRENT},
    {"SBUSCON", "PRIORITY", BusPriority::SBUSCON_PRIORITY},
};
static_assert(fields_valid(BusPriority::kRegs, kBusPriorityFields));
inline std::span<const FieldDef> BusPriority::fields() const {
  return kBusPriorityFields;
}

}  // namespace ev40
