// Narrow accesses to 32-bit registers.
//
// The bus hands a model the byte offset of the access (the register's offset
// plus the byte lane) and the data right-aligned. A byte or halfword store
// changes only its lanes of the register; a narrow load returns its lanes,
// right-aligned. The board is little-endian: lane 0 is bits 7..0.
#pragma once

#include <cstdint>

#include "core/device.h"

namespace ev40::lanes {

inline unsigned shift_of(const RegDef& reg, uint32_t offset) {
  return 8u * ((offset - reg.offset) & 3u);
}

inline uint32_t width_mask(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : ((1u << (8u * width)) - 1u);
}

// The register's new value after a store of `width` bytes at `offset`.
inline uint32_t merge(uint32_t old, const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  if (width >= 4) return value;
  unsigned sh = shift_of(reg, offset);
  uint32_t mask = width_mask(width) << sh;
  return (old & ~mask) | ((value << sh) & mask);
}

// What a load of `width` bytes at `offset` returns from the register value.
inline uint32_t extract(uint32_t full, const RegDef& reg, uint32_t offset, unsigned width) {
  if (width >= 4) return full;
  return (full >> shift_of(reg, offset)) & width_mask(width);
}

// Whether an access covers bit 0 of the register (for byte registers such as
// a transmit holding register, where only lane 0 carries the character).
inline bool covers_lane0(const RegDef& reg, uint32_t offset) {
  return offset == reg.offset;
}

}  // namespace ev40::lanes
