/*
 * Keeps emulated time and runs callbacks when it reaches theirs. Each event has a slot in parallel
 * vectors, where live_ holds the id that owns the slot; a queue entry whose id no longer matches
 * is dead and is dropped on reaching the top. run_until() moves the clock from event to event and
 * run_due() makes the calls. To restore a state, load() must come before load_event(), which
 * checks against the restored seq_.
 */
#include "core/scheduler.h"

#include "core/profile.h"
#include "core/state.h"

namespace ev40 {

void Scheduler::set_cycle_period(Picos ps) {
  if (ps == period_ || ps == 0) return;
  if (fold_) fold_();
  period_ = ps;
  if (earlier_) earlier_();  // the run slice was computed at the old period
}

Scheduler::EventId Scheduler::schedule_at(Picos when, Callback cb) {
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(callbacks_.size());
    callbacks_.emplace_back();
    live_.push_back(0);
    entry_.emplace_back();
  }
  // The high half is a serial number and the low half the slot: serial 5 in slot 3 gives
  // 0x500000003. A reused slot thus gets a new id, and stale ids fail scheduled().
  EventId id = (next_id_++ << 32) | slot;
  callbacks_[slot] = std::move(cb);
  live_[slot] = id;
  bool earlier = queue_.empty() || when < queue_.top().when;
  // The copy lets save_event() look an event up by slot, since a priority_queue shows only its
  // top.
  entry_[slot] = Entry{when, seq_++, id};
  queue_.push(entry_[slot]);
  if (earlier && earlier_) earlier_();
  return id;
}

void Scheduler::cancel(EventId& id) {
  if (id != 0 && scheduled(id)) {
    uint32_t slot = slot_of(id);
    live_[slot] = 0;
    callbacks_[slot] = nullptr;
    free_slots_.push_back(slot);
  }
  id = 0;
}

bool Scheduler::scheduled(EventId id) const {
  if (id == 0) return false;
  uint32_t slot = slot_of(id);
  return slot < live_.size() && live_[slot] == id;
}

Picos Scheduler::next_event_time() const {
  // Cancelled entries stay in the queue until they reach the top; skipping
  // them here keeps the CPU's slices long.
  auto& q = const_cast<std::priority_queue<Entry, std::vector<Entry>, std::greater<>>&>(queue_);
  while (!q.empty() && !scheduled(q.top().id)) q.pop();
  return q.empty() ? kNever : q.top().when;
}

void Scheduler::run_due() {
  for (;;) {
    while (!queue_.empty() && !scheduled(queue_.top().id)) queue_.pop();
    if (queue_.empty() || queue_.top().when > now()) return;
    Entry e = queue_.top();
    queue_.pop();
    uint32_t slot = slot_of(e.id);
    // Moved out, and the slot freed, before the call: the callback may schedule again, even into
    // this slot, without destroying itself while it runs.
    Callback cb = std::move(callbacks_[slot]);
    callbacks_[slot] = nullptr;
    live_[slot] = 0;
    free_slots_.push_back(slot);
    Profile& prof = Profile::global();
    Profile::Scope scope(prof.on, prof.event_ns, prof.events);
    cb(e.when);
  }
}

void Scheduler::run_until(Picos t) {
  for (;;) {
    Picos next = next_event_time();
    if (next > t) break;
    // With events at 30 and 70, run_until(100) from 0 takes base_ through 30, 70 and 100; an
    // overdue event never moves it back.
    if (next > base_) base_ = next;
    run_due();
  }
  if (t > base_) base_ = t;
}

void Scheduler::clear_events() {
  // next_id_ is left alone, so an id from before the clearing cannot match a later event.
  queue_ = {};
  callbacks_.clear();
  live_.clear();
  entry_.clear();
  free_slots_.clear();
}

namespace {
constexpr uint32_t kClockTag = 0x4B4C4F43;  // "CLOK"
}

void Scheduler::save(StateWriter& w) const {
  w.tag(kClockTag);
  w.u64(base_);
  w.u64(period_);
  w.u64(seq_);  // event ids are not part of the state: they only name events
}

bool Scheduler::load(StateReader& r) {
  r.tag(kClockTag);
  Picos base = r.u64(), period = r.u64();
  uint64_t seq = r.u64();
  if (!r.expect(period != 0, "a clock out of range")) return false;
  clear_events();
  base_ = base;
  period_ = period;
  seq_ = seq;
  if (earlier_) earlier_();
  return true;
}

void Scheduler::save_event(StateWriter& w, EventId id) const {
  bool pending = scheduled(id);
  w.boolean(pending);
  if (!pending) return;
  const Entry& e = entry_[slot_of(id)];
  w.u64(e.when);
  w.u64(e.seq);
}

Scheduler::EventId Scheduler::load_event(StateReader& r, Callback cb) {
  if (!r.boolean()) return 0;
  Picos when = r.u64();
  uint64_t seq = r.u64();
  if (!r.expect(seq < seq_, "an event out of order")) return 0;
  // As schedule_at(), in the place the event had.
  uint64_t saved = seq_;
  // If seq_ is 10 and the event had 4, schedule_at() stamps 4 and leaves 5; the 10 is then put
  // back for new events.
  seq_ = seq;
  EventId id = schedule_at(when, std::move(cb));
  seq_ = saved;
  return id;
}

}  // namespace ev40
