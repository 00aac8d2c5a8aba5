// The S3CEV40's 7-segment display latch.
//
// Window: 0x02140000 (bank 1), 4 bytes. No interrupt lines.
//
// Model: one 8-bit register SEGS; a write of any width keeps the low byte
// of the data, a read returns the latched byte. on_change() observers (all
// of them, in the order added) hear every write that changes the byte.
// Reset: 0.
//
// Left out: which segment each bit lights (the board's wiring); front ends
// show the byte.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {

class SevenSegment final : public Device {
 public:
  static constexpr uint32_t kBase = 0x02140000, kSize = 4;

  static constexpr RegDef kRegs[] = {
      {"SEGS", 0x00, 0x00, Access::RW, 1},
  };

  SevenSegment() : Device("segs", kBase, kSize) {}

  std::span<const RegDef> registers() const override { return kRegs; }
  uint32_t read(const RegDef&, uint32_t, unsigned) override { return value_; }
  void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) override;
  void reset() override;
  uint64_t stable_until(const RegDef&) const override { return kNever; }

  uint8_t value() const { return value_; }
  void on_change(std::function<void(uint8_t)> fn) { observers_.push_back(std::move(fn)); }

 private:
  void set(uint8_t v);

  uint8_t value_ = 0;
  std::vector<std::function<void(uint8_t)>> observers_;
};

}  // namespace ev40
