// Idle skipping: when the core goes round a loop that provably changes
// nothing (the same registers, banked registers and flags each time it
// passes one point, no write of a new value, device reads whose models
// promise the same value for a while), the clock moves on by whole
// iterations to just before the next event instead of executing them. The
// outputs are identical either way.
//
// The point watched is a branch target (the candidate). The loop may hold
// other branches, calls and inner loops: arrivals elsewhere leave the
// candidate watching; a candidate that is not passed again within
// kPatience branches gives way to the next target, and one passed with a
// different state kFails times in a row is given up and not taken again
// while it is among the last kRefused given up.
//
// The CPU glue calls on_branch() at every branch target while the core runs
// freely, and reset() whenever something it cannot see may have changed
// state (events, interrupts). The bus fills in the IdleWatch: whether the
// stretch since the candidate's last arrival wrote a new value, and until
// when its device reads are stable.
#pragma once

#include <cstdint>

#include "core/branch_window.h"
#include "core/bus.h"
#include "core/scheduler.h"

namespace ev40 {

class StateReader;
class StateWriter;

// The core's registers as the detector compares them.
struct CoreRegs {
  const int32_t* gprs;  // r0-r14 of the current mode
  uint32_t cpsr, spsr;
  const int32_t* banked;  // the other modes' r8-r14, kBankedWords words
  const int32_t* spsrs;   // the other modes' SPSRs, kSpsrWords words
};

class IdleDetector {
 public:
  static constexpr unsigned kBankedWords = 42, kSpsrWords = 6;

  IdleDetector() { index_refused(); }

  IdleWatch& watch() { return watch_; }

  void reset() {
    head_ = kNoHead;
    matches_ = 0;
  }

  // A branch to `target` with registers `regs`, at CPU cycle count
  // `now_cycles`; `pending_cycles` is what the core has run since the clock
  // last folded its cycles in, `limit` the end of the run. `instructions`
  // is the CPU's count of retired instructions and `insn_limit` the count
  // the run stops at. Returns the cycles to skip and the instructions they
  // stand for (0 for none): the caller adds them to the core's counts.
  struct Skip {
    uint64_t cycles = 0, instructions = 0;
  };
  Skip on_branch(uint32_t target, const CoreRegs& regs, uint64_t now_cycles, int32_t pending_cycles,
                 uint64_t instructions, uint64_t insn_limit, const Scheduler& sched, Picos limit) {
    // A branch inside the watched stretch (a call, an inner loop, a
    // return): the candidate keeps watching, unless it has not come round
    // for a while; then this target becomes the candidate.
    if (target != head_) {
      // (The count stops at kPatience: it only tells whether the candidate
      // has had its time.)
      if (head_ == kNoHead || since_ >= kPatience || ++since_ >= kPatience)
        elsewhere(target, regs, now_cycles, instructions);
      return {};
    }
    return arrival(regs, now_cycles, pending_cycles, instructions, insn_limit, sched, limit);
  }

  // A branch to `target` now would change nothing: the target is among
  // those given up, and there is no candidate or one that has had its time.
  bool passes_over(uint32_t target) const {
    return (head_ == kNoHead || (target != head_ && since_ >= kPatience)) && refused(target);
  }

  // A branch to `target` away from the candidate, which still has time to
  // come round: counted, as on_branch() counts it; false (and nothing
  // done) otherwise.
  bool away_from_candidate(uint32_t target) {
    if (head_ == kNoHead || target == head_ || since_ >= kPatience - 1) return false;
    ++since_;
    return true;
  }

  // Both at once, for the CPU glue's usual path at a branch: PassesOver
  // when passes_over() holds (nothing done), Away when
  // away_from_candidate() would count the branch (counted), Full when
  // neither (nothing done: on_branch() has work).
  enum class Quick { PassesOver, Away, Full };
  Quick quick(uint32_t target) {
    const uint32_t head = head_;
    const unsigned since = since_;
    if (head != kNoHead) {
      if (target == head) return Quick::Full;
      if (since < kPatience - 1) [[likely]] {
        since_ = since + 1;
        return Quick::Away;
      }
      // The branch that uses up the candidate's patience: it gives way.
      if (since == kPatience - 1) return Quick::Full;
    }
    return refused(target) ? Quick::PassesOver : Quick::Full;
  }

  // What a translated block may do at a branch without calling (see
  // core/branch_window.h): the candidate, how many branches away from it
  // quick() would count before the one that uses up its patience, and
  // whether passes_over() holds for every target the index holds.
  struct Leeway {
    uint32_t head;
    uint32_t away;
    bool given_up;
  };
  Leeway leeway() const {
    if (head_ == kNoHead) return {kNoHead, 0, true};
    if (since_ < kPatience - 1) return {head_, kPatience - 1 - since_, false};
    return {head_, 0, since_ >= kPatience};
  }
  // `n` branches away from the candidate a block counted off the leeway,
  // as quick() would have counted them one by one.
  void count_away(uint32_t n) { since_ += n; }
  // The index refused() reads, for blocks to read it in place.
  const uint8_t* bucket_counts() const { return bucket_count_; }
  const uint32_t* bucket_owners() const { return bucket_owner_; }

  uint64_t skipped_cycles() const { return skipped_cycles_; }

  // Snapshots: the skipped count, the bus's watch, the candidate with its
  // register copy and counts, and the points given up, so a restored run
  // skips exactly where it would have.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  static constexpr uint32_t kNoHead = 0xFFFFFFFFu;
  static_assert(kNoHead == BranchWindow::kNoKey, "no candidate is no key for the blocks");
  static constexpr unsigned kPatience = 64, kFails = 3, kRefused = 8, kBuckets = BranchWindow::kRefusedBuckets;
  static constexpr unsigned kSnapWords = 17 + kBankedWords + kSpsrWords;

  void elsewhere(uint32_t target, const CoreRegs& regs, uint64_t now_cycles, uint64_t instructions) {
    if (!refused(target)) take(target, regs, now_cycles, instructions);
  }
  Skip arrival(const CoreRegs& regs, uint64_t now_cycles, int32_t pending_cycles, uint64_t instructions,
               uint64_t insn_limit, const Scheduler& sched, Picos limit);
  void take(uint32_t target, const CoreRegs& regs, uint64_t now_cycles, uint64_t instructions);
  void snapshot(const CoreRegs& regs);
  bool same_as_snapshot(const CoreRegs& regs) const;
  // The points given up: a ring (the oldest gives way), with an index by a
  // hash of the address beside it, so the usual test is a look-up: how
  // many of the ring's entries fall into the target's bucket, and which
  // when it is one. Buckets shared by more are searched in the ring.
  static unsigned bucket(uint32_t target) { return BranchWindow::refused_bucket(target); }
  bool refused(uint32_t target) const {
    const unsigned b = bucket(target);
    const unsigned n = bucket_count_[b];
    if (n == 1) [[likely]]
      return bucket_owner_[b] == target;
    if (n == 0) return false;
    // (Every slot compared, without a branch per slot.)
    unsigned found = 0;
    for (unsigned i = 0; i < kRefused; ++i) found |= refused_[i] == target ? 1u : 0u;
    return found != 0;
  }
  void refuse(uint32_t target);
  void index_refused();
  void arm() {
    watch_.armed = true;
    watch_.dirty = false;
    watch_.stable_until = kNever;
  }

  IdleWatch watch_;
  uint32_t head_ = kNoHead;
  int32_t snap_[kSnapWords] = {};
  uint64_t snap_cycles_ = 0;
  uint64_t snap_instructions_ = 0;
  unsigned matches_ = 0;  // arrivals in a row at head_ with the same state
  unsigned fails_ = 0;    // arrivals in a row at head_ with another state
  unsigned since_ = 0;    // branches elsewhere since the last arrival at head_
  uint32_t refused_[kRefused] = {kNoHead, kNoHead, kNoHead, kNoHead, kNoHead, kNoHead, kNoHead, kNoHead};
  unsigned next_refused_ = 0;
  // The ring's index (refused()): entries per bucket, and the entry of a
  // bucket that holds one. Derived from refused_, not saved.
  uint8_t bucket_count_[kBuckets] = {};
  uint32_t bucket_owner_[kBuckets] = {};
  uint64_t skipped_cycles_ = 0;
};

}  // namespace ev40
