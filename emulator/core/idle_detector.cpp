#include "core/idle_detector.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/state.h"

namespace ev40 {

void IdleDetector::take(uint32_t target, const CoreRegs& regs, uint64_t now_cycles, uint64_t instructions) {
  head_ = target;
  matches_ = 0;
  fails_ = 0;
  since_ = 0;
  snapshot(regs);
  snap_cycles_ = now_cycles;
  snap_instructions_ = instructions;
  arm();
}

void IdleDetector::snapshot(const CoreRegs& regs) {
  std::memcpy(snap_, regs.gprs, 15 * sizeof(int32_t));
  snap_[15] = static_cast<int32_t>(regs.cpsr);
  snap_[16] = static_cast<int32_t>(regs.spsr);
  std::memcpy(snap_ + 17, regs.banked, kBankedWords * sizeof(int32_t));
  std::memcpy(snap_ + 17 + kBankedWords, regs.spsrs, kSpsrWords * sizeof(int32_t));
}

bool IdleDetector::same_as_snapshot(const CoreRegs& regs) const {
  return std::memcmp(snap_, regs.gprs, 15 * sizeof(int32_t)) == 0 && snap_[15] == static_cast<int32_t>(regs.cpsr) &&
         snap_[16] == static_cast<int32_t>(regs.spsr) &&
         std::memcmp(snap_ + 17, regs.banked, kBankedWords * sizeof(int32_t)) == 0 &&
         std::memcmp(snap_ + 17 + kBankedWords, regs.spsrs, kSpsrWords * sizeof(int32_t)) == 0;
}

IdleDetector::Skip IdleDetector::arrival(const CoreRegs& regs, uint64_t now_cycles, int32_t pending_cycles,
                                         uint64_t instructions, uint64_t insn_limit, const Scheduler& sched,
                                         Picos limit) {
  since_ = 0;
  Skip skip;
  bool same = !watch_.dirty && same_as_snapshot(regs);
  // The snapshot is taken inside the instruction that writes the PC, before
  // its own cycles count, so the interval between two arrivals holds the
  // rest of the arriving instruction. The first arrival may come by another
  // instruction (an exception return into the loop, say) than the loop's
  // own branch: only from the second equal arrival on is the interval one
  // true iteration.
  if (same) {
    ++matches_;
    fails_ = 0;
  } else {
    matches_ = 0;
    // A point the program passes with a different state each time (an
    // inner loop's head, a function called with other arguments) is given
    // up, and not taken again for a while.
    if (++fails_ >= kFails) {
      refuse(head_);
      head_ = kNoHead;
      return skip;
    }
  }
  if (same && matches_ >= 2) {
    // Whole iterations from this point back to it changed nothing: every
    // further one until the next event, or until a device register read in
    // it may change, is the same. Skip them, keeping one in hand so the
    // event lands at the instruction it would have landed at.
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
  } else if (!same) {
    snapshot(regs);
  }
  snap_cycles_ = now_cycles;
  snap_instructions_ = instructions;
  arm();
  return skip;
}

void IdleDetector::refuse(uint32_t target) {
  // The oldest entry gives way to `target`.
  const uint32_t old = refused_[next_refused_];
  refused_[next_refused_] = target;
  next_refused_ = (next_refused_ + 1) % kRefused;
  const unsigned ob = bucket(old), nb = bucket(target);
  if (ob == nb) {
    // One entry of the bucket replaced by another.
    if (bucket_count_[nb] == 1) bucket_owner_[nb] = target;
    return;
  }
  if (--bucket_count_[ob] == 1) {
    // The one left names the bucket.
    for (uint32_t a : refused_)
      if (bucket(a) == ob) bucket_owner_[ob] = a;
  }
  if (++bucket_count_[nb] == 1) bucket_owner_[nb] = target;
}

void IdleDetector::index_refused() {
  for (uint8_t& n : bucket_count_) n = 0;
  for (uint32_t a : refused_) {
    const unsigned b = bucket(a);
    if (++bucket_count_[b] == 1) bucket_owner_[b] = a;
  }
}

void IdleDetector::save(StateWriter& w) const {
  w.u64(skipped_cycles_);
  w.boolean(watch_.armed);
  w.boolean(watch_.dirty);
  w.u64(watch_.stable_until);
  w.u32(head_);
  for (int32_t v : snap_) w.i32(v);
  w.u64(snap_cycles_);
  w.u64(snap_instructions_);
  w.u32(matches_);
  w.u32(fails_);
  w.u32(since_);
  for (uint32_t a : refused_) w.u32(a);
  w.u32(next_refused_);
}

void IdleDetector::load(StateReader& r) {
  skipped_cycles_ = r.u64();
  watch_.armed = r.boolean();
  watch_.dirty = r.boolean();
  watch_.stable_until = r.u64();
  head_ = r.u32();
  for (int32_t& v : snap_) v = r.i32();
  snap_cycles_ = r.u64();
  snap_instructions_ = r.u64();
  matches_ = r.u32();
  fails_ = r.u32();
  since_ = r.u32();
  for (uint32_t& a : refused_) a = r.u32();
  next_refused_ = r.u32() % kRefused;
  index_refused();
}

}  // namespace ev40
