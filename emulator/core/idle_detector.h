// Idle skipping: when the core goes round a loop that provably changes
// nothing (same registers and flags at the loop head, no write of a new
// value, device reads whose models promise the same value for a while),
// the clock moves on by whole iterations to just before the next event
// instead of executing them. The outputs are identical either way.
//
// The CPU glue calls on_branch() at every branch target while the core runs
// freely, and reset() whenever something it cannot see may have changed
// state (events, interrupts). The bus fills in the IdleWatch: whether an
// iteration wrote a new value, and until when its device reads are stable.
#pragma once

#include <cstdint>

#include "core/bus.h"
#include "core/scheduler.h"

namespace ev40 {

class StateReader;
class StateWriter;

class IdleDetector {
 public:
  IdleWatch& watch() { return watch_; }

  void reset() {
    head_ = 0xFFFFFFFFu;
    matches_ = 0;
  }

  // A branch to `target` with registers r0-r14 `gprs` and `cpsr`, at CPU
  // cycle count `now_cycles`; `pending_cycles` is what the core has run
  // since the clock last folded its cycles in, `limit` the end of the run.
  // `instructions` is the CPU's count of retired instructions and
  // `insn_limit` the count the run stops at. Returns the cycles to skip and
  // the instructions they stand for (0 for none): the caller adds them to
  // the core's counts.
  struct Skip {
    uint64_t cycles = 0, instructions = 0;
  };
  Skip on_branch(uint32_t target, const int32_t* gprs, uint32_t cpsr, uint64_t now_cycles, int32_t pending_cycles,
                 uint64_t instructions, uint64_t insn_limit, const Scheduler& sched, Picos limit);

  uint64_t skipped_cycles() const { return skipped_cycles_; }

  // Snapshots: the skipped count, the bus's watch and the loop head with
  // its register copy, so a restored run skips exactly where it would have.
  void save(StateWriter& w) const;
  void load(StateReader& r);

 private:
  IdleWatch watch_;
  uint32_t head_ = 0xFFFFFFFFu;
  uint32_t snap_[17] = {};
  uint64_t snap_cycles_ = 0;
  uint64_t snap_instructions_ = 0;
  unsigned matches_ = 0;  // arrivals in a row at head_ with the same state
  uint64_t skipped_cycles_ = 0;
};

}  // namespace ev40
