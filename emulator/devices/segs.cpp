#include "devices/segs.h"

namespace ev40 {

void SevenSegment::on_write(const RegDef& /*reg*/, uint32_t /*old*/, uint32_t /*written*/) {
  show();
}

void SevenSegment::on_reset() {
  show();
}

void SevenSegment::show() {
  uint8_t v = value();
  if (v == shown_) return;
  shown_ = v;
  for (auto& fn : observers_) fn(v);
}

}  // namespace ev40
