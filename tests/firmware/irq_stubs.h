// Tiny ARM routines that firmware tests place in the SDRAM the image leaves
// unused (0x0C000000..0x0C0FFFFF): an idle loop for the foreground and
// interrupt handlers that acknowledge their source, count their calls and
// optionally call a firmware function first. The handlers' I_ISPC writes,
// recorded by the bus with their time, tell when each interrupt was served.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/harness.h"
#include "harness/soc_regs.h"

namespace ev40::test {

inline constexpr uint32_t kIspcAddr = soc::I_ISPC;

// Assembles a handful of ARM instructions with a literal pool after them.
class ArmStub {
 public:
  explicit ArmStub(uint32_t base) : base_(base) {}
  uint32_t base() const { return base_; }
  uint32_t end() const { return base_ + 4 * static_cast<uint32_t>(code_.size() + pool_.size()); }

  void push(uint16_t regs) { code_.push_back(0xE92D0000u | regs); }  // stmfd sp!, {regs}
  void pop(uint16_t regs) { code_.push_back(0xE8BD0000u | regs); }   // ldmfd sp!, {regs}
  void ldr_const(unsigned rd, uint32_t value) {                      // ldr rd, =value
    fixups_.push_back({code_.size(), pool_.size()});
    code_.push_back(0xE59F0000u | (rd << 12));
    pool_.push_back(value);
  }
  void ldr(unsigned rd, unsigned rn) { code_.push_back(0xE5900000u | (rn << 16) | (rd << 12)); }
  void str(unsigned rd, unsigned rn) { code_.push_back(0xE5800000u | (rn << 16) | (rd << 12)); }
  void add1(unsigned rd, unsigned rn) { code_.push_back(0xE2800001u | (rn << 16) | (rd << 12)); }
  void call_r12() {
    code_.push_back(0xE1A0E00Fu);  // mov lr, pc
    code_.push_back(0xE12FFF1Cu);  // bx r12
  }
  void irq_return() { code_.push_back(0xE25EF004u); }  // subs pc, lr, #4
  void loop_here() { code_.push_back(0xEAFFFFFEu); }   // b .

  // The code followed by its pool, to be written from base().
  std::vector<uint32_t> words() const {
    std::vector<uint32_t> w = code_;
    for (auto [at, lit] : fixups_) {
      uint32_t insn_addr = base_ + 4 * static_cast<uint32_t>(at);
      uint32_t lit_addr = base_ + 4 * static_cast<uint32_t>(code_.size() + lit);
      w[at] |= lit_addr - (insn_addr + 8);
    }
    w.insert(w.end(), pool_.begin(), pool_.end());
    return w;
  }

 private:
  uint32_t base_;
  std::vector<uint32_t> code_, pool_;
  std::vector<std::pair<size_t, size_t>> fixups_;
};

// A firmware test with the idle loop and handler stubs at hand.
class StubbedFirmwareTest : public FirmwareTest {
 protected:
  static constexpr uint32_t kIdle = 0x0C000000;
  static constexpr uint32_t kData = 0x0C000800;  // counters and results of the stubs
  static constexpr uint32_t kCodeArea = 0x0C001000;

  void place(const ArmStub& s) {
    auto w = s.words();
    for (size_t i = 0; i < w.size(); ++i) write32(s.base() + 4 * static_cast<uint32_t>(i), w[i]);
  }

  // The foreground spins in `b .` from now on (call() returns to it too).
  void go_idle() {
    ArmStub s(kIdle);
    s.loop_here();
    place(s);
    board().cpu().set_pc(kIdle);
  }

  // An IRQ handler that optionally calls `fn(arg)` (stores r0 at
  // result_addr), then counts itself at count_addr and writes `bit` to
  // I_ISPC. Returns its address.
  uint32_t make_handler(uint32_t bit, uint32_t count_addr, uint32_t fn = 0, uint32_t arg = 0,
                        uint32_t result_addr = 0) {
    ArmStub s(next_code_);
    constexpr uint16_t kSaved = 0x500F;  // r0-r3, r12, lr
    s.push(kSaved);
    if (fn) {
      s.ldr_const(0, arg);
      s.ldr_const(12, fn);
      s.call_r12();
      s.ldr_const(1, result_addr);
      s.str(0, 1);
    }
    s.ldr_const(1, count_addr);
    s.ldr(2, 1);
    s.add1(2, 2);
    s.str(2, 1);
    s.ldr_const(1, kIspcAddr);
    s.ldr_const(2, bit);
    s.str(2, 1);
    s.pop(kSaved);
    s.irq_return();
    place(s);
    write32(count_addr, 0);
    stubs_.push_back({s.base(), s.end()});
    next_code_ = (s.end() + 15) & ~15u;
    return s.base();
  }

  // Times at which one of our handlers wrote `bit` to I_ISPC.
  std::vector<Picos> acks(const std::vector<BusAccess>& log, uint32_t bit) const {
    std::vector<Picos> t;
    for (const BusAccess& a : log) {
      if (!a.write || a.addr != kIspcAddr || a.value != bit) continue;
      for (auto [lo, hi] : stubs_) {
        if (a.pc >= lo && a.pc < hi) t.push_back(a.time);
      }
    }
    return t;
  }

  // Times of the CPU's writes of a register (by address) and their values.
  static std::vector<std::pair<Picos, uint32_t>> writes_of(const std::vector<BusAccess>& log, uint32_t addr) {
    std::vector<std::pair<Picos, uint32_t>> out;
    for (const BusAccess& a : log) {
      if (a.write && a.addr == addr) out.emplace_back(a.time, a.value);
    }
    return out;
  }

 private:
  uint32_t next_code_ = kCodeArea;
  std::vector<std::pair<uint32_t, uint32_t>> stubs_;
};

}  // namespace ev40::test
