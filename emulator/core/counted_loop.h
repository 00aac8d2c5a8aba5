// Closed-form execution of counting loops (software delays).
//
// A counting loop is a short straight-line body of ARM instructions that
// ends in a BNE back to its first instruction, where one value (a register,
// or a word in RAM such as a `volatile` counter) steps by a constant each
// pass and the loop ends when the compared value reaches its limit:
//
//   loop: ldr r3, [sp, #4] ; sub r3, r3, #1 ; str r3, [sp, #4]
//         ldr r3, [sp, #4] ; cmp r3, #0 ; bne loop
//
// Such a loop changes state on every pass, so the idle detector cannot skip
// it; but its state after k passes is known in closed form: every register
// and RAM word it writes moves by k times its per-pass step, the flags are
// those of the k-th compare, and the pass on which it ends follows from the
// compared value's start and step. A pass costs the same cycles every time
// (the same instructions at the same addresses).
//
// Instructions understood (condition AL, no PC operand, others refuse the
// loop): MOV, ADD, SUB (immediate or unshifted register, S bit allowed on
// ADD and SUB), CMP and CMN, and LDR/STR of a word at [Rn, #offset] with a
// base the loop does not write; the last instruction is BNE to the head.
// Stores go to SDRAM or on-chip SRAM only. Thumb code is left alone.
#pragma once

#include <cstdint>

#include "core/branch_window.h"

namespace ev40 {

class Bus;
class StateWriter;

// The state a loop sees at its head: r0-r14 and the CPSR.
struct LoopState {
  uint32_t r[15];
  uint32_t cpsr;
  bool operator==(const LoopState&) const = default;
};

class CountedLoop {
 public:
  static constexpr unsigned kMaxBody = 16;
  static constexpr unsigned kMaxWords = 4;
  static constexpr uint64_t kEndless = ~uint64_t{0};

  enum class Result { Solved, NotALoop, OffCourse };
  // Decodes the loop whose head is `head` (ARM state) and solves it for the
  // state `s` there (memory read through `bus`). NotALoop when the code is
  // not a counting loop of the form above; OffCourse when `s` is not on the
  // loop's regular course (a value derived from the counter that does not
  // yet follow it, or a store the state would send outside RAM).
  Result solve(const Bus& bus, uint32_t head, const LoopState& s);
  bool analyse(const Bus& bus, uint32_t head, const LoopState& s) { return solve(bus, head, s) == Result::Solved; }

  // Passes that leave the loop running (the branch back taken) from the
  // analysed state, or kEndless when the counter never reaches its limit.
  uint64_t passes_left() const { return passes_left_; }

  // The state after `k` passes from the analysed one (k <= passes_left()),
  // and the RAM words it leaves: out_addr[i] holds out_value[i].
  unsigned after(uint64_t k, LoopState& s, uint32_t* out_addr, uint32_t* out_value) const;

  // Instructions in one pass (the body, its branch back included).
  unsigned length() const { return length_; }

  // Whether `addr` holds one of the loop's instructions.
  bool covers(uint32_t addr) const { return addr - head_ < 4 * length_; }

 private:
  enum class FlagOp : uint8_t { Sub, Add };
  // A value in terms of the state at the head: var < 0 a constant c, else
  // value of variable `var` plus c. Variables 0-14 are registers, 15 + i
  // the i-th RAM word.
  struct Sym {
    int var;
    uint32_t c;
  };
  static constexpr int kConst = -1;
  static constexpr unsigned kVars = 15 + kMaxWords;

  uint32_t head_ = 0;
  unsigned length_ = 0;
  uint32_t start_[kVars] = {};  // values at the head
  int32_t step_[kVars] = {};    // per pass (as a 32-bit two's complement step)
  bool written_[kVars] = {};    // changed by the loop
  uint32_t word_addr_[kMaxWords] = {};
  unsigned words_ = 0;
  // The last flag-setting instruction: its first operand (a value of the
  // pass) and its constant second operand.
  Sym flag_a_{kConst, 0};
  uint32_t flag_b_ = 0;
  FlagOp flag_op_ = FlagOp::Sub;
  uint64_t passes_left_ = 0;
};

// Follows the arrivals at a loop head (the target of each branch) and
// tells when passes may be skipped: the last two arrivals were each one
// pass of a counting loop (the state moved as the solved loop says) and
// cost the same cycles. A branch to a new target costs one comparison;
// heads whose code is not a counting loop are remembered, so ordinary
// loops pay little more.
class CountedLoopWatch {
 public:
  // An arrival at `head` with r0-r14 `regs` and `cpsr` at cycle count
  // `cycles`. Returns the loop solved for that state, with the cycles of one
  // pass, or nullptr.
  const CountedLoop* arrive(const Bus& bus, uint32_t head, const uint32_t* regs, uint32_t cpsr, uint64_t cycles,
                            uint64_t& pass_cycles) {
    if (head == head_ && !refuses(head)) return arrive_again(bus, head, regs, cpsr, cycles, pass_cycles);
    // Another branch target: only noted. A loop shows by arriving again.
    arrive_cheaply(head, cycles);
    return nullptr;
  }
  // An arrival that needs no registers: at another head than the last
  // (only noted), or again at one whose code is not a counting loop.
  // arrive_cheaply() does what arrive() does there.
  bool arrives_cheaply(uint32_t head) const { return head != head_ || refuses(head); }
  void arrive_cheaply(uint32_t head, uint64_t cycles) {
    if (head == head_) return;
    head_ = head;
    prev_cycles_ = cycles;
    prev_solved_ = false;
    passes_seen_ = 0;
  }
  // Passes were skipped: the loop stands at `s` at cycle count `cycles`.
  void skipped(const Bus& bus, const LoopState& s, uint64_t cycles) {
    prev_ = s;
    prev_cycles_ = cycles;
    prev_solved_ = loops_[current_].solve(bus, head_, s) == CountedLoop::Result::Solved;
  }
  void reset() {
    head_ = ~0u;
    passes_seen_ = 0;
  }
  // Also forgets the refused heads (new code may stand there).
  void forget() {
    reset();
    for (bool& v : refused_valid_) v = false;
  }
  // An arrival at `head` now would change nothing: it is the head last
  // arrived at and its code is not a counting loop.
  bool passes_over(uint32_t head) const { return head == head_ && refuses(head); }
  // The head last arrived at (~0u: none since the watch started afresh).
  uint32_t head() const { return head_; }
  // The heads refuses() knows, for blocks to read in place.
  const uint32_t* refused_heads() const { return refused_; }
  const bool* refused_valid() const { return refused_valid_; }
  // What decides the next arrivals, as bytes (for tests comparing runs).
  void describe(StateWriter& w) const;

 private:
  static constexpr unsigned kRefused = BranchWindow::kCountedSlots;
  bool refuses(uint32_t head) const {
    const unsigned slot = BranchWindow::counted_slot(head);
    return refused_valid_[slot] && refused_[slot] == head;
  }
  const CountedLoop* arrive_again(const Bus& bus, uint32_t head, const uint32_t* regs, uint32_t cpsr, uint64_t cycles,
                                  uint64_t& pass_cycles);
  uint32_t head_ = ~0u;
  LoopState prev_{};
  uint64_t prev_cycles_ = 0;
  uint64_t pass_cycles_ = 0;
  unsigned passes_seen_ = 0;  // verified single passes in a row
  // The loop solved at the last arrival and at this one.
  CountedLoop loops_[2];
  unsigned current_ = 0;
  bool prev_solved_ = false;
  uint32_t refused_[kRefused] = {};  // heads whose code is not a counting loop, by address
  bool refused_valid_[kRefused] = {};
};

}  // namespace ev40
