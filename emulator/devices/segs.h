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

  enum Reg : unsigned { SEGS };
  static constexpr RegDef kRegs[] = {
      RegDef(SEGS, "SEGS", 0x00).mask(0xFF).byte(),  // one bit per segment, 0 lights it
  };
  static_assert(ids_unique(kRegs));

  SevenSegment() : Device("segs", kBase, kSize, kRegs) {}

  uint8_t value() const { return static_cast<uint8_t>(stored(SEGS)); }
  void on_change(std::function<void(uint8_t)> fn) { observers_.push_back(std::move(fn)); }

 private:
  using Device::value;  // the register view, beside the public value above
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;
  void show();

  uint8_t shown_ = 0;  // the value the observers last heard of
  std::vector<std::function<void(uint8_t)>> observers_;
};

}  // namespace ev40
