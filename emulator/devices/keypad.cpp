#include "devices/keypad.h"

#include "core/state.h"

namespace ev40 {

namespace {

// Chatter: times from the press (or release) at which the contact flips,
// in microseconds; the last flip leaves it where the user put it.
constexpr Picos kPressFlips[] = {400, 1100, 1900, 3000};
constexpr Picos kReleaseFlips[] = {500, 1200, 2000, 3200};
constexpr unsigned kFlips = 4;

}  // namespace

Keypad::Keypad(Scheduler& sched, Pins& pins, Port eint_port, unsigned eint_pin)
    : Device("keypad", kBase, kSize, kRegs), sched_(sched), pins_(pins), eint_port_(eint_port), eint_pin_(eint_pin) {}

Keypad::~Keypad() {
  for (auto& id : chatter_) sched_.cancel(id);
}

void Keypad::matrix_changed() {
  // The byte read for each choice of rows (address lines A1-A4, low
  // selects), worked out once per change of a contact instead of per read.
  for (unsigned select = 0; select < 16; ++select) {
    uint8_t v = 0x0F;
    for (unsigned row = 0; row < 4; ++row) {
      if (select & (1u << row)) continue;  // A(row+1) high: row not selected
      for (unsigned bit = 0; bit < 4; ++bit) {
        if (closed_[4 * row + (3 - bit)]) v = static_cast<uint8_t>(v & ~(1u << bit));
      }
    }
    rows_[select] = v;
  }
}

uint8_t Keypad::row_byte(uint32_t offset) const {
  return rows_[(offset >> 1) & 0xFu];
}

uint32_t Keypad::read(const RegDef& /*reg*/, uint32_t offset, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width && i < 4; ++i) v |= uint32_t{row_byte(offset + i)} << (8 * i);
  return v;
}

void Keypad::on_reset() {
  for (unsigned k = 0; k < kKeys; ++k) {
    sched_.cancel(chatter_[k]);
    closed_[k] = held_[k];
  }
  matrix_changed();
  line_known_ = false;
  update_line();
}

uint64_t Keypad::stable_until(const RegDef& /*reg*/) const {
  // The rows change only through set_key() (an input) or a chatter flip;
  // while a contact chatters, no promise is made.
  // The firmware's key wait reads the rows all the time: most ids are 0
  // (nothing pending), which needs no look-up.
  Scheduler::EventId any = 0;
  for (auto id : chatter_) any |= id;
  if (any == 0) return kNever;
  for (auto id : chatter_) {
    if (id != 0 && sched_.scheduled(id)) return 0;
  }
  return kNever;
}

void Keypad::set_key(unsigned code, bool down) {
  if (code >= kKeys) return;
  if (held_[code] == down && !sched_.scheduled(chatter_[code])) return;
  held_[code] = down;
  sched_.cancel(chatter_[code]);
  contact(code, down);
  if (!bounce_) return;
  step_[code] = 0;
  const Picos* flips = down ? kPressFlips : kReleaseFlips;
  chatter_[code] = sched_.schedule_in(flips[0] * kPsPerUs, [this, code](Picos when) { bounce_step(code, when); });
}

void Keypad::bounce_step(unsigned code, Picos when) {
  chatter_[code] = 0;
  unsigned k = step_[code]++;
  // Flips 0 and 2 open what the user closed (or close what was released),
  // flips 1 and 3 put it back.
  contact(code, (k % 2 == 0) ? !held_[code] : held_[code]);
  if (k + 1 >= kFlips) return;
  const Picos* flips = held_[code] ? kPressFlips : kReleaseFlips;
  Picos at = when + (flips[k + 1] - flips[k]) * kPsPerUs;
  chatter_[code] = sched_.schedule_at(at, [this, code](Picos w) { bounce_step(code, w); });
}

void Keypad::contact(unsigned code, bool closed) {
  closed_[code] = closed;
  matrix_changed();
  update_line();
}

void Keypad::update_line() {
  bool low = false;
  for (bool c : closed_) low = low || c;
  if (line_known_ && low == line_low_) return;
  line_low_ = low;
  line_known_ = true;
  if (low) {
    pins_.drive(eint_port_, eint_pin_, false);
  } else {
    pins_.release(eint_port_, eint_pin_);
  }
}

void Keypad::save_state(StateWriter& w) const {
  w.boolean(bounce_);
  for (unsigned k = 0; k < kKeys; ++k) {
    w.boolean(held_[k]);
    w.boolean(closed_[k]);
    w.u8(step_[k]);
    sched_.save_event(w, chatter_[k]);
  }
  w.boolean(line_low_);
  w.boolean(line_known_);
}

void Keypad::load_state(StateReader& r) {
  bounce_ = r.boolean();
  for (unsigned k = 0; k < kKeys; ++k) {
    sched_.cancel(chatter_[k]);
    held_[k] = r.boolean();
    closed_[k] = r.boolean();
    step_[k] = r.u8();
    r.expect(step_[k] <= kFlips, "a key chatter step out of range");
    chatter_[k] = sched_.load_event(r, [this, k](Picos when) { bounce_step(k, when); });
  }
  line_low_ = r.boolean();
  line_known_ = r.boolean();
  matrix_changed();
}

}  // namespace ev40
