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

  static constexpr RegDef kRegs[] = {
      {"SYSCFG", 0x00, 0x00000001, Access::RW},
      {"NCACHBE0", 0x04, 0x00000000, Access::RW},
      {"NCACHBE1", 0x08, 0x00000000, Access::RW},
  };

  explicit SystemConfig(Bus& bus);

  std::span<const RegDef> registers() const override { return kRegs; }
  uint32_t read(const RegDef& reg, uint32_t offset, unsigned width) override;
  void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) override;
  void reset() override;
  uint64_t stable_until(const RegDef&) const override { return kNever; }

  bool cache_on() const;
  // Whether the cache serves `addr` now (false while the cache is off).
  bool cacheable(uint32_t addr) const;

 private:
  void push_cache();

  Bus& bus_;
  uint32_t syscfg_ = 1, ncachbe0_ = 0, ncachbe1_ = 0;
  bool pushed_on_ = false;
};

class BusPriority final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01C40000, kSize = 4;

  static constexpr RegDef kRegs[] = {
      {"SBUSCON", 0x00, 0x80001B1B, Access::RW},
  };

  BusPriority() : Device("sbuscon", kBase, kSize) {}

  std::span<const RegDef> registers() const override { return kRegs; }
  uint32_t read(const RegDef& reg, uint32_t offset, unsigned width) override;
  void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) override;
  void reset() override { sbuscon_ = 0x80001B1B; }
  uint64_t stable_until(const RegDef&) const override { return kNever; }

 private:
  uint32_t sbuscon_ = 0x80001B1B;
};

}  // namespace ev40
