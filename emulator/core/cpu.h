// The ARM7TDMI: mGBA's interpreter core glued to our bus, clock and
// interrupt controller.
//
// - Memory callbacks go to the Bus; instruction fetches read the host
//   memory of the region the PC is in (ROM, SDRAM, SRAM) directly, as the
//   core wants, with the bank's wait states.
// - Cycles the core reports advance the virtual clock; the core runs until
//   the next scheduled event, then events run and the IRQ line is checked.
// - IRQ entry: when the controller asserts IRQ and CPSR.I is clear, the core
//   takes the exception; in vectored mode the instruction about to run at
//   0x18 is replaced by a branch to the source's slot (0x20 + 4k).
// - Undefined instructions and SWIs enter their exception vectors.
// - Breakpoints: an address set with add_breakpoint() stops the run before
//   the instruction there executes (the word is patched with an undefined
//   instruction while the board runs; peek() shows the original).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/bus.h"
#include "core/cpu_lines.h"
#include "core/idle_detector.h"
#include "core/scheduler.h"

struct ARMCore;

namespace ev40 {

class CodePatches;
class StateReader;
class StateWriter;

enum class StopReason { None, TimeReached, Requested, Breakpoint, Watchpoint, Trap, Fault };

class Cpu {
 public:
  Cpu(Bus& bus, Scheduler& sched);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  void connect(CpuInterruptLines& lines);

  // Core reset: supervisor mode, IRQ and FIQ disabled, PC = 0.
  void reset();

  // Run until time `t` or a stop. Events due meanwhile run.
  StopReason run_until(Picos t);
  // Execute exactly one instruction (or take one pending interrupt and stop
  // at the first instruction of its vector). Returns None, or what asked
  // for a stop during it (a watchpoint, a trap, a fault in strict mode).
  StopReason step();
  void request_stop(StopReason why);

  // Registers: 0-15 of the current mode, 16 = CPSR, 17 = SPSR.
  uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, uint32_t v);
  uint32_t pc() const;  // address of the next instruction to execute
  void set_pc(uint32_t addr);
  uint32_t cpsr() const;
  void set_cpsr(uint32_t v);  // changes mode and banks registers as MSR does
  // Register of another mode's bank (mode = 0x10..0x1F), for the debugger.
  uint32_t banked_reg(unsigned mode, unsigned n) const;

  // Breakpoints stop before executing the instruction at `addr`. While the
  // board runs they are patched into memory as undefined instructions (data
  // accesses by the CPU still see the original words), so the core runs at
  // full speed; where a word cannot be patched the core goes one
  // instruction at a time and checks the PC instead.
  void add_breakpoint(uint32_t addr);
  void remove_breakpoint(uint32_t addr);
  bool has_breakpoint(uint32_t addr) const;

  // A return trap for the test harness: when the core executes the
  // undefined instruction placed at `addr`, the run stops with
  // StopReason::Trap.
  void set_trap(uint32_t addr) { trap_ = addr; }

  // Tracing. The instruction hook hears of every instruction before it
  // executes (address, word, Thumb state); while it is set the core goes one
  // instruction at a time. The exception hook hears of every exception the
  // core enters, with the address of the instruction it left (IRQ, FIQ) or
  // that raised it (undefined instruction, SWI).
  enum class Exception { Undefined, Swi, Irq, Fiq };
  void set_instruction_hook(std::function<void(uint32_t pc, uint32_t word, bool thumb)> fn) {
    instruction_hook_ = std::move(fn);
  }
  void set_exception_hook(std::function<void(Exception, uint32_t from)> fn) { exception_hook_ = std::move(fn); }

  // Instructions retired since the board was built: every instruction
  // executed (one whose condition fails too), the iterations idle skipping
  // leaves out as if they had run; an interrupt's entry and a halt in IDLE
  // add none. The count is part of a snapshot and is the same with idle
  // skipping on or off, so it names a position in the run exactly.
  uint64_t instructions() const { return instructions_; }
  // Runs as run_until(t) does but stops, at the latest, once the count
  // reaches `n`: after that instruction, with the events due then run (an
  // interrupt that became pending is entered), as any other stop leaves the
  // board. TimeReached when it got to `n` or `t`.
  StopReason run_to(uint64_t n, Picos t);
  static constexpr uint64_t kNoLimit = ~uint64_t{0};
  // Makes the core go one instruction at a time (for tests comparing both
  // ways of running).
  void set_count_instructions(bool on) { count_instructions_ = on; }
  // Cycles run since construction (the clock's CPU share).
  uint64_t cycles() const;

  // Idle skipping (see core/idle_detector.h), on by default.
  void set_idle_skip(bool on) { idle_on_ = on; }
  bool idle_skip() const { return idle_on_; }
  uint64_t skipped_cycles() const { return idle_.skipped_cycles(); }

  // Power modes: the core stops after the current instruction and executes
  // nothing until an interrupt is requested (IRQ or FIQ line, whatever the
  // CPSR masks); then `on_wake` is called and, where the CPSR allows, the
  // interrupt is taken. Time runs on meanwhile.
  void halt_until_interrupt();
  bool halted() const { return halted_; }
  void on_wake(std::function<void()> fn) { wake_ = std::move(fn); }
  uint64_t halted_cycles() const { return halted_cycles_; }

  // Snapshots (between runs): registers of every mode, the pipeline, the
  // cycle counts and the idle detector. Debugger state (breakpoints, traps)
  // is not part of it. load() returns false when the data is unusable.
  void save(StateWriter& w);
  bool load(StateReader& r);
  // After a load, once the memory controller and the cache have their
  // settings: the fetch region and its costs for the PC.
  void reload_fetch_region();

  // Internal (called from the C callbacks).
  void on_process_events();
  void on_cpsr_written();
  void on_undefined(uint32_t opcode);
  void on_swi();
  void set_active_region(uint32_t addr);
  Bus& bus() { return bus_; }

 private:
  void fold();
  void run_loop();
  bool apply_patches();
  void unpatch_pipeline();
  StopReason run_stepping(bool check_first);
  void update_next_event();
  void check_interrupts();
  void enter_fiq();
  void wait_for_interrupt();
  void idle_branch(uint32_t target);

  Bus& bus_;
  Scheduler& sched_;
  CpuInterruptLines* lines_ = nullptr;
  std::unique_ptr<ARMCore> core_;
  StopReason stop_ = StopReason::None;
  Picos limit_ = 0;
  uint32_t trap_ = 0xFFFFFFFF;
  std::set<uint32_t> breakpoints_;
  std::vector<uint32_t> bp_list_;         // the same, sorted, for the per-instruction check
  std::unique_ptr<CodePatches> patches_;  // while running
  bool bp_hit_ = false;
  bool resume_bp_ = false;  // the last run stopped at the breakpoint at resume_addr_
  uint32_t resume_addr_ = 0;
  uint32_t bp_addr_ = 0;
  int32_t bp_cycles_ = 0;
  uint64_t bp_instructions_ = 0;
  bool count_instructions_ = false;
  uint64_t instructions_ = 0;
  uint64_t insn_limit_ = kNoLimit;
  uint64_t folded_cycles_ = 0;
  // Current region of instruction fetch, to skip the look-up on branches
  // that stay inside it.
  uint32_t region_base_ = 1, region_mask_ = 0;
  uint32_t fetch_n_ = 0, fetch_s_ = 0;      // ARM fetches
  uint32_t fetch_n16_ = 0, fetch_s16_ = 0;  // Thumb fetches
  uint32_t timing_generation_ = ~0u;
  std::function<void(uint32_t, uint32_t, bool)> instruction_hook_;
  std::function<void(Exception, uint32_t)> exception_hook_;
  bool idle_on_ = true;
  bool in_run_loop_ = false;
  IdleDetector idle_;
  bool unmapped_fetch_logged_ = false;  // said once per board
  bool halted_ = false;
  std::function<void()> wake_;
  uint64_t halted_cycles_ = 0;
};

}  // namespace ev40
