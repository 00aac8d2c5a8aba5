#include "devices/segs.h"

namespace ev40 {

void SevenSegment::write(const RegDef&, uint32_t, uint32_t value, unsigned) {
  set(static_cast<uint8_t>(value));
}

void SevenSegment::reset() {
  set(0);
}

void SevenSegment::set(uint8_t v) {
  if (v == value_) return;
  value_ = v;
  for (auto& fn : observers_) fn(v);
}

}  // namespace ev40
