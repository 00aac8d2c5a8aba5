// What a branch needs to know of the CPU glue (core/cpu_glue.h) to tell
// that the glue has nothing to do for it: the fetch region the glue set up
// last, the bus timing it set it up with, and whether the loop detectors
// would look at the branch. The glue keeps it; translated blocks
// (core/jit) read it to refill the pipeline themselves for such a branch
// instead of calling out.
//
// A block also does the loop detectors' usual steps at a branch itself
// where the glue offers them: the idle detector's (a branch away from the
// candidate counted off `away`; with `given_up` set, a target the
// detector's index of given-up points holds passed over) and the
// counting-loop watch's (in Thumb state it must stand started afresh; in
// ARM state, with `arm_cheap` set, a branch to another head than its own
// moves it there, noted in `counted_*`). The glue folds what blocks did
// back into the detectors whenever it looks at or saves their state, or
// folds the core's clock.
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
  // The counting-loop watch's head (kNoKey: started afresh), as the glue
  // left it or a block moved it.
  uint32_t counted_head = kNoKey;
  // A block moved the watch to counted_head, at counted_cycles on the
  // core's clock (before the branch's own cycles).
  int32_t counted_cycles = 0;
  uint8_t counted_moved = 0;
  // ARM branches may use the offer (memory is only memory: no watchpoint,
  // no patched breakpoint).
  uint8_t arm_cheap = 0;
  // The watch's heads whose code is not a counting loop, by slot
  // (core/counted_loop.h): an ARM branch to its own head passes over one.
  static constexpr unsigned kCountedSlots = 64;
  static unsigned counted_slot(uint32_t head) { return (head >> 2) % kCountedSlots; }
  const uint32_t* counted_refused = nullptr;
  const bool* counted_refused_valid = nullptr;
};

}  // namespace ev40
