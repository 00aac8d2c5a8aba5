// What a branch needs to know of the CPU glue (core/cpu_glue.h) to tell
// that the glue has nothing to do for it: the fetch region the glue set up
// last, the bus timing it set it up with, and whether the loop detectors
// would look at the branch. The glue keeps it; translated blocks
// (core/jit) read it to refill the pipeline themselves for such a branch
// instead of calling out.
//
// In Thumb state a block also does the idle detector's two usual steps at
// a branch itself (the counting-loop watch stands still there): a branch
// away from the candidate is counted off `away`, and with `given_up` set a
// target the detector's index of given-up points holds is passed over.
// The glue folds what blocks counted off back into the detector whenever
// it looks at or saves the detector's state.
#pragma once

#include <cstdint>

namespace ev40 {

struct BranchWindow {
  static constexpr uint32_t kNoKey = 0xFFFFFFFFu;
  uint32_t region_base = 1, region_mask = 0;  // base 1, mask 0: no region yet
  uint32_t timing_generation = ~0u;           // the bus's, when the region was set up
  // A branch target with its state (bit 0 set: Thumb; targets are even)
  // where both loop detectors had nothing to do, or kNoKey.
  uint32_t quiet_key = kNoKey;
  // Idle skipping on: the detectors look at a branch to any other key.
  uint8_t idle_on = 1;
  // No idle candidate, or one that has had its time: a Thumb branch to a
  // target in the given-up index (one entry in its bucket, that target)
  // changes nothing.
  uint8_t given_up = 0;
  // The idle candidate (a branch target, either state), or kNoKey.
  uint32_t idle_head = kNoKey;
  // Thumb branches to another target than idle_head that a block may
  // count itself, one off for each, before the candidate's patience is
  // used up (0: each such branch calls the glue).
  uint32_t away = 0;
  // The detector's index of given-up points: entries per bucket, and the
  // point of a bucket that holds one (core/idle_detector.h).
  static constexpr unsigned kRefusedBuckets = 128;
  static unsigned refused_bucket(uint32_t target) { return (target >> 1) % kRefusedBuckets; }
  const uint8_t* refused_count = nullptr;
  const uint32_t* refused_owner = nullptr;
};

}  // namespace ev40
