// A push button's contact as the port pin sees it, with optional contact
// bounce: while bouncing is on, each press and each release chatters
// deterministically before it settles (3 ms at a press, 3.2 ms at a release,
// four flips in between, the same pattern as the keypad's contacts), and the
// pin follows every flip. Off, the pin follows the button at once.
#pragma once

#include <functional>

#include "core/scheduler.h"

namespace ev40 {

class StateReader;
class StateWriter;

class BouncingContact {
 public:
  // `drive(closed)` sets the pin for a closed (true) or open contact.
  BouncingContact(Scheduler& sched, std::function<void(bool closed)> drive);
  ~BouncingContact();
  BouncingContact(const BouncingContact&) = delete;
  BouncingContact& operator=(const BouncingContact&) = delete;

  void set(bool closed);
  void set_bounce(bool on) { bounce_ = on; }
  bool bounce() const { return bounce_; }
  bool held() const { return held_; }
  // After a reset of the pins: the contact settles where the user holds it
  // (a contact left open and still is not driven).
  void settle();

  // Snapshots.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  void step(Picos when);

  Scheduler& sched_;
  std::function<void(bool)> drive_;
  bool bounce_ = false;
  bool held_ = false;
  unsigned step_ = 0;
  Scheduler::EventId chatter_ = 0;
};

}  // namespace ev40
