// Breakpoints patched into memory while the core runs at full speed.
//
// Each breakpoint address holds an undefined instruction in memory; the core
// traps on it and the CPU glue stops the run there. An ARM breakpoint
// patches its whole word, a Thumb breakpoint only its own halfword, so the
// Thumb instruction beside it in the same word runs as it is. The CPU's data
// accesses go through read()/write() here first, so they see and change the
// original words instead: code that reads or copies itself is not
// disturbed, and a store over a patched word keeps the patch in memory while
// the new word becomes the original.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace ev40 {

class Bus;

// Permanently undefined in ARM state, and its low halfword (the first
// instruction at a word address in Thumb code) undefined in Thumb state: the
// ARM breakpoint patch, and what an instruction fetch from an address
// without memory finds.
inline constexpr uint32_t kUndefinedWord = 0xE7F0DEF0u;
// Undefined in Thumb state: the Thumb breakpoint patch.
inline constexpr uint16_t kUndefinedHalf = 0xDEF0u;

class CodePatches {
 public:
  // Patches every breakpoint of `addrs`: a word address is an ARM
  // instruction; a Thumb instruction is its address with bit 0 set (as ELF
  // symbols of Thumb code give it) or a halfword address. False, with
  // nothing patched, when one cannot be (an address without memory).
  bool apply(Bus& bus, const std::vector<uint32_t>& addrs);
  // Puts the original words back.
  void remove(Bus& bus);
  bool active() const { return !words_.empty(); }
  // Whether the instruction at `addr` (word or halfword address) is patched.
  bool contains(uint32_t addr) const;
  // The original instruction at `addr`, `width` 4 (ARM) or 2 (Thumb) bytes,
  // when its word holds a patch.
  bool original(uint32_t addr, unsigned width, uint32_t& insn) const;
  // What memory holds at `addr` with the patches in (width 4 or 2).
  uint32_t patched(uint32_t addr, unsigned width) const;
  // After a reset inside a run (power cycle, watchdog): memory that lost its
  // patches holds new originals; patch it again.
  void renew(Bus& bus);

  // Data accesses by the CPU (called by the bus while active()). True when
  // the access fell on a patched word and was served from its original.
  bool read(uint32_t addr, unsigned width, uint32_t& value) const;
  bool write(Bus& bus, uint32_t addr, uint32_t value, unsigned width);

 private:
  struct Word {
    uint32_t original;
    uint32_t mask;   // the patched bits: a halfword or all
    uint32_t patch;  // the patch's bits where mask is set
    uint32_t in_memory() const { return (original & ~mask) | (patch & mask); }
  };
  std::map<uint32_t, Word> words_;  // word address -> its patch
  uint32_t lo_ = 0, hi_ = 0;
};

}  // namespace ev40
