// A board without devices for the core's tests: the scheduler, the bus with
// every bank at one timing (the test's choice: the cycles a program takes
// depend on it), the core, and helpers that place and read words without
// going through the core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/bus.h"
#include "core/cpu.h"
#include "core/scheduler.h"

namespace ev40::devtest {

// The bus alone, its banks at their reset timing unless one is given.
struct BusRig {
  Scheduler sched;
  Bus bus{sched};
  BusRig() { bus.set_logger(nullptr); }
  explicit BusRig(BankTiming timing) : BusRig() {
    for (unsigned b = 0; b < 8; ++b) bus.set_bank_timing(b, timing);
  }
  // Words from `addr` on, as a debugger's memory write places them.
  void load(uint32_t addr, const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
      bus.poke(addr, w, 4);
      addr += 4;
    }
  }
  // The word at `addr`, seen from outside the core (a failed read fails
  // the test).
  uint32_t word(uint32_t addr) {
    uint32_t v = 0;
    EXPECT_TRUE(bus.peek(addr, 4, v)) << "no memory at 0x" << std::hex << addr;
    return v;
  }
};

// The bus and a core of the given kind over it.
struct CpuRig : BusRig {
  Cpu cpu;
  explicit CpuRig(BankTiming timing, CpuKind kind = Cpu::default_kind()) : BusRig(timing), cpu(bus, sched, kind) {}
  // Instructions the translated blocks ran, from the core's --stats line
  // (0 on a core that translates nothing).
  unsigned long long translated() const {
    unsigned long long all = 0, in_blocks = 0;
    if (std::sscanf(cpu.stats().c_str(), "jit: %llu instructions counted, of which %llu", &all, &in_blocks) != 2)
      return 0;
    return in_blocks;
  }
};

// An ARM program (it runs wherever it is loaded): eight passes of a fill of 200
// words at 0x0C000100 (each pass writing the same values: given up by the
// idle detector) and a counting delay loop of `delay` passes (`mov_delay`:
// the word of `mov r3, #delay`), then a spin.
inline std::vector<uint32_t> fill_delay_spin_program(uint32_t mov_delay) {
  return {
      0xE3A04000,  // 00 mov r4, #0
      0xE59F1028,  // 04 outer: ldr r1, [pc, #0x28]   (0x0C000100)
      0xE3A020C8,  // 08 mov r2, #200
      0xE4812004,  // 0C fill: str r2, [r1], #4
      0xE2522001,  // 10 subs r2, r2, #1
      0x1AFFFFFC,  // 14 bne fill
      mov_delay,   // 18 mov r3, #delay
      0xE2533001,  // 1C delay: subs r3, r3, #1
      0x1AFFFFFD,  // 20 bne delay
      0xE2844001,  // 24 add r4, r4, #1
      0xE3540008,  // 28 cmp r4, #8
      0x1AFFFFF4,  // 2C bne outer
      0xEAFFFFFE,  // 30 spin: b spin
      0x0C000100,  // 34
  };
}

}  // namespace ev40::devtest
