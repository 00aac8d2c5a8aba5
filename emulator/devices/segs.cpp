/*
 * Passes the latched byte to the observers, but only when it differs from shown_.
 */
#include "devices/segs.h"

#include "core/state.h"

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
  // Updated before the calls, so an observer causing a nested show of the same byte returns above.
  shown_ = v;
  for (auto& fn : observers_) fn(v);
}

void SevenSegment::save_state(StateWriter& w) const {
  w.u8(shown_);
}

void SevenSegment::load_state(StateReader& r) {
  shown_ = r.u8();
}

}  // namespace ev40
