/*
 * Plants a trap word in SRAM, points the link register at it and runs the board until the core
 * gets there, faults, hits a breakpoint or runs out of emulated time, then restores the word
 * before building the outcome.
 */
#include "board/firmware_call.h"

#include <cstdio>

#include "board/board.h"
#include "core/code_patches.h"

namespace ev40 {

namespace {
constexpr uint32_t kTrapAddr = kSramBase + kSramSize - 16;
constexpr uint32_t kUndefined = kUndefinedWord;

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}
}  // namespace

CallOutcome call_function(Board& board, uint32_t addr, std::span<const uint32_t> args, Picos limit) {
  CallOutcome out;
  if (args.size() > 4) {
    out.error = "a call takes at most four arguments";
    return out;
  }
  Cpu& cpu = board.cpu();
  uint32_t saved_word = 0;
  board.bus().peek(kTrapAddr, 4, saved_word);
  board.bus().poke(kTrapAddr, kUndefined, 4);
  cpu.set_trap(kTrapAddr);
  // Only the PC is saved; the argument registers and r14 are not put back.
  const uint32_t saved_pc = cpu.pc();
  for (size_t i = 0; i < args.size(); ++i) cpu.set_reg(static_cast<unsigned>(i), args[i]);
  cpu.set_reg(14, kTrapAddr);
  cpu.set_pc(addr);
  const Picos end = board.scheduler().now() + limit;
  StopReason why = StopReason::None;
  // A requested stop does not end the call: the loop runs on until `end`. A limit of 0 skips it
  // and counts as no return.
  while (board.scheduler().now() < end) {
    why = board.run_until(end);
    if (why == StopReason::Trap || why == StopReason::Breakpoint || why == StopReason::Fault) break;
  }
  cpu.set_trap(0xFFFFFFFF);
  board.bus().poke(kTrapAddr, saved_word, 4);
  if (why == StopReason::Trap) {
    out.r0 = cpu.reg(0);
    // After a failure the PC stays where the core stopped, as the error text reports.
    cpu.set_pc(saved_pc);
    return out;
  }
  char t[32];
  std::snprintf(t, sizeof t, "%g", to_seconds(limit));
  out.error =
      why == StopReason::Fault ? "the call stopped on an access to an unimplemented address (pc " + hex(cpu.pc()) + ")"
      : why == StopReason::Breakpoint
          ? "the call stopped at a breakpoint (pc " + hex(cpu.pc()) + ")"
          : std::string("the call did not return within ") + t + " s of emulated time (pc " + hex(cpu.pc()) + ")";
  return out;
}

}  // namespace ev40
