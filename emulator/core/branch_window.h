// What a branch needs to know of the CPU glue (core/cpu_glue.h) to tell
// that the glue has nothing to do for it: the fetch region the glue set up
// last, the bus timing it set it up with, and whether the loop detectors
// would look at the branch. The glue keeps it; translated blocks
// (core/jit) read it to refill the pipeline themselves for such a branch
// instead of calling out.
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
};

}  // namespace ev40
