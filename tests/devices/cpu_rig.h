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

}  // namespace ev40::devtest
