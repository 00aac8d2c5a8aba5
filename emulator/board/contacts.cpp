#include "board/contacts.h"

#include "core/state.h"

namespace ev40 {

namespace {

// Times from the press (or release) at which the contact flips, in
// microseconds; the last flip leaves it where the user put it.
constexpr Picos kPressFlips[] = {400, 1100, 1900, 3000};
constexpr Picos kReleaseFlips[] = {500, 1200, 2000, 3200};
constexpr unsigned kFlips = 4;

}  // namespace

BouncingContact::BouncingContact(Scheduler& sched, std::function<void(bool)> drive)
    : sched_(sched), drive_(std::move(drive)) {}

BouncingContact::~BouncingContact() {
  sched_.cancel(chatter_);
}

void BouncingContact::set(bool closed) {
  if (held_ == closed && !sched_.scheduled(chatter_)) return;
  held_ = closed;
  sched_.cancel(chatter_);
  drive_(closed);
  if (!bounce_) return;
  step_ = 0;
  const Picos* flips = closed ? kPressFlips : kReleaseFlips;
  chatter_ = sched_.schedule_in(flips[0] * kPsPerUs, [this](Picos when) { step(when); });
}

void BouncingContact::settle() {
  bool chattering = sched_.scheduled(chatter_);
  sched_.cancel(chatter_);
  if (held_ || chattering) drive_(held_);
}

void BouncingContact::step(Picos when) {
  chatter_ = 0;
  unsigned k = step_++;
  // Flips 0 and 2 undo what the user did, flips 1 and 3 put it back.
  drive_(k % 2 == 0 ? !held_ : held_);
  if (k + 1 >= kFlips) return;
  const Picos* flips = held_ ? kPressFlips : kReleaseFlips;
  chatter_ = sched_.schedule_at(when + (flips[k + 1] - flips[k]) * kPsPerUs, [this](Picos w) { step(w); });
}

void BouncingContact::save(StateWriter& w) const {
  w.boolean(bounce_);
  w.boolean(held_);
  w.u32(step_);
  sched_.save_event(w, chatter_);
}

void BouncingContact::load(StateReader& r) {
  sched_.cancel(chatter_);
  bounce_ = r.boolean();
  held_ = r.boolean();
  step_ = r.u32();
  r.expect(step_ <= 8, "a contact's chatter step out of range");
  chatter_ = sched_.load_event(r, [this](Picos when) { step(when); });
}

}  // namespace ev40
