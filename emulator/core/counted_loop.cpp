#include "core/counted_loop.h"

#include "core/bus.h"
#include "core/state.h"

#include <utility>

namespace ev40 {

namespace {

// One decoded instruction of a loop body.
struct Insn {
  enum Kind : uint8_t { Mov, Add, Sub, Cmp, Cmn, Ldr, Str } kind;
  bool sets_flags;
  bool imm;  // operand 2 is `value`, else register rm
  uint8_t rd, rn, rm;
  uint32_t value;  // immediate operand, or the signed load/store offset
};

uint32_t ror(uint32_t v, unsigned r) {
  r &= 31;
  return r ? (v >> r) | (v << (32 - r)) : v;
}

bool decode(uint32_t w, Insn& in) {
  if ((w >> 28) != 0xE) return false;  // condition AL only
  in = Insn{};
  unsigned rd = (w >> 12) & 15, rn = (w >> 16) & 15;
  if (((w >> 26) & 3) == 0) {
    // Data processing; a register operand unshifted (bits 11-4 zero), which
    // also keeps out multiplies, halfword transfers and swaps.
    bool imm = (w >> 25) & 1;
    if (!imm && ((w >> 4) & 0xFF) != 0) return false;
    unsigned op = (w >> 21) & 15;
    bool s = (w >> 20) & 1;
    in.imm = imm;
    in.rm = static_cast<uint8_t>(w & 15);
    in.value = imm ? ror(w & 0xFF, 2 * ((w >> 8) & 15)) : 0;
    in.rd = static_cast<uint8_t>(rd);
    in.rn = static_cast<uint8_t>(rn);
    in.sets_flags = s;
    switch (op) {
      case 2:
        in.kind = Insn::Sub;
        break;
      case 4:
        in.kind = Insn::Add;
        break;
      case 10:
      case 11:
        if (!s) return false;  // MRS/MSR
        in.kind = op == 10 ? Insn::Cmp : Insn::Cmn;
        break;
      case 13:
        if (s) return false;  // MOVS sets C from the shifter
        in.kind = Insn::Mov;
        break;
      default:
        return false;
    }
    if (in.kind != Insn::Cmp && in.kind != Insn::Cmn && rd == 15) return false;
    if (in.kind != Insn::Mov && rn == 15) return false;
    if (!imm && in.rm == 15) return false;
    return true;
  }
  if (((w >> 25) & 7) == 2) {
    // LDR/STR word, immediate offset, pre-indexed without write-back.
    bool p = (w >> 24) & 1, u = (w >> 23) & 1, b = (w >> 22) & 1, wb = (w >> 21) & 1, l = (w >> 20) & 1;
    if (!p || b || wb || rn == 15 || rd == 15) return false;
    in.kind = l ? Insn::Ldr : Insn::Str;
    in.rd = static_cast<uint8_t>(rd);
    in.rn = static_cast<uint8_t>(rn);
    uint32_t off = w & 0xFFF;
    in.value = u ? off : 0u - off;
    return true;
  }
  return false;
}

bool is_ram(uint32_t addr) {
  return addr - kSdramBase < kSdramSize || addr - kSramBase < kSramSize;
}

// The inverse of an odd number modulo 2^32 (Newton's iteration).
uint32_t inverse(uint32_t odd) {
  uint32_t x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

}  // namespace

CountedLoop::Result CountedLoop::solve(const Bus& bus, uint32_t head, const LoopState& s) {
  constexpr Result kNo = Result::NotALoop, kOff = Result::OffCourse;
  if (head & 3) return kNo;
  Insn body[kMaxBody];
  unsigned n = 0;
  for (;; ++n) {
    uint32_t w;
    if (n == kMaxBody || !bus.peek(head + 4 * n, 4, w)) return kNo;
    // The end: BNE back to the head.
    if ((w & 0xFF000000u) == 0x1A000000u) {
      uint32_t off = (w & 0x00FFFFFFu) << 2;
      if (off & 0x02000000u) off |= 0xFC000000u;
      if (head + 4 * n + 8 + off != head || n == 0) return kNo;
      break;
    }
    if (!decode(w, body[n])) return kNo;
  }
  head_ = head;
  length_ = n + 1;

  // Registers the loop writes; the others hold their values at the head.
  for (bool& w : written_) w = false;
  for (unsigned i = 0; i < n; ++i) {
    const Insn& in = body[i];
    if (in.kind == Insn::Mov || in.kind == Insn::Add || in.kind == Insn::Sub || in.kind == Insn::Ldr)
      written_[in.rd] = true;
  }
  for (unsigned r = 0; r < 15; ++r) start_[r] = s.r[r];

  // RAM words: addresses from unwritten base registers.
  words_ = 0;
  int word_of[kMaxBody];
  for (unsigned i = 0; i < n; ++i) {
    const Insn& in = body[i];
    word_of[i] = -1;
    if (in.kind != Insn::Ldr && in.kind != Insn::Str) continue;
    if (written_[in.rn]) return kNo;
    // Addresses come from the state but stay the same while the loop runs:
    // one that is not aligned RAM (a device register, say) refuses the loop.
    uint32_t addr = s.r[in.rn] + in.value;
    if (addr & 3) return kNo;
    unsigned k = 0;
    while (k < words_ && word_addr_[k] != addr) ++k;
    if (k == words_) {
      if (words_ == kMaxWords) return kNo;
      uint32_t v;
      if (!is_ram(addr) && addr >= kRomSize) return kNo;
      if (!bus.peek(addr, 4, v)) return kNo;
      word_addr_[words_] = addr;
      start_[15 + words_] = v;
      written_[15 + words_] = false;
      ++words_;
    }
    if (in.kind == Insn::Str) {
      // Stores go to RAM, and never into the loop itself.
      if (!is_ram(addr) || addr + 3 - head < 4 * length_ || addr - head < 4 * length_) return kNo;
      written_[15 + k] = true;
    }
    word_of[i] = static_cast<int>(k);
  }

  // One pass, symbolically: every value in terms of the state at the head.
  Sym val[kVars];
  for (unsigned v = 0; v < 15 + words_; ++v)
    val[v] = written_[v] ? Sym{static_cast<int>(v), 0} : Sym{kConst, start_[v]};
  bool have_flags = false;
  auto operand2 = [&](const Insn& in, Sym& out) {
    out = in.imm ? Sym{kConst, in.value} : val[in.rm];
    return true;
  };
  for (unsigned i = 0; i < n; ++i) {
    const Insn& in = body[i];
    Sym op2{kConst, 0};
    switch (in.kind) {
      case Insn::Mov:
        operand2(in, op2);
        val[in.rd] = op2;
        break;
      case Insn::Add:
      case Insn::Cmn: {
        operand2(in, op2);
        Sym a = val[in.rn];
        // var + constant only: a sum of two changing values has no single step.
        if (a.var != kConst && op2.var != kConst) return kNo;
        if (a.var == kConst) std::swap(a, op2);
        if (in.sets_flags) {
          flag_a_ = a;
          flag_b_ = op2.c;
          flag_op_ = FlagOp::Add;
          have_flags = true;
        }
        if (in.kind == Insn::Add) val[in.rd] = Sym{a.var, a.c + op2.c};
        break;
      }
      case Insn::Sub:
      case Insn::Cmp: {
        operand2(in, op2);
        Sym a = val[in.rn];
        if (op2.var != kConst) return kNo;
        if (in.sets_flags) {
          flag_a_ = a;
          flag_b_ = op2.c;
          flag_op_ = FlagOp::Sub;
          have_flags = true;
        }
        if (in.kind == Insn::Sub) val[in.rd] = Sym{a.var, a.c - op2.c};
        break;
      }
      case Insn::Ldr:
        val[in.rd] = val[15 + word_of[i]];
        break;
      case Insn::Str:
        val[15 + word_of[i]] = val[in.rd];
        break;
    }
  }
  if (!have_flags) return kNo;

  // Steps: a value that follows itself steps by its constant; one that
  // follows another steps as that one does, once it is on course (its value
  // at the head what the relation gives); a constant does not step.
  bool known[kVars] = {};
  for (unsigned v = 0; v < 15 + words_; ++v) {
    if (!written_[v]) {
      step_[v] = 0;
      known[v] = true;
    } else if (val[v].var == static_cast<int>(v)) {
      step_[v] = static_cast<int32_t>(val[v].c);
      known[v] = true;
    } else if (val[v].var == kConst) {
      if (start_[v] != val[v].c) return kOff;
      step_[v] = 0;
      known[v] = true;
    }
  }
  for (unsigned round = 0; round < kVars; ++round) {
    for (unsigned v = 0; v < 15 + words_; ++v) {
      if (known[v] || !known[val[v].var]) continue;
      unsigned w = static_cast<unsigned>(val[v].var);
      if (start_[v] != start_[w] - static_cast<uint32_t>(step_[w]) + val[v].c) return kOff;
      step_[v] = step_[w];
      known[v] = true;
    }
  }
  for (unsigned v = 0; v < 15 + words_; ++v) {
    if (!known[v]) return kNo;
  }

  // The pass on which the compared result is zero ends the loop: pass j
  // (from 1) compares a0 + (j - 1) * d.
  uint32_t a0 = flag_a_.var == kConst ? flag_a_.c : start_[flag_a_.var] + flag_a_.c;
  uint32_t d = flag_a_.var == kConst ? 0 : static_cast<uint32_t>(step_[flag_a_.var]);
  uint32_t target = flag_op_ == FlagOp::Sub ? flag_b_ : 0u - flag_b_;
  uint32_t delta = target - a0;
  if (d == 0) {
    passes_left_ = delta == 0 ? 0 : kEndless;
  } else {
    unsigned tz = static_cast<unsigned>(__builtin_ctz(d));
    if (tz > 0 && (delta & ((1u << tz) - 1)) != 0) {
      passes_left_ = kEndless;
    } else {
      uint32_t x = (delta >> tz) * inverse(d >> tz);
      if (tz > 0) x &= (1u << (32 - tz)) - 1;
      passes_left_ = x;
    }
  }
  return Result::Solved;
}

unsigned CountedLoop::after(uint64_t k, LoopState& s, uint32_t* out_addr, uint32_t* out_value) const {
  auto at = [&](unsigned v, uint64_t passes) {
    return start_[v] + static_cast<uint32_t>(passes * static_cast<uint32_t>(step_[v]));
  };
  for (unsigned r = 0; r < 15; ++r) {
    if (written_[r]) s.r[r] = at(r, k);
  }
  unsigned out = 0;
  for (unsigned i = 0; i < words_; ++i) {
    if (!written_[15 + i]) continue;
    out_addr[out] = word_addr_[i];
    out_value[out] = at(15 + i, k);
    ++out;
  }
  if (k > 0) {
    // The flags of the k-th pass's compare.
    uint32_t a = flag_a_.var == kConst ? flag_a_.c : at(static_cast<unsigned>(flag_a_.var), k - 1) + flag_a_.c;
    uint32_t b = flag_b_;
    uint32_t r;
    bool c, v;
    if (flag_op_ == FlagOp::Sub) {
      r = a - b;
      c = a >= b;
      v = (((a ^ b) & (a ^ r)) >> 31) != 0;
    } else {
      r = a + b;
      c = r < a;
      v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
    }
    uint32_t flags = (r & 0x80000000u) | (r == 0 ? 1u << 30 : 0) | (c ? 1u << 29 : 0) | (v ? 1u << 28 : 0);
    s.cpsr = (s.cpsr & 0x0FFFFFFFu) | flags;
  }
  return out;
}

const CountedLoop* CountedLoopWatch::arrive_again(const Bus& bus, uint32_t head, const uint32_t* regs, uint32_t cpsr,
                                                  uint64_t cycles, uint64_t& pass_cycles) {
  const unsigned slot = (head >> 2) % kRefused;
  LoopState s;
  for (unsigned i = 0; i < 15; ++i) s.r[i] = regs[i];
  s.cpsr = cpsr;
  uint64_t interval = cycles - prev_cycles_;
  // Was the time since the last arrival exactly one pass of the loop as
  // solved then (with the memory of then)?
  bool one_pass = false;
  const CountedLoop& before = loops_[current_];
  if (prev_solved_ && before.passes_left() >= 1) {
    LoopState expect = prev_;
    uint32_t addr[CountedLoop::kMaxWords], value[CountedLoop::kMaxWords];
    unsigned words = before.after(1, expect, addr, value);
    one_pass = expect == s;
    for (unsigned i = 0; one_pass && i < words; ++i) {
      uint32_t v;
      one_pass = bus.peek(addr[i], 4, v) && v == value[i];
    }
  }
  current_ ^= 1;
  CountedLoop& now = loops_[current_];
  CountedLoop::Result r = now.solve(bus, head, s);
  prev_ = s;
  prev_cycles_ = cycles;
  prev_solved_ = r == CountedLoop::Result::Solved;
  if (r == CountedLoop::Result::NotALoop) {
    refused_[slot] = head;
    refused_valid_[slot] = true;
    return nullptr;
  }
  if (!one_pass) {
    passes_seen_ = 0;
    return nullptr;
  }
  if (passes_seen_ > 0 && interval != pass_cycles_) passes_seen_ = 0;
  pass_cycles_ = interval;
  ++passes_seen_;
  if (passes_seen_ < 2 || !prev_solved_) return nullptr;
  pass_cycles = pass_cycles_;
  return &now;
}

void CountedLoopWatch::describe(StateWriter& w) const {
  w.u32(head_);
  for (uint32_t r : prev_.r) w.u32(r);
  w.u32(prev_.cpsr);
  w.u64(prev_cycles_);
  w.u64(pass_cycles_);
  w.u32(passes_seen_);
  w.u32(current_);
  w.boolean(prev_solved_);
  for (unsigned i = 0; i < kRefused; ++i) {
    w.boolean(refused_valid_[i]);
    w.u32(refused_valid_[i] ? refused_[i] : 0);
  }
}

}  // namespace ev40
