// Breakpoints patched into memory while the core runs at full speed.
//
// Each breakpoint address holds kUndefinedWord in memory; the core traps on
// it and the CPU glue stops the run there. The CPU's data accesses go
// through read()/write() here first, so they see and change the original
// word instead: code that reads or copies itself is not disturbed, and a
// store over a patched word keeps the patch in memory while the new word
// becomes the original.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace ev40 {

class Bus;

// Permanently undefined in ARM state, and its low halfword (the first
// instruction at a word address in Thumb code) undefined in Thumb state: the
// breakpoint patch, and what an instruction fetch from an address without
// memory finds.
inline constexpr uint32_t kUndefinedWord = 0xE7F0DEF0u;

class CodePatches {
 public:
  // Patches every address of `addrs`. False, with nothing patched, when one
  // cannot be (Thumb halfword addresses, addresses without memory).
  bool apply(Bus& bus, const std::vector<uint32_t>& addrs);
  // Puts the original words back.
  void remove(Bus& bus);
  bool active() const { return !originals_.empty(); }
  bool contains(uint32_t addr) const { return originals_.count(addr) != 0; }
  // The original word of a patched address.
  bool original(uint32_t addr, uint32_t& word) const {
    auto it = originals_.find(addr);
    if (it == originals_.end()) return false;
    word = it->second;
    return true;
  }
  // After a reset inside a run (power cycle, watchdog): memory that lost its
  // patches holds new originals; patch it again.
  void renew(Bus& bus);

  // Data accesses by the CPU (called by the bus while active()). True when
  // the access fell on a patched word and was served from its original.
  bool read(uint32_t addr, unsigned width, uint32_t& value) const;
  bool write(Bus& bus, uint32_t addr, uint32_t value, unsigned width);

 private:
  std::map<uint32_t, uint32_t> originals_;  // patched address -> original word
  uint32_t lo_ = 0, hi_ = 0;
};

}  // namespace ev40
