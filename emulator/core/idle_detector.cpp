#include "core/idle_detector.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/state.h"

namespace ev40 {

IdleDetector::Skip IdleDetector::on_branch(uint32_t target, const int32_t* gprs, uint32_t cpsr, uint64_t now_cycles,
                                           int32_t pending_cycles, uint64_t instructions, uint64_t insn_limit,
                                           const Scheduler& sched, Picos limit) {
  Skip skip;
  bool same =
      target == head_ && !watch_.dirty && std::memcmp(snap_, gprs, 15 * sizeof(int32_t)) == 0 && snap_[16] == cpsr;
  // The snapshot is taken inside the instruction that writes the PC, before
  // its own cycles count, so the interval between two arrivals holds the
  // rest of the arriving instruction. The first arrival may come by another
  // instruction (an exception return into the loop, say) than the loop's
  // own branch: only from the second equal arrival on is the interval one
  // true iteration.
  matches_ = same ? matches_ + 1 : 0;
  if (same && matches_ >= 2) {
    // Whole iterations from the loop head back to it changed nothing:
    // every further one until the next event, or until a device register
    // read in it may change, is the same. Skip them, keeping one in hand so
    // the event lands at the instruction it would have landed at.
    uint64_t iter = now_cycles - snap_cycles_;
    Picos period = sched.cycle_period();
    Picos now = sched.now();
    Picos until = std::min({sched.next_event_time(), limit, watch_.stable_until});
    uint64_t insns = instructions - snap_instructions_;
    if (iter > 0 && until > now) {
      uint64_t k = (until - now) / (iter * period);
      // A run to a given instruction stops there: the skipped iterations
      // end at least one iteration before it.
      if (insns > 0) k = std::min(k, (insn_limit > instructions ? insn_limit - instructions : 0) / insns);
      if (k > 1) {
        k -= 1;
        // The core counts in 32 bits: leave it room.
        uint64_t room = static_cast<uint64_t>(INT32_MAX / 2 - std::max(pending_cycles, 0));
        k = std::min(k, room / iter);
        skip.cycles = k * iter;
        skip.instructions = k * insns;
        skipped_cycles_ += skip.cycles;
        now_cycles += skip.cycles;
        instructions += skip.instructions;
      }
    }
  } else {
    head_ = target;
    std::memcpy(snap_, gprs, 15 * sizeof(int32_t));
    snap_[16] = cpsr;
  }
  snap_cycles_ = now_cycles;
  snap_instructions_ = instructions;
  watch_.armed = true;
  watch_.dirty = false;
  watch_.stable_until = kNever;
  return skip;
}

void IdleDetector::save(StateWriter& w) const {
  w.u64(skipped_cycles_);
  w.boolean(watch_.armed);
  w.boolean(watch_.dirty);
  w.u64(watch_.stable_until);
  w.u32(head_);
  for (uint32_t v : snap_) w.u32(v);
  w.u64(snap_cycles_);
  w.u64(snap_instructions_);
  w.u32(matches_);
}

void IdleDetector::load(StateReader& r) {
  skipped_cycles_ = r.u64();
  watch_.armed = r.boolean();
  watch_.dirty = r.boolean();
  watch_.stable_until = r.u64();
  head_ = r.u32();
  for (uint32_t& v : snap_) v = r.u32();
  snap_cycles_ = r.u64();
  snap_instructions_ = r.u64();
  matches_ = r.u32();
}

}  // namespace ev40
