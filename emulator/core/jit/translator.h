// The dynamic translator: straight-line ARM or Thumb code, up to a branch,
// a write of the PC or the end of a 1 KB page, becomes one x86-64 function
// (a block). A block is call-threaded: per instruction it sets the pipeline
// the interpreter would have (r15 two instructions ahead, both prefetched
// words), checks the condition, calls the interpreter's own handler for the
// instruction and adds the cycles the handler charged. So every cycle, bus
// access, wait state and flag is the interpreter's by construction.
//
// Exactness at the edges:
// - Before each instruction the block checks, as the interpreter's loop
//   does, that the clock has not reached the next event; if it has, the
//   block returns with the state of "about to execute" that instruction.
//   An access that brings an event forward, a CPSR write that unmasks a
//   pending interrupt or a stop request is therefore seen at the same
//   instruction boundary as in the interpreter.
// - After an instruction whose handler may have written the PC (a branch,
//   a load into the PC, an exception) the block returns when the PC is not
//   the next instruction's.
// - Blocks are entered only when the pipeline holds the words the block
//   was translated from (a vectored IRQ's branch, a breakpoint's patch or a
//   stale word from self-modifying code run in the interpreter).
// - Writes into a page holding translated code (the CPU, a debugger poke,
//   a loader) drop the blocks whose words lie within 16 bytes of the write
//   (the bus flags pages, the translator keeps which 16-byte lines of a
//   page its blocks read); a block that wrote into translated code returns
//   after that instruction.
//
// The instruction count (what reverse execution counts by) goes up by one
// per instruction a block runs, and a block stops before the instruction
// that would pass the run's limit, as the interpreter's loop does.
//
// Core: the interpreter's class (ArmInterp<Host>) with, as members,
// `uint8_t jit_exit` (set on an invalidation), `uint64_t jit_insns`
// (instructions run in blocks), `uint64_t* jit_count` (the count) and
// `uint64_t jit_limit` (its limit). Its ArmState must sit at offset 0.
#pragma once

#include <xbyak/xbyak.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/arm_state.h"
#include "core/bus.h"

namespace ev40::jit {

struct Stats {
  uint64_t blocks = 0;           // translated
  uint64_t instructions = 0;     // translated (static count)
  uint64_t invalidated = 0;      // blocks dropped by writes into their pages
  uint64_t flushes = 0;          // code buffer emptied (full, reset, snapshot load)
  uint64_t entries = 0;          // block runs
  double translate_seconds = 0;  // host time spent translating (for --stats only)
};

template <class Core>
class Translator {
 public:
  using Fn = void (*)(Core*);

  static constexpr unsigned kMaxInstructions = 64;
  static constexpr size_t kCodeSize = 32u << 20;
  // Room one block may need at most: an instruction with its exits takes
  // less than 256 bytes (a conditional inline data-processing instruction
  // or a chained branch about 220).
  static constexpr size_t kBlockRoom = kMaxInstructions * 512 + 1024;

  Translator(Core* core, Bus& bus) : core_(core), bus_(bus), code_(kCodeSize, Xbyak::DontSetProtectRWE, &allocator_) {
    auto base = reinterpret_cast<const char*>(core);
    ok_ = reinterpret_cast<const char*>(static_cast<ArmState*>(core)) == base;
    exit_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_exit) - base);
    insns_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_insns) - base);
    count_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_count) - base);
    limit_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_limit) - base);
    blocks_by_page_.resize(Bus::kPages);
    lines_.resize(Bus::kPages);
    heat_.resize(Bus::kPages);
    bus_.set_code_listener([this](uint32_t page, uint32_t off, uint32_t len) { written(page, off, len); });
  }
  ~Translator() { bus_.set_code_listener(nullptr); }
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  bool usable() const { return ok_; }
  // Blocks that end in a branch to a fixed address go on into the block
  // there without returning (not while every block is checked).
  void set_chaining(bool on) { chain_ = on; }
  // The host memory the block block_for_state() last returned was
  // translated from (its instructions and the two words prefetched after
  // them), for the check.
  uint8_t* last_block_bytes(size_t& n) const {
    n = last_ ? last_->bytes : 0;
    return last_ ? last_->host : nullptr;
  }
  const Stats& stats() const { return stats_; }

  // The block to run for the core's state, translated now if need be, or
  // nullptr (the interpreter runs the next instruction).
  Fn block_for_state() {
    const bool thumb = core_->thumb;
    const uint32_t width = thumb ? 2 : 4;
    const uint32_t pc = static_cast<uint32_t>(core_->gprs[arm::kPc]) - width;
    const uint32_t key = pc | (thumb ? 1u : 0u);
    Block*& slot = fast_[(key >> 1) & (kFast - 1)];
    Block* b = slot;
    if (!b || b->key != key || !b->valid) {
      auto it = map_.find(key);
      if (it != map_.end()) {
        b = it->second;
      } else {
        // Code runs in the interpreter until it has started a block a few
        // times: code run once (start-up, a wild jump through memory) is
        // not worth translating.
        const long page = page_of(host(pc));
        if (page < 0) return nullptr;  // no memory there
        auto& counts = heat_[static_cast<size_t>(page)];
        if (!counts) counts = std::make_unique<std::array<uint8_t, Bus::kPageSize / 2>>();
        uint8_t& heat = (*counts)[(pc & (Bus::kPageSize - 1)) >> 1];
        if (heat < kHotAfter) {
          ++heat;
          return nullptr;
        }
        b = translate(pc, thumb);
        if (!b) return nullptr;
      }
      slot = b;
    }
    if (core_->prefetch[0] != b->w0 || core_->prefetch[1] != b->w1) return nullptr;
    ++stats_.entries;
    last_ = b;
    return b->fn;
  }

  // Everything translated goes (a reset, a snapshot load: memory may have
  // been replaced behind the bus).
  void flush() {
    last_ = nullptr;
    map_.clear();
    links_.clear();
    link_slots_.clear();
    fast_.fill(nullptr);
    for (auto& h : heat_) h.reset();
    blocks_.clear();
    for (auto& list : blocks_by_page_) list.clear();
    std::fill(lines_.begin(), lines_.end(), uint64_t{0});
    auto& pages = bus_.code_pages();
    std::fill(pages.begin(), pages.end(), uint8_t{0});
    code_.reset();
    Xbyak::CodeArray::protect(code_.getCode(), kCodeSize, Xbyak::CodeArray::PROTECT_RE);
    ++stats_.flushes;
  }

 private:
  struct Block {
    Fn fn = nullptr;
    const uint8_t* chained = nullptr;  // the entry from a chained block (its frame set up)
    uint32_t key = 0;
    uint32_t w0 = 0, w1 = 0;
    uint8_t* host = nullptr;  // the memory it was translated from, `bytes` long (within its region)
    uint32_t bytes = 0;
    bool valid = true;
  };
  static constexpr size_t kFast = 4096;
  static constexpr uint8_t kHotAfter = 32;
  // A block's bytes within one page: [lo, hi).
  struct Span {
    Block* block;
    uint16_t lo, hi;
  };
  static uint64_t line_mask(uint32_t lo, uint32_t hi) {  // the 16-byte lines of [lo, hi), hi > lo
    const unsigned a = lo >> 4, b = (hi - 1) >> 4;
    const uint64_t upto_b = b >= 63 ? ~uint64_t{0} : (uint64_t{2} << b) - 1;
    return upto_b & ~((uint64_t{1} << a) - 1);
  }

  // The page number (Bus::kPages numbering) of host memory at `p`, or -1.
  long page_of(const uint8_t* p) const {
    auto in = [p](const auto& m, const uint8_t*& base) {
      base = reinterpret_cast<const uint8_t*>(m.data());
      return p >= base && p < base + m.size() * 4;
    };
    const uint8_t* base;
    if (in(bus_.rom(), base)) return static_cast<long>((p - base) >> Bus::kPageShift);
    if (in(bus_.sdram(), base)) return static_cast<long>(Bus::kSdramPage0 + ((p - base) >> Bus::kPageShift));
    if (in(bus_.sram(), base)) return static_cast<long>(Bus::kSramPage0 + ((p - base) >> Bus::kPageShift));
    return -1;
  }

  const uint8_t* host(uint32_t addr) const {
    return reinterpret_cast<const uint8_t*>(core_->memory.activeRegion) + (addr & core_->memory.activeMask);
  }
  uint32_t word_at(uint32_t addr, bool thumb) const {
    if (thumb) {
      uint16_t v;
      std::memcpy(&v, host(addr), 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, host(addr), 4);
    return v;
  }

  // `len` bytes at `off` of `page` were written (the bus calls this only
  // for pages with translated code).
  void written(uint32_t page, uint32_t off, uint32_t len) {
    if (page >= lines_.size() || !(lines_[page] & line_mask(off, off + len))) return;
    auto& list = blocks_by_page_[page];
    uint64_t still = 0;
    size_t keep = 0;
    for (const Span& s : list) {
      Block* b = s.block;
      if (b->valid && off < s.hi && off + len > s.lo) {
        b->valid = false;
        ++stats_.invalidated;
        auto it = map_.find(b->key);
        if (it != map_.end() && it->second == b) map_.erase(it);
      }
      if (!b->valid) continue;
      still |= line_mask(s.lo, s.hi);
      list[keep++] = s;
    }
    list.resize(keep);
    lines_[page] = still;
    if (keep == 0) bus_.code_pages()[page] = 0;
    core_->jit_exit = 1;
  }

  // Whether translation stops after this instruction: it branches or may
  // write the PC, changes state or mode, or raises an exception. (A PC
  // write not caught here still leaves the block: the check after each
  // instruction sees it.)
  static bool ends_block_arm(uint32_t op) {
    const unsigned cls = (op >> 25) & 7;
    if ((op >> 28) == 0xF) return false;                                            // never executes
    if (cls == 5 || cls == 6 || cls == 7) return true;                              // B/BL, coprocessor, SWI
    if ((op & 0x0FFFFFF0u) == 0x012FFF10u) return true;                             // BX
    if ((op & 0x0DB0F000u) == 0x0120F000u) return true;                             // MSR
    if (cls == 4) return (op & (1u << 20)) && ((op & 0x8000u) || !(op & 0xFFFFu));  // LDM with the PC
    if (cls == 3 && (op & 0x10)) return true;                                       // undefined
    if (((op >> 12) & 0xF) == arm::kPc) return true;                                // a destination that is the PC
    // A load or store that writes its base back into the PC.
    const bool transfer = cls == 2 || cls == 3 || (cls == 0 && (op & 0x90) == 0x90);
    if (transfer && ((op >> 16) & 0xF) == arm::kPc && (!(op & (1u << 24)) || (op & (1u << 21)))) return true;
    return false;
  }
  static bool ends_block_thumb(uint32_t op) {
    const unsigned top = op >> 8;
    if (top >= 0xD0 && top <= 0xE7) return true;  // conditional branch, SWI, B
    if (top >= 0xF8) return true;                 // BL, second half
    if (top == 0xE8 || top == 0xE9 || top == 0xEA || top == 0xEB || top == 0xEC || top == 0xED || top == 0xEE ||
        top == 0xEF)
      return true;                                                         // undefined space
    if (top == 0x47) return true;                                          // BX
    if ((top == 0x44 || top == 0x46) && (op & 0x87) == 0x87) return true;  // ADD/MOV PC
    if (top == 0xBD || top == 0xBE) return true;                           // POP with the PC, BKPT
    if ((top & 0xF8) == 0xC8 && !(op & 0xFF)) return true;                 // LDMIA with an empty list
    return false;
  }
  // Instructions whose handler cannot touch memory (no invalidation
  // possible): data processing and multiplies, ARM state; Thumb shifts,
  // adds, moves and ALU operations.
  static bool no_memory_arm(uint32_t op) {
    const unsigned cls = (op >> 25) & 7;
    if (cls == 1) return true;
    if (cls == 0)
      return (op & 0x90) != 0x90 || (op & 0x0FC000F0u) == 0x00000090u ||
             (op & 0x0F8000F0u) == 0x00800090u;  // not a transfer (multiplies are fine)
    return false;
  }
  static bool no_memory_thumb(uint32_t op) { return (op >> 13) == 0 || (op >> 13) == 1 || (op >> 10) == 0x10; }

  // Offsets into the core's state.
  static constexpr int kGprs = static_cast<int>(offsetof(ArmState, gprs));
  static constexpr int kPcOff = kGprs + 4 * static_cast<int>(arm::kPc);
  static constexpr int kPf0 = static_cast<int>(offsetof(ArmState, prefetch));
  static constexpr int kPf1 = kPf0 + 4;
  static constexpr int kCyc = static_cast<int>(offsetof(ArmState, cycles));
  static constexpr int kNext = static_cast<int>(offsetof(ArmState, nextEvent));
  static constexpr int kCpsr = static_cast<int>(offsetof(ArmState, cpsr));
  static constexpr int kShOp = static_cast<int>(offsetof(ArmState, shifterOperand));
  static constexpr int kShCarry = static_cast<int>(offsetof(ArmState, shifterCarryOut));
  static constexpr int kSeq32 = static_cast<int>(offsetof(ArmState, memory) + offsetof(ArmFetch, activeSeqCycles32));
  static constexpr int kSeq16 = static_cast<int>(offsetof(ArmState, memory) + offsetof(ArmFetch, activeSeqCycles16));

  static Xbyak::Address reg_at(unsigned r) {
    return Xbyak::util::dword[Xbyak::util::rbx + kGprs + 4 * static_cast<int>(r)];
  }

  // Data processing the block computes itself: every operation with an
  // immediate or a register shifted by an immediate (not RRX), a
  // destination other than the PC, and the flag-setting rows with S set
  // (the forms without S there are PSR transfers or decode oddly; those and
  // everything else go to the interpreter's handler).
  static bool inline_dp(uint32_t op) {
    if ((op >> 26) & 3) return false;
    const bool imm = op & (1u << 25);
    const unsigned opc = (op >> 21) & 0xF;
    const bool s = op & (1u << 20);
    if (opc >= 8 && opc <= 11 && !s) return false;
    if (((op >> 12) & 0xF) == arm::kPc) return false;
    if (!imm) {
      if (op & 0x10) return false;  // a shift by a register (or the extension space)
      const unsigned type = (op >> 5) & 3, amount = (op >> 7) & 0x1F;
      if (type == 3 && amount == 0) return false;  // RRX
    }
    return true;
  }

  // Single loads and stores of a word or byte with an immediate offset
  // (not the user-mode forms), a destination other than the PC, and no
  // write-back into the PC: the block computes the address and calls the
  // interpreter's access functions directly.
  static bool inline_transfer(uint32_t op) {
    if (((op >> 25) & 7) != 2) return false;
    const bool p = op & (1u << 24), w = op & (1u << 21);
    if (!p && w) return false;  // LDRT/STRT
    const unsigned rn = (op >> 16) & 0xF, rd = (op >> 12) & 0xF;
    if (rd == arm::kPc) return false;
    if (rn == arm::kPc && (!p || w)) return false;
    return true;
  }
  static bool inline_branch(uint32_t op) { return ((op >> 25) & 7) == 5; }

  // The base and the moved base of a transfer: eax = address, ecx = moved.
  void emit_address(uint32_t op, uint32_t addr) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const bool p = op & (1u << 24), u = op & (1u << 23);
    const unsigned rn = (op >> 16) & 0xF;
    const uint32_t offset = op & 0xFFF;
    if (rn == arm::kPc) {
      const uint32_t base = addr + 8;
      const uint32_t moved = u ? base + offset : base - offset;
      g.mov(eax, p ? moved : base);
      g.mov(ecx, moved);
      return;
    }
    g.mov(eax, reg_at(rn));
    g.mov(ecx, eax);
    if (offset) {
      if (u)
        g.add(ecx, offset);
      else
        g.sub(ecx, offset);
    }
    if (p) g.mov(eax, ecx);
  }

  // An inline load or store at `addr`; `exit` is where the block leaves
  // when the access dropped translated code.
  void emit_transfer(uint32_t op, uint32_t addr, int seq, Xbyak::Label& exit) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const bool p = op & (1u << 24), b = op & (1u << 22), w = op & (1u << 21), l = op & (1u << 20);
    const bool writeback = !p || w;
    const unsigned rn = (op >> 16) & 0xF, rd = (op >> 12) & 0xF;
    const int kN32 = static_cast<int>(offsetof(ArmState, memory) + offsetof(ArmFetch, activeNonseqCycles32));
    g.mov(dword[rbx + kPcOff], addr + 8);  // the bus asks for the PC of a device access
    g.mov(edx, dword[rbx + seq]);
    g.inc(edx);
    g.mov(dword[rsp], edx);
    emit_address(op, addr);
    g.mov(rdi, rbx);
    g.mov(esi, eax);
    if (l) {
      if (writeback) g.mov(reg_at(rn), ecx);  // before the load, as the interpreter does
      g.mov(rdx, rsp);
      g.mov(rax, reinterpret_cast<uintptr_t>(b ? &Core::jit_load8 : &Core::jit_load32));
      g.call(rax);
      g.mov(reg_at(rd), eax);
    } else {
      g.mov(edx, reg_at(rd));
      g.mov(rcx, rsp);
      g.mov(rax, reinterpret_cast<uintptr_t>(b ? &Core::jit_store8 : &Core::jit_store32));
      g.call(rax);
      if (writeback) {  // after the store
        emit_address(op, addr);
        g.mov(reg_at(rn), ecx);
      }
    }
    g.mov(eax, dword[rsp]);
    g.add(eax, dword[rbx + kN32]);
    g.sub(eax, dword[rbx + seq]);
    g.add(dword[rbx + kCyc], eax);
    g.cmp(byte[rbx + exit_off_], 0);
    g.jne(exit, Xbyak::CodeGenerator::T_NEAR);
  }

  // Emits an inline data-processing instruction at `addr` (ARM state).
  void emit_dp(uint32_t op, uint32_t addr) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const bool imm = op & (1u << 25);
    const unsigned opc = (op >> 21) & 0xF;
    const bool s = (op & (1u << 20)) != 0;
    const unsigned rd = (op >> 12) & 0xF, rn = (op >> 16) & 0xF;
    const uint32_t pc_value = addr + 8;
    auto c_in_to_ecx = [&] {
      g.mov(ecx, dword[rbx + kCpsr]);
      g.shr(ecx, 29);
      g.and_(ecx, 1);
    };
    // Operand 2 in edx, the shifter's carry in ecx.
    if (imm) {
      const unsigned rotate = (op >> 7) & 0x1E;
      const uint32_t v = op & 0xFF;
      const uint32_t so = rotate ? (v >> rotate) | (v << (32 - rotate)) : v;
      g.mov(edx, so);
      if (rotate)
        g.mov(ecx, so >> 31);
      else
        c_in_to_ecx();
    } else {
      const unsigned rm = op & 0xF, type = (op >> 5) & 3, amount = (op >> 7) & 0x1F;
      if (rm == arm::kPc)
        g.mov(edx, pc_value);
      else
        g.mov(edx, reg_at(rm));
      switch (type) {
        case 0:
          if (amount == 0) {
            c_in_to_ecx();
          } else {
            g.mov(ecx, edx);
            g.shr(ecx, 32 - amount);
            g.and_(ecx, 1);
            g.shl(edx, amount);
          }
          break;
        case 1:
          g.mov(ecx, edx);
          if (amount == 0) {
            g.shr(ecx, 31);
            g.xor_(edx, edx);
          } else {
            if (amount > 1) g.shr(ecx, amount - 1);
            g.and_(ecx, 1);
            g.shr(edx, amount);
          }
          break;
        case 2:
          g.mov(ecx, edx);
          if (amount == 0) {
            g.shr(ecx, 31);
            g.sar(edx, 31);
          } else {
            if (amount > 1) g.shr(ecx, amount - 1);
            g.and_(ecx, 1);
            g.sar(edx, amount);
          }
          break;
        default:
          g.mov(ecx, edx);
          if (amount > 1) g.shr(ecx, amount - 1);
          g.and_(ecx, 1);
          g.ror(edx, amount);
          break;
      }
    }
    g.mov(dword[rbx + kShOp], edx);
    g.mov(dword[rbx + kShCarry], ecx);
    if (rn == arm::kPc)
      g.mov(eax, pc_value);
    else
      g.mov(eax, reg_at(rn));
    bool arith = true, borrow = false;  // flags from the x86 operation; C = !CF
    switch (opc) {
      case 0x0:
      case 0x8:
        g.and_(eax, edx);
        arith = false;
        break;
      case 0x1:
      case 0x9:
        g.xor_(eax, edx);
        arith = false;
        break;
      case 0x2:
      case 0xA:
        g.sub(eax, edx);
        borrow = true;
        break;
      case 0x3:
        g.sub(edx, eax);
        g.mov(eax, edx);
        borrow = true;
        break;
      case 0x4:
      case 0xB:
        g.add(eax, edx);
        break;
      case 0x5:
        g.bt(dword[rbx + kCpsr], 29);
        g.adc(eax, edx);
        break;
      case 0x6:
        g.bt(dword[rbx + kCpsr], 29);
        g.cmc();
        g.sbb(eax, edx);
        borrow = true;
        break;
      case 0x7:
        g.bt(dword[rbx + kCpsr], 29);
        g.cmc();
        g.sbb(edx, eax);
        g.mov(eax, edx);
        borrow = true;
        break;
      case 0xC:
        g.or_(eax, edx);
        arith = false;
        break;
      case 0xD:
        g.mov(eax, edx);
        if (s) g.test(eax, eax);
        arith = false;
        break;
      case 0xE:
        g.not_(edx);
        g.and_(eax, edx);
        arith = false;
        break;
      default:
        g.mov(eax, edx);
        g.not_(eax);
        if (s) g.test(eax, eax);
        arith = false;
        break;
    }
    if (s) {
      g.sets(r8b);
      g.setz(r9b);
      if (arith) {
        if (borrow)
          g.setnc(r10b);
        else
          g.setc(r10b);
        g.seto(r11b);
      }
      g.mov(esi, dword[rbx + kCpsr]);
      g.and_(esi, arith ? 0x0FFFFFFF : 0x1FFFFFFF);
      g.movzx(r8d, r8b);
      g.shl(r8d, 31);
      g.or_(esi, r8d);
      g.movzx(r9d, r9b);
      g.shl(r9d, 30);
      g.or_(esi, r9d);
      if (arith) {
        g.movzx(r10d, r10b);
        g.shl(r10d, 29);
        g.or_(esi, r10d);
        g.movzx(r11d, r11b);
        g.shl(r11d, 28);
        g.or_(esi, r11d);
      } else {
        g.shl(ecx, 29);
        g.or_(esi, ecx);
      }
      g.mov(dword[rbx + kCpsr], esi);
    }
    if (opc < 8 || opc > 11) g.mov(reg_at(rd), eax);
  }

  Block* last_ = nullptr;

  Block* translate(uint32_t pc, bool thumb) {
    if (!ok_) return nullptr;
    const long page0 = page_of(host(pc));
    if (page0 < 0) return nullptr;  // no memory there
    if (kCodeSize - code_.getSize() < kBlockRoom) flush();
    auto t0 = std::chrono::steady_clock::now();
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t w = thumb ? 2 : 4;
    const int kSeq = thumb ? kSeq16 : kSeq32;

    // Only the pages this block goes into are writable while it is written.
    const auto* room = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(code_.getCurr()) &
                                                        ~uintptr_t{Xbyak::inner::ALIGN_PAGE_SIZE - 1});
    const size_t room_size = static_cast<size_t>(code_.getCurr() - room) + kBlockRoom;
    Xbyak::CodeArray::protect(room, room_size, Xbyak::CodeArray::PROTECT_RW);
    auto* fn = code_.getCurr<Fn>();
    // rbx: the core; r13: the instruction count (one more after each
    // instruction, as the interpreter's loop counts: whatever a handler or
    // the glue reads during an instruction excludes it); r12: its limit.
    // A chained block comes in after this, with the same frame.
    g.push(rbx);
    g.push(r12);
    g.push(r13);
    g.sub(rsp, 16);  // [rsp]: the handlers' cycle count
    g.mov(rbx, rdi);
    g.mov(r13, qword[rbx + count_off_]);
    g.mov(r12, qword[rbx + limit_off_]);
    const uint8_t* chained = code_.getCurr();

    // The instructions, up to the first that ends the block.
    unsigned n = 0;
    uint32_t addr = pc;
    std::vector<uint32_t> words;
    for (;;) {
      uint32_t op = word_at(addr, thumb);
      words.push_back(op);
      ++n;
      const uint32_t next = addr + w;
      if (thumb ? ends_block_thumb(op) : ends_block_arm(op)) break;
      if (n >= kMaxInstructions || (next >> Bus::kPageShift) != (pc >> Bus::kPageShift)) break;
      addr = next;
    }
    // Exits with k instructions done: `before[k]` sets the pipeline for
    // instruction k (inline instructions leave it unset), `after[k]`
    // counts instruction k-1 (left from within it, after its handler) and
    // leaves the pipeline as that handler made it; both go to `out[k]`.
    // `stored[k]` counts instruction k-1 and goes to before[k] (an inline
    // store that dropped translated code).
    std::vector<Xbyak::Label> before(n + 1), after(n + 1), out(n + 1), stored(n + 1);
    std::vector<bool> before_used(n + 1, false), stored_used(n + 1, false);
    bool last_inline = false;
    addr = pc;
    for (unsigned i = 0; i < n; ++i, addr += w) {
      const uint32_t op = words[i];
      if (i > 0) {
        g.mov(eax, dword[rbx + kCyc]);
        g.cmp(eax, dword[rbx + kNext]);
        g.jge(before[i], Xbyak::CodeGenerator::T_NEAR);
        g.cmp(qword[r13], r12);
        g.jae(before[i], Xbyak::CodeGenerator::T_NEAR);
        before_used[i] = true;
      }
      const bool inlined = !thumb && inline_dp(op);
      const bool transfer = !thumb && !inlined && inline_transfer(op);
      const bool branch = !thumb && inline_branch(op);
      if (!inlined && !transfer) {
        g.mov(dword[rbx + kPcOff], addr + 2 * w);
        g.mov(dword[rbx + kPf0], word_at(addr + w, thumb));
        g.mov(dword[rbx + kPf1], word_at(addr + 2 * w, thumb));
      }
      Xbyak::Label skip, done;
      const unsigned cond = op >> 28;
      const bool conditional = !thumb && cond != 0xE;
      if (conditional) {
        g.mov(eax, dword[rbx + kCpsr]);
        g.shr(eax, 28);
        g.mov(ecx, static_cast<uint32_t>(Core::condition_table(cond)));
        g.bt(ecx, eax);
        g.jnc(skip, Xbyak::CodeGenerator::T_NEAR);
      }
      if (inlined) {
        emit_dp(op, addr);
        g.mov(eax, dword[rbx + kSeq]);
        g.inc(eax);
        g.add(dword[rbx + kCyc], eax);
      } else if (transfer) {
        emit_transfer(op, addr, kSeq, stored[i + 1]);
        before_used[i + 1] = stored_used[i + 1] = true;
      } else if (branch) {
        // The link, the refill with the glue's work at a branch (region,
        // idle skipping: it sees the clock before this instruction's
        // cycles, as in the interpreter), then one cycle plus a sequential
        // fetch plus the refill's.
        // (The sequential fetch is the branch's own region's.)
        g.mov(eax, dword[rbx + kSeq]);
        g.inc(eax);
        g.mov(dword[rsp], eax);
        if (op & (1u << 24)) g.mov(reg_at(arm::kLr), addr + 4);
        const int32_t offset = static_cast<int32_t>(op << 8) >> 6;
        g.mov(rdi, rbx);
        g.mov(esi, addr + 8 + static_cast<uint32_t>(offset));
        g.mov(rax, reinterpret_cast<uintptr_t>(&Core::jit_branch_arm));
        g.call(rax);
        g.add(eax, dword[rsp]);
        g.add(dword[rbx + kCyc], eax);
        if (chain_) {
          // On into the target's block while the clock is before the next
          // event and the block is still valid: the pipeline holds its
          // words (just refilled from memory it was translated from).
          const uint32_t target = addr + 8 + static_cast<uint32_t>(offset);
          Block** slot = link_slot(target);
          g.mov(eax, dword[rbx + kCyc]);
          g.cmp(eax, dword[rbx + kNext]);
          g.jge(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
          g.mov(rax, reinterpret_cast<uintptr_t>(slot));
          g.mov(rax, qword[rax]);
          g.test(rax, rax);
          g.jz(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
          g.cmp(byte[rax + static_cast<int>(offsetof(Block, valid))], 0);
          g.je(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
          // The count, with the branch, must stay below the limit (the
          // branch may have skipped idle iterations, which count).
          g.inc(qword[r13]);
          g.cmp(qword[r13], r12);
          g.jae(out[i + 1], Xbyak::CodeGenerator::T_NEAR);
          g.add(qword[rbx + insns_off_], static_cast<int>(i + 1));
          g.jmp(qword[rax + static_cast<int>(offsetof(Block, chained))]);
        } else {
          g.jmp(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
        }
      } else {
        g.mov(eax, dword[rbx + kSeq]);
        g.inc(eax);
        g.mov(dword[rsp], eax);
        g.mov(rdi, rbx);
        g.mov(esi, thumb ? (op & 0xFFFF) : op);
        g.mov(rdx, rsp);
        auto handler = thumb ? Core::thumb_handler(op) : Core::arm_handler(op);
        g.mov(rax, reinterpret_cast<uintptr_t>(handler));
        g.call(rax);
        g.mov(eax, dword[rsp]);
        g.add(dword[rbx + kCyc], eax);
        g.cmp(dword[rbx + kPcOff], addr + 2 * w);
        g.jne(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
        if (!(thumb ? no_memory_thumb(op) : no_memory_arm(op))) {
          g.cmp(byte[rbx + exit_off_], 0);
          g.jne(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
        }
      }
      if (conditional) {
        g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
        g.L(skip);
        g.mov(eax, dword[rbx + kSeq]);
        g.inc(eax);
        g.add(dword[rbx + kCyc], eax);
        g.L(done);
      }
      g.inc(qword[r13]);
      last_inline = inlined || transfer;
    }
    // The end of the block: after a handler the pipeline is set, after an
    // inline instruction it is set here.
    if (last_inline) {
      before_used[n] = true;
      g.jmp(before[n], Xbyak::CodeGenerator::T_NEAR);
    } else {
      g.jmp(out[n], Xbyak::CodeGenerator::T_NEAR);
    }
    for (unsigned k = 1; k <= n; ++k) {
      g.L(after[k]);
      g.inc(qword[r13]);
      g.jmp(out[k], Xbyak::CodeGenerator::T_NEAR);
      if (stored_used[k]) {
        g.L(stored[k]);
        g.inc(qword[r13]);
        g.jmp(before[k], Xbyak::CodeGenerator::T_NEAR);
      }
      if (before_used[k]) {
        g.L(before[k]);
        const uint32_t at = pc + k * w;
        g.mov(dword[rbx + kPcOff], at + w);
        g.mov(dword[rbx + kPf0], k < n ? words[k] : word_at(at, thumb));
        g.mov(dword[rbx + kPf1], word_at(at + w, thumb));
        g.jmp(out[k], Xbyak::CodeGenerator::T_NEAR);
      }
      g.L(out[k]);
      g.add(qword[rbx + insns_off_], static_cast<int>(k));
      g.add(rsp, 16);
      g.pop(r13);
      g.pop(r12);
      g.pop(rbx);
      g.ret();
    }
    Xbyak::CodeArray::protect(room, room_size, Xbyak::CodeArray::PROTECT_RE);

    blocks_.emplace_back();
    Block* b = &blocks_.back();
    b->fn = fn;
    b->chained = chained;
    b->key = pc | (thumb ? 1u : 0u);
    b->w0 = words[0];
    b->w1 = word_at(pc + w, thumb);
    {
      auto* start = const_cast<uint8_t*>(host(pc));
      const auto* region_end =
          reinterpret_cast<const uint8_t*>(core_->memory.activeRegion) + (core_->memory.activeMask | 3) + 1;
      b->host = start;
      b->bytes = static_cast<uint32_t>(std::min<ptrdiff_t>(addr + 2 * w - pc, region_end - start));
    }
    map_[b->key] = b;
    // Chained branches to here now come in.
    auto range = links_.equal_range(b->key);
    for (auto it = range.first; it != range.second; ++it) *it->second = b;
    // The bytes read: the instructions and the two words prefetched after
    // the last one (addr is one past the last instruction), which may reach
    // into the next page.
    const uint32_t lo = pc & (Bus::kPageSize - 1), end = lo + (addr + 2 * w - pc);
    if (end <= Bus::kPageSize) {
      register_span(page0, b, lo, end);
    } else {
      register_span(page0, b, lo, Bus::kPageSize);
      const long page1 = page_of(host(addr + w));
      if (page1 >= 0) register_span(page1, b, 0, end - Bus::kPageSize);
    }
    ++stats_.blocks;
    stats_.instructions += n;
    stats_.translate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return b;
  }

  // The slot a chained branch to `target` (ARM state) reads its block
  // from: filled whenever a block for the target is translated.
  Block** link_slot(uint32_t target) {
    link_slots_.push_back(nullptr);
    Block** slot = &link_slots_.back();
    auto it = map_.find(target);
    if (it != map_.end()) *slot = it->second;
    links_.emplace(target, slot);
    return slot;
  }

  void register_span(long page, Block* b, uint32_t lo, uint32_t hi) {
    const auto p = static_cast<size_t>(page);
    blocks_by_page_[p].push_back({b, static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
    lines_[p] |= line_mask(lo, hi);
    bus_.code_pages()[p] = 1;
  }

  Core* core_;
  Bus& bus_;
  Xbyak::MmapAllocator allocator_;
  Xbyak::CodeGenerator code_;
  bool ok_ = false;
  int exit_off_ = 0, insns_off_ = 0, count_off_ = 0, limit_off_ = 0;
  std::unordered_map<uint32_t, Block*> map_;
  bool chain_ = true;
  std::unordered_multimap<uint32_t, Block**> links_;  // target -> slots of branches there
  std::deque<Block*> link_slots_;
  std::array<Block*, kFast> fast_{};
  // Per page, how often each halfword address started a block in the
  // interpreter (up to kHotAfter).
  std::vector<std::unique_ptr<std::array<uint8_t, Bus::kPageSize / 2>>> heat_;
  std::deque<Block> blocks_;
  std::vector<std::vector<Span>> blocks_by_page_;
  std::vector<uint64_t> lines_;  // per page, the 16-byte lines blocks read
  Stats stats_;
};

}  // namespace ev40::jit
