// The dynamic translator: straight-line ARM or Thumb code, up to a branch,
// a write of the PC or the end of a 1 KB page, becomes one x86-64 function
// (a block). A block is call-threaded: per instruction it sets the pipeline
// the interpreter would have (r15 two instructions ahead, both prefetched
// words), checks the condition, calls the interpreter's own handler for the
// instruction and adds the cycles the handler charged. So every cycle, bus
// access, wait state and flag is the interpreter's by construction.
//
// Exactness at the edges:
// - No instruction starts once the clock has reached the next event, as
//   in the interpreter's loop; the block returns with the state of "about
//   to execute" that instruction. A block checks this at its entry and
//   after every call (which may bring the event forward) for all of its
//   instructions at once, by a bound of their cycles, and leaves when it
//   cannot tell; the block that checks before every instruction runs from
//   there (checked_block_for_state()). An access that brings an event
//   forward, a CPSR write that unmasks a pending interrupt or a stop
//   request is therefore seen at the same instruction boundary as in the
//   interpreter.
// - After an instruction whose handler may have written the PC (a branch,
//   a load into the PC, an exception) the block returns when the PC is not
//   the next instruction's.
// - Blocks are entered only when the pipeline holds the words the block
//   was translated from (a vectored IRQ's branch, a breakpoint's patch or a
//   stale word from self-modifying code run in the interpreter). A block
//   goes on into another (at a branch to a fixed address, at the end of a
//   page) without writing the pipeline, which only handlers and the glue
//   read: every exit of a block and every call into a handler or the glue
//   sets it first.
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
// `uint8_t jit_exit` (bit 0 set on an invalidation, bit 1 when a block
// declined to go on), `uint64_t jit_insns`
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
#include "core/branch_window.h"
#include "core/bus.h"
#include "core/jit/code_buffer.h"
#include "core/jit/thumb_as_arm.h"

namespace ev40::jit {

struct Stats {
  uint64_t blocks = 0;           // translated
  uint64_t instructions = 0;     // translated (static count)
  uint64_t invalidated = 0;      // blocks dropped by writes into their pages
  uint64_t flushes = 0;          // code buffer emptied (full, reset, snapshot load)
  uint64_t entries = 0;          // block runs
  uint64_t declined = 0;         // block runs that left near the next event or the count's limit
  uint64_t checked_blocks = 0;   // blocks translated to check before every instruction
  double translate_seconds = 0;  // host time spent translating (for --stats only)
};

template <class Core>
class Translator {
 public:
  using Fn = void (*)(Core*);

  static constexpr unsigned kMaxInstructions = 64;
  // Blocks of fewer instructions check before every instruction.
  static constexpr unsigned kBoundFrom = 4;
  // Room one block may need at most: an instruction with its exits takes
  // less than 3 KB (an LDM or STM of all sixteen registers, its fast path
  // and a call each on the slow one, about 2 KB; anything else less than
  // 600 bytes).
  static constexpr size_t kBlockRoom = kMaxInstructions * 3072 + 1024;

  // The code buffer as code_buffer_settings() asks (room for two blocks at
  // least).
  Translator(Core* core, Bus& bus)
      : core_(core),
        bus_(bus),
        mem_(bus.jit_access()),
        buffer_(std::max(code_buffer_settings().size, 2 * kBlockRoom), code_buffer_settings().mapping),
        code_(buffer_.ok() ? buffer_.size() : 0, buffer_.ok() ? buffer_.write_base() : nullptr),
        exec_delta_(buffer_.exec_delta()) {
    auto base = reinterpret_cast<const char*>(core);
    ok_ = buffer_.ok() && reinterpret_cast<const char*>(static_cast<ArmState*>(core)) == base;
    exit_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_exit) - base);
    insns_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_insns) - base);
    count_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_count) - base);
    limit_off_ = static_cast<int>(reinterpret_cast<const char*>(&core->jit_limit) - base);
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
  // Loads and stores of plain SDRAM made by the block itself, as the bus
  // makes them, rather than through a call into the interpreter and the
  // bus (not while every block is checked: the check sees every access
  // through the core's host). Takes effect for blocks translated after.
  void set_fast_memory(bool on) { fast_mem_ = on; }
  // Branches to a fixed address that the glue has nothing to do for (the
  // same fetch region and bus timing, no look by the loop detectors) refill
  // the pipeline in the block instead of calling the glue (not while every
  // block is checked: the check sees every branch through the core's host).
  // Takes effect for blocks translated after.
  void set_fast_branches(bool on) { fast_branches_ = on; }
  // How many times code starts a block in the interpreter before it is
  // translated (0: at once, as the check wants it: all code gets checked,
  // also code run only a few times).
  void set_hot_after(uint8_t n) { hot_after_ = n; }
  // The host memory the block block_for_state() last returned was
  // translated from (its instructions and the two words prefetched after
  // them), for the check.
  uint8_t* last_block_bytes(size_t& n) const {
    n = last_ ? last_->bytes : 0;
    return last_ ? last_->host : nullptr;
  }
  const Stats& stats() const { return stats_; }
  CodeBuffer::Mapping code_mapping() const { return buffer_.mapping(); }

  // The block to run for the core's state, translated now if need be, or
  // nullptr (the interpreter runs the next instruction).
  Fn block_for_state() {
    settle();
    const bool thumb = core_->thumb;
    const uint32_t width = thumb ? 2 : 4;
    const uint32_t pc = static_cast<uint32_t>(core_->gprs[arm::kPc]) - width;
    const uint32_t key = pc | (thumb ? 1u : 0u);
    Block*& slot = fast_[(key >> 1) & (kFast - 1)];
    Block* b = slot;
    if (!b || b->key != key || !b->valid) {
      // Code runs in the interpreter until it has started a block a few
      // times: code run once (start-up, a wild jump through memory) is
      // not worth translating. Until then there is no block to look for
      // (the counts start again with every flush): the interpreter's
      // steps through start-up code cost no search.
      const long page = page_of(host(pc));
      if (page < 0) return nullptr;  // no memory there
      auto& counts = heat_[static_cast<size_t>(page)];
      if (!counts) counts = std::make_unique<std::array<uint8_t, Bus::kPageSize / 2>>();
      uint8_t& heat = (*counts)[(pc & (Bus::kPageSize - 1)) >> 1];
      if (heat < hot_after_) {
        ++heat;
        return nullptr;
      }
      auto it = map_.find(key);
      if (it != map_.end()) {
        b = it->second;
      } else {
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
  // A block checks at its entry, and again after each call into the
  // interpreter or the bus, that the clock cannot reach the next event and
  // the count cannot reach its limit before its last instruction, whatever
  // its instructions cost (a bound from the fetch and memory costs of the
  // moment); then it runs without a check per instruction. When it cannot
  // tell, it leaves before the instruction it stands at and sets bit 1 of
  // `jit_exit`. The run loop then runs this instead: the block from there
  // that checks before every instruction, as the interpreter's loop does
  // (translated the first time one is needed), or nullptr (the interpreter
  // runs the next instruction).
  Fn checked_block_for_state() {
    settle();
    ++stats_.declined;
    const bool thumb = core_->thumb;
    const uint32_t pc = static_cast<uint32_t>(core_->gprs[arm::kPc]) - (thumb ? 2 : 4);
    const uint32_t key = pc | (thumb ? 1u : 0u);
    Block* b;
    auto it = checked_.find(key);
    if (it != checked_.end()) {
      b = it->second;
    } else {
      b = translate(pc, thumb, true);
      if (!b) return nullptr;
    }
    if (core_->prefetch[0] != b->w0 || core_->prefetch[1] != b->w1) return nullptr;
    ++stats_.entries;
    last_ = b;
    return b->fn;
  }

  // Everything translated goes (a reset, a snapshot load: memory may have
  // been replaced behind the bus; the buffer full). Counted when there was
  // code to drop.
  void flush() {
    if (code_.getSize() > 0) ++stats_.flushes;
    last_ = nullptr;
    map_.clear();
    checked_.clear();
    links_.clear();
    sites_.clear();
    unlink_.clear();
    fast_.fill(nullptr);
    for (auto& h : heat_) h.reset();
    blocks_.clear();
    code_by_page_.clear();
    auto& pages = bus_.code_pages();
    std::fill(pages.begin(), pages.end(), uint8_t{0});
    code_.reset();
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
    bool checked = false;  // checks before every instruction (in checked_, not in map_)
  };
  static constexpr size_t kFast = 4096;
  static constexpr uint8_t kHotAfter = 32;
  uint8_t hot_after_ = kHotAfter;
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
    const auto at = code_by_page_.find(page);
    if (at == code_by_page_.end() || !(at->second.lines & line_mask(off, off + len))) return;
    auto& list = at->second.spans;
    uint64_t still = 0;
    size_t keep = 0;
    for (const Span& s : list) {
      Block* b = s.block;
      if (b->valid && off < s.hi && off + len > s.lo) {
        b->valid = false;
        ++stats_.invalidated;
        if (!b->checked) unlink_.push_back(b->key);
        auto& map = b->checked ? checked_ : map_;
        auto it = map.find(b->key);
        if (it != map.end() && it->second == b) map.erase(it);
      }
      if (!b->valid) continue;
      still |= line_mask(s.lo, s.hi);
      list[keep++] = s;
    }
    list.resize(keep);
    at->second.lines = still;
    if (keep == 0) {
      bus_.code_pages()[page] = 0;
      code_by_page_.erase(at);
    }
    core_->jit_exit |= 1;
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
  // The CPSR's top byte: NZCV in bits 7-4 (N 7, Z 6, C 5, V 4). Blocks read
  // and write the flags there only, a byte at a time (a wider read right
  // after a byte write would wait for the write to reach the cache).
  static constexpr int kFlags = kCpsr + 3;
  static constexpr uint8_t kFlagN = 0x80, kFlagZ = 0x40, kFlagC = 0x20, kFlagV = 0x10;
  static constexpr int kShOp = static_cast<int>(offsetof(ArmState, shifterOperand));
  static constexpr int kShCarry = static_cast<int>(offsetof(ArmState, shifterCarryOut));
  static constexpr int kSeq32 = static_cast<int>(offsetof(ArmState, memory) + offsetof(ArmFetch, activeSeqCycles32));
  static constexpr int kSeq16 = static_cast<int>(offsetof(ArmState, memory) + offsetof(ArmFetch, activeSeqCycles16));

 public:
  // What an emitter needs beyond the instruction's ARM word, so that Thumb
  // instructions with an ARM equivalent go through the same emitters: its
  // address, the value of r15 while it executes (what the bus reports for
  // a device access; ARM addr + 8, Thumb addr + 4), the value a PC operand
  // reads (ARM r15; a Thumb PC-relative form reads it word-aligned), its
  // width (what an STM of the PC adds to r15) and the fetch costs it is
  // charged with: offsets into ArmState of the sequential and the
  // non-sequential cost of its width (kSeq32/kNonseq32, kSeq16/kNonseq16).
  // `shifter`: whether the shifter state is written as the ARM handler
  // writes it (Thumb handlers never write it).
  struct Insn {
    uint32_t op;
    uint32_t addr;
    uint32_t r15;
    uint32_t pc;
    uint32_t width;
    int seq;
    int nonseq;
    bool shifter;
    static Insn arm(uint32_t op, uint32_t addr) { return {op, addr, addr + 8, addr + 8, 4, kSeq32, kNonseq32, true}; }
    // A Thumb instruction at `addr` by its ARM form.
    static Insn thumb(const ThumbAsArm& m, uint32_t addr) {
      return {m.arm, addr, addr + 4, m.pc, 2, kSeq16, kNonseq16, false};
    }
  };
  // How an ARM instruction is emitted: a call to the interpreter's handler
  // or one of the inline forms.
  enum class Emit : uint8_t { Call, Dp, Mrs, Mul, MulLong, Single, Half, Multiple };
  static Emit classify_arm(uint32_t op) {
    if (inline_dp(op)) return Emit::Dp;
    if (inline_transfer(op)) return Emit::Single;
    if (inline_halfword(op)) return Emit::Half;
    if (inline_multiple(op)) return Emit::Multiple;
    const unsigned rd = (op >> 12) & 0xF, rn = (op >> 16) & 0xF;
    if ((op & 0x0FC000F0u) == 0x00000090u) {  // MUL, MLA: rd in bits 19-16, the accumulator in 15-12
      const bool mla = op & (1u << 21);
      return rn == arm::kPc || (mla && rd == arm::kPc) ? Emit::Call : Emit::Mul;
    }
    if ((op & 0x0F8000F0u) == 0x00800090u) return rn == arm::kPc || rd == arm::kPc ? Emit::Call : Emit::MulLong;
    if ((op & 0x0FB000F0u) == 0x01000000u && rd != arm::kPc) return Emit::Mrs;
    return Emit::Call;
  }
  // Emits `in` (of a kind other than Call) once its condition has passed:
  // the block's state afterwards is the interpreter's after the handler,
  // its cycles added to the clock. Returns whether it may leave through
  // `stored` (it made a bus access, which may have dropped translated
  // code: the block then leaves after it).
  bool emit_inline(Emit kind, const Insn& in, Xbyak::Label& stored) {
    switch (kind) {
      case Emit::Dp:
        emit_dp(in);
        return false;
      case Emit::Mrs:
        emit_mrs(in);
        return false;
      case Emit::Mul:
        emit_mul(in);
        return false;
      case Emit::MulLong:
        emit_mul_long(in);
        return false;
      case Emit::Single:
      case Emit::Half:
        emit_transfer(kind, in, stored);
        return true;
      case Emit::Multiple:
        emit_multiple(in, stored);
        return true;
      case Emit::Call:
        break;
    }
    return false;
  }

 private:
  static constexpr int kNonseq32 =
      static_cast<int>(offsetof(ArmState, memory) + offsetof(ArmFetch, activeNonseqCycles32));
  static constexpr int kNonseq16 =
      static_cast<int>(offsetof(ArmState, memory) + offsetof(ArmFetch, activeNonseqCycles16));

  static Xbyak::Address reg_at(unsigned r) {
    return Xbyak::util::dword[Xbyak::util::rbx + kGprs + 4 * static_cast<int>(r)];
  }
  // A register operand into `dst`: the PC reads `pc`.
  void read_reg(const Xbyak::Reg32& dst, unsigned r, uint32_t pc) {
    if (r == arm::kPc)
      code_.mov(dst, pc);
    else
      code_.mov(dst, reg_at(r));
  }
  // Adds the cycles in `reg` to the clock (r14d inside a block).
  void add_cycles(const Xbyak::Reg32& reg) { code_.add(Xbyak::util::r14d, reg); }
  // A transfer's own cycles beyond its accesses' costs: one, and the fetch
  // after it non-sequential.
  void transfer_cycles(const Insn& in) {
    using namespace Xbyak::util;
    code_.add(r14d, dword[rbx + in.nonseq]);
    code_.inc(r14d);
  }
  // The start of a load or store made through the interpreter's access
  // functions: the PC the bus reports for a device access, no wait states
  // counted yet in [rsp].
  void begin_slow_transfer(const Insn& in) {
    using namespace Xbyak::util;
    emit_pending_flags();  // what the CPSR holds from here on, should the block leave
    code_.mov(dword[rbx + kPcOff], in.r15);
    code_.mov(dword[rsp], 0);
  }
  // Its end: the wait states they counted in [rsp] and the transfer's own
  // cycles on the clock, then out at `exit` when the access dropped
  // translated code (the fast paths never do: a store into a page with
  // translated code goes through the bus).
  void end_transfer(const Insn& in, Xbyak::Label& exit) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    g.add(r14d, dword[rsp]);
    transfer_cycles(in);
    g.cmp(byte[rbx + exit_off_], 0);
    g.jne(exit, Xbyak::CodeGenerator::T_NEAR);
    emit_after_call_check();
  }
  // Inside a block the clock (r14d), the next event (r15d) and the
  // instruction count (r13) live in host registers. A call into the
  // interpreter, the bus or the glue may read and change all three: they
  // are stored before it and read back after it (eax keeps its result).
  void sync_out() {
    using namespace Xbyak::util;
    code_.mov(dword[rbx + kCyc], r14d);
    code_.mov(r11, qword[rbx + count_off_]);
    code_.mov(qword[r11], r13);
  }
  void sync_in() {
    using namespace Xbyak::util;
    code_.mov(r14d, dword[rbx + kCyc]);
    code_.mov(r15d, dword[rbx + kNext]);
    code_.mov(r11, qword[rbx + count_off_]);
    code_.mov(r13, qword[r11]);
  }
  void emit_call(uintptr_t fn) {
    using namespace Xbyak::util;
    sync_out();
    code_.mov(rax, fn);
    code_.call(rax);
    sync_in();
  }

  // Data processing the block computes itself: every operation with an
  // immediate or a register shifted by an immediate or by a register, a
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
    if (!imm && (op & 0x90) == 0x90) return false;  // the extension space
    return true;
  }

  // Single loads and stores of a word or byte with an immediate offset or
  // a register shifted by an immediate (not the user-mode forms), no load
  // into the PC and no write-back into it.
  static bool inline_transfer(uint32_t op) {
    const unsigned cls = (op >> 25) & 7;
    if (cls != 2 && !(cls == 3 && !(op & 0x10))) return false;
    const bool p = op & (1u << 24), w = op & (1u << 21), l = op & (1u << 20);
    if (!p && w) return false;  // LDRT/STRT
    const unsigned rn = (op >> 16) & 0xF, rd = (op >> 12) & 0xF;
    if (l && rd == arm::kPc) return false;
    if (rn == arm::kPc && (!p || w)) return false;
    return true;
  }
  // LDRH, STRH, LDRSB, LDRSH with an immediate or register offset, on the
  // same terms (the interpreter's store forms other than STRH are
  // undefined).
  static bool inline_halfword(uint32_t op) {
    if ((op & 0x0E000090u) != 0x00000090u) return false;
    const unsigned sh = (op >> 5) & 3;
    const bool p = op & (1u << 24), w = op & (1u << 21), l = op & (1u << 20);
    if (sh == 0 || (!l && sh != 1)) return false;
    const unsigned rn = (op >> 16) & 0xF, rd = (op >> 12) & 0xF;
    if (l && rd == arm::kPc) return false;
    if (rn == arm::kPc && (!p || w)) return false;
    return true;
  }
  // LDM/STM without the S bit, a base other than the PC, a list without the
  // PC for a load and not empty.
  static bool inline_multiple(uint32_t op) {
    if (((op >> 25) & 7) != 4 || (op & (1u << 22))) return false;
    const uint32_t mask = op & 0xFFFF;
    if (!mask || ((op >> 16) & 0xF) == arm::kPc) return false;
    return !((op & (1u << 20)) && (mask & 0x8000));
  }
  static bool inline_branch(uint32_t op) { return ((op >> 25) & 7) == 5; }

  // N and Z from `res` (and C from ecx's bit 0 when `carry`) into the
  // CPSR; the other flags stay. Clobbers eax (through AH) and ecx.
  void set_nz(const Xbyak::Reg32& res, bool carry) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    // SF and ZF land in AH's bits 7 and 6, where N and Z are in the flags
    // byte.
    g.test(res, res);
    g.lahf();
    g.and_(ah, kFlagN | kFlagZ);
    if (carry) {
      g.shl(cl, 5);
      g.or_(ah, cl);
    }
    g.and_(byte[rbx + kFlags], static_cast<uint8_t>(~(kFlagN | kFlagZ | (carry ? kFlagC : 0))));
    g.or_(byte[rbx + kFlags], ah);
  }
  // The C flag into the x86 carry. Clobbers `scratch`.
  void carry_in(const Xbyak::Reg32& scratch) {
    using namespace Xbyak::util;
    code_.movzx(scratch, byte[rbx + kFlags]);
    code_.bt(scratch, 5);
  }

  // The offset of a word/byte transfer with a register offset into edx
  // (as the interpreter's addressing mode 2; esi is clobbered).
  void emit_shifted_offset(const Insn& in) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const unsigned rm = op & 0xF, amount = (op >> 7) & 0x1F;
    read_reg(edx, rm, in.pc);
    switch ((op >> 5) & 3) {
      case 0:
        if (amount) g.shl(edx, amount);
        break;
      case 1:
        if (amount)
          g.shr(edx, amount);
        else
          g.xor_(edx, edx);
        break;
      case 2:
        g.sar(edx, amount ? amount : 31);
        break;
      default:
        if (amount) {
          g.ror(edx, amount);
        } else {  // RRX
          carry_in(esi);
          g.rcr(edx, 1);
        }
        break;
    }
  }

  // The address and the moved base of a transfer: eax = address, ecx =
  // moved base (only with write-back).
  void emit_address(Emit kind, const Insn& in) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const bool p = op & (1u << 24), u = op & (1u << 23);
    const unsigned rn = (op >> 16) & 0xF;
    bool reg_offset;
    uint32_t offset = 0;
    if (kind == Emit::Single) {
      reg_offset = op & (1u << 25);
      if (reg_offset)
        emit_shifted_offset(in);
      else
        offset = op & 0xFFF;
    } else {
      reg_offset = !(op & (1u << 22));
      if (reg_offset)
        read_reg(edx, op & 0xF, in.pc);
      else
        offset = ((op >> 4) & 0xF0) | (op & 0xF);
    }
    if (rn == arm::kPc && !reg_offset) {
      const uint32_t base = in.pc;
      const uint32_t moved = u ? base + offset : base - offset;
      g.mov(eax, p ? moved : base);
      g.mov(ecx, moved);
      return;
    }
    read_reg(eax, rn, in.pc);
    const bool writeback = !p || (op & (1u << 21));
    // Without write-back the moved base is the address: computed in eax.
    const Xbyak::Reg32& moved = writeback ? ecx : eax;
    if (writeback) g.mov(ecx, eax);
    if (reg_offset) {
      if (u)
        g.add(moved, edx);
      else
        g.sub(moved, edx);
    } else if (offset) {
      if (u)
        g.add(moved, offset);
      else
        g.sub(moved, offset);
    }
    if (p && writeback) g.mov(eax, ecx);
  }

  // The address of `p`, state of the bus the fast paths read: off rbp,
  // which holds the bus's anchor inside a block, or (too far from it) in
  // r11.
  Xbyak::RegExp at_bus(const void* p) {
    using namespace Xbyak::util;
    const ptrdiff_t off = reinterpret_cast<const uint8_t*>(p) - bus_anchor_;
    if (off > -(ptrdiff_t{1} << 30) && off < (ptrdiff_t{1} << 30)) return rbp + static_cast<int>(off);
    code_.mov(r11, reinterpret_cast<uintptr_t>(p));
    return Xbyak::RegExp(r11);
  }

  // The address of `p` (the translator's constant tables) off rbx, the
  // core, when near enough, else in r11.
  Xbyak::RegExp at_core(const void* p) {
    using namespace Xbyak::util;
    const ptrdiff_t off = reinterpret_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(core_);
    if (off > -(ptrdiff_t{1} << 30) && off < (ptrdiff_t{1} << 30)) return rbx + static_cast<int>(off);
    code_.mov(r11, reinterpret_cast<uintptr_t>(p));
    return Xbyak::RegExp(r11);
  }

  // The SDRAM fast path of a load of `width` bytes at eax (`sign`: LDRSB,
  // LDRSH): the value in eax, the bus's cost added to the clock; to `slow`
  // unless the bus would make it a plain SDRAM access and the address is
  // aligned (the interpreter's rotation of a misaligned word or halfword
  // is left to its own load). Clobbers ecx, edx, r11.
  void emit_fast_load(unsigned width, bool sign, Xbyak::Label& slow) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    if (width > 1) {
      g.test(al, width - 1);
      g.jnz(slow, Xbyak::CodeGenerator::T_NEAR);
    }
    g.lea(edx, ptr[rax - static_cast<int>(kSdramBase)]);
    g.cmp(edx, dword[at_bus(mem_.fast_size)]);
    g.jae(slow, Xbyak::CodeGenerator::T_NEAR);
    g.add(r14d, dword[at_bus(mem_.costs) + 4 * static_cast<int>(width >> 1)]);
    if (width == 1) {
      if (sign)
        g.movsx(eax, byte[r12 + rdx]);
      else
        g.movzx(eax, byte[r12 + rdx]);
    } else if (width == 2) {
      if (sign)
        g.movsx(eax, word[r12 + rdx]);
      else
        g.movzx(eax, word[r12 + rdx]);
    } else {
      g.mov(eax, dword[r12 + rdx]);
    }
  }

  // To `slow` while the bus's idle watch is armed and clean (a store then
  // goes through the bus, which compares what it writes). Clobbers r11.
  void emit_idle_watch_check(Xbyak::Label& slow) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    Xbyak::Label ok;
    g.mov(r11, qword[at_bus(mem_.idle)]);
    g.test(r11, r11);
    g.jz(ok);
    g.cmp(byte[r11 + static_cast<int>(offsetof(IdleWatch, armed))], 0);
    g.je(ok);
    g.cmp(byte[r11 + static_cast<int>(offsetof(IdleWatch, dirty))], 0);
    g.je(slow, Xbyak::CodeGenerator::T_NEAR);
    g.L(ok);
  }

  // The SDRAM fast path of a store of edx's low `width` bytes at eax, as
  // the bus's store() makes it: the cost added to the clock, the page
  // flagged dirty, the tracked range's flag; to `slow` unless the bus
  // would make it a plain SDRAM store into a page without translated code
  // and the address is aligned. Clobbers ecx, r8-r11.
  void emit_fast_store(unsigned width, Xbyak::Label& slow) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    if (width > 1) {
      g.test(al, width - 1);
      g.jnz(slow, Xbyak::CodeGenerator::T_NEAR);
    }
    g.lea(r8d, ptr[rax - static_cast<int>(kSdramBase)]);
    g.cmp(r8d, dword[at_bus(mem_.fast_size)]);
    g.jae(slow, Xbyak::CodeGenerator::T_NEAR);
    emit_idle_watch_check(slow);
    g.mov(r9d, r8d);
    g.shr(r9d, Bus::kPageShift);
    g.cmp(byte[at_bus(mem_.code) + r9], 0);
    g.jne(slow, Xbyak::CodeGenerator::T_NEAR);
    g.mov(byte[at_bus(mem_.dirty) + r9], 1);
    Xbyak::Label untracked;
    g.lea(r10d, ptr[r8 + static_cast<int>(kSdramBase)]);
    g.sub(r10d, dword[at_bus(mem_.track_lo)]);
    g.cmp(r10d, dword[at_bus(mem_.track_len)]);
    g.jae(untracked);
    g.mov(byte[at_bus(mem_.track_dirty)], 1);
    g.L(untracked);
    g.add(r14d, dword[at_bus(mem_.costs) + 4 * static_cast<int>(width >> 1)]);
    if (width == 1)
      g.mov(byte[r12 + r8], dl);
    else if (width == 2)
      g.mov(word[r12 + r8], dx);
    else
      g.mov(dword[r12 + r8], edx);
  }

  // An inline single load or store (word, byte, halfword, signed); `exit`
  // is where the block leaves when the access dropped translated code.
  // [rsp] holds the wait states the bus adds on the slow path, [rsp + 8]
  // the moved base across a store.
  void emit_transfer(Emit kind, const Insn& in, Xbyak::Label& exit) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const bool p = op & (1u << 24), w = op & (1u << 21), l = op & (1u << 20);
    const bool writeback = !p || w;
    const unsigned rn = (op >> 16) & 0xF, rd = (op >> 12) & 0xF;
    // The interpreter's access: (core, address, &cycles) -> value for a
    // load, (core, address, value, &cycles) for a store.
    uintptr_t load = 0, store = 0;
    auto fn = [](auto f) { return reinterpret_cast<uintptr_t>(f); };
    if (kind == Emit::Single) {
      const bool b = op & (1u << 22);
      if (l)
        load = b ? fn(&Core::jit_load8) : fn(&Core::jit_load32);
      else
        store = b ? fn(&Core::jit_store8) : fn(&Core::jit_store32);
    } else {
      const unsigned sh = (op >> 5) & 3;
      if (l)
        load = sh == 1 ? fn(&Core::jit_load16) : sh == 2 ? fn(&Core::jit_load_s8) : fn(&Core::jit_load_s16);
      else
        store = fn(&Core::jit_store16);
    }
    emit_address(kind, in);
    const unsigned width = kind == Emit::Single ? ((op & (1u << 22)) ? 1 : 4) : ((op >> 5) & 3) == 2 ? 1 : 2;
    Xbyak::Label slow, done;
    if (load) {
      if (writeback) g.mov(reg_at(rn), ecx);  // before the load, as the interpreter does
      if (fast_mem_) {
        emit_fast_load(width, kind == Emit::Half && ((op >> 5) & 2), slow);
        g.mov(reg_at(rd), eax);
        transfer_cycles(in);
        g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
        g.L(slow);
      }
      begin_slow_transfer(in);
      g.mov(rdi, rbx);
      g.mov(esi, eax);
      g.mov(rdx, rsp);
      emit_call(load);
      g.mov(reg_at(rd), eax);
      end_transfer(in, exit);
    } else {
      if (writeback) g.mov(dword[rsp + 8], ecx);
      if (rd == arm::kPc)
        g.mov(edx, in.r15 + 4);
      else
        g.mov(edx, reg_at(rd));
      auto write_back = [&] {  // after the store
        if (!writeback) return;
        g.mov(eax, dword[rsp + 8]);
        g.mov(reg_at(rn), eax);
      };
      if (fast_mem_) {
        emit_fast_store(width, slow);
        write_back();
        transfer_cycles(in);
        g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
        g.L(slow);
      }
      begin_slow_transfer(in);
      g.mov(rdi, rbx);
      g.mov(esi, eax);
      g.mov(rcx, rsp);
      emit_call(store);
      write_back();
      end_transfer(in, exit);
    }
    g.L(done);
  }

  // LDM/STM as the interpreter's transfer_multiple: ascending addresses
  // from the aligned start, one word each, the base written back after
  // the transfer (not over a loaded base), an STM of a base that is not
  // the list's lowest register storing the written-back base.
  // [rsp + 8]: the next address; [rsp + 12]: the written-back base.
  void emit_multiple(const Insn& in, Xbyak::Label& exit) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const bool p = op & (1u << 24), u = op & (1u << 23), w = op & (1u << 21), l = op & (1u << 20);
    const unsigned rn = (op >> 16) & 0xF;
    const uint32_t mask = op & 0xFFFF;
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(mask));
    int new_base_reg = -1;
    if (!l && w && (mask & (1u << rn)) && (mask & ((1u << rn) - 1))) new_base_reg = static_cast<int>(rn);
    g.mov(eax, reg_at(rn));
    const int bytes = static_cast<int>(4 * count);
    g.lea(ecx, ptr[rax + (u ? bytes : -bytes)]);
    g.mov(dword[rsp + 12], ecx);
    int32_t start = u ? 0 : -4 * static_cast<int32_t>(count);
    if (p != !u) start += 4;
    if (start) g.add(eax, start);
    g.and_(eax, ~3u);
    g.mov(dword[rsp + 8], eax);
    // The base written back after the transfer (not over a loaded base).
    auto write_back = [&] {
      if (!w || (l && (mask & (1u << rn)))) return;
      g.mov(eax, dword[rsp + 12]);
      g.mov(reg_at(rn), eax);
    };
    Xbyak::Label slow, done;
    if (fast_mem_) {
      emit_fast_multiple(in, count, new_base_reg, slow);
      write_back();
      transfer_cycles(in);
      g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
      g.L(slow);
    }
    begin_slow_transfer(in);
    uint32_t left = count;
    for (unsigned i = 0; i < 16; ++i) {
      if (!(mask & (1u << i))) continue;
      g.mov(rdi, rbx);
      g.mov(esi, dword[rsp + 8]);
      if (l) {
        g.mov(rdx, rsp);
        emit_call(reinterpret_cast<uintptr_t>(&Core::jit_load32));
        g.mov(reg_at(i), eax);
      } else {
        if (static_cast<int>(i) == new_base_reg)
          g.mov(edx, dword[rsp + 12]);
        else if (i == arm::kPc)
          g.mov(edx, in.r15 + in.width);
        else
          g.mov(edx, reg_at(i));
        g.mov(rcx, rsp);
        emit_call(reinterpret_cast<uintptr_t>(&Core::jit_store32));
      }
      if (--left) g.add(dword[rsp + 8], 4);
    }
    write_back();
    end_transfer(in, exit);
    g.L(done);
  }

  // The SDRAM fast path of an LDM/STM whose aligned start is in eax: when
  // every word is a plain SDRAM access (and, for a store, no page it
  // writes holds translated code), the words as the bus moves them, each
  // at the bus's word cost (added to the clock); to `slow` otherwise.
  void emit_fast_multiple(const Insn& in, uint32_t count, int new_base_reg, Xbyak::Label& slow) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const bool l = op & (1u << 20);
    const uint32_t mask = op & 0xFFFF;
    const int bytes = static_cast<int>(4 * count);
    g.mov(r8d, eax);
    g.sub(r8d, kSdramBase);
    g.cmp(r8d, kSdramSize - static_cast<uint32_t>(bytes));
    g.ja(slow, Xbyak::CodeGenerator::T_NEAR);
    g.cmp(byte[at_bus(mem_.fast)], 0);
    g.je(slow, Xbyak::CodeGenerator::T_NEAR);
    if (!l) {
      emit_idle_watch_check(slow);
      // The first and the last word's pages (the same or adjacent).
      g.mov(r9d, r8d);
      g.shr(r9d, Bus::kPageShift);
      g.lea(r10d, ptr[r8 + bytes - 4]);
      g.shr(r10d, Bus::kPageShift);
      const Xbyak::RegExp code = at_bus(mem_.code);
      g.cmp(byte[code + r9], 0);
      g.jne(slow, Xbyak::CodeGenerator::T_NEAR);
      g.cmp(byte[code + r10], 0);
      g.jne(slow, Xbyak::CodeGenerator::T_NEAR);
      const Xbyak::RegExp dirty = at_bus(mem_.dirty);
      g.mov(byte[dirty + r9], 1);
      g.mov(byte[dirty + r10], 1);
      // The tracked range: any word's address in it.
      g.mov(r9d, dword[at_bus(mem_.track_lo)]);
      g.mov(ecx, dword[at_bus(mem_.track_len)]);
      g.xor_(esi, esi);
      for (uint32_t k = 0; k < count; ++k) {
        g.lea(r10d, ptr[r8 + static_cast<int>(kSdramBase + 4 * k)]);
        g.sub(r10d, r9d);
        g.cmp(r10d, ecx);
        g.adc(esi, 0);
      }
      Xbyak::Label untracked;
      g.test(esi, esi);
      g.jz(untracked);
      g.mov(byte[at_bus(mem_.track_dirty)], 1);
      g.L(untracked);
    }
    g.mov(ecx, dword[at_bus(mem_.costs) + 8]);
    g.imul(ecx, ecx, static_cast<int>(count));
    g.add(r14d, ecx);
    g.lea(r11, ptr[r12 + r8]);
    int at = 0;
    for (unsigned i = 0; i < 16; ++i) {
      if (!(mask & (1u << i))) continue;
      if (l) {
        g.mov(eax, dword[r11 + at]);
        g.mov(reg_at(i), eax);
      } else {
        if (static_cast<int>(i) == new_base_reg)
          g.mov(eax, dword[rsp + 12]);
        else if (i == arm::kPc)
          g.mov(eax, in.r15 + in.width);
        else
          g.mov(eax, reg_at(i));
        g.mov(dword[r11 + at], eax);
      }
      at += 4;
    }
  }

  // MRS: one cycle and a sequential fetch.
  void emit_mrs(const Insn& in) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    g.mov(eax, dword[rbx + ((in.op & (1u << 22)) ? static_cast<int>(offsetof(ArmState, spsr)) : kCpsr)]);
    g.mov(reg_at((in.op >> 12) & 0xF), eax);
    if (fold_) return;  // one and a sequential fetch: folded
    g.mov(eax, dword[rbx + in.seq]);
    g.inc(eax);
    add_cycles(eax);
  }

  // The multiplier's early termination from the operand in ecx, as the
  // interpreter counts it: 1-4 cycles by the significant bytes (signed:
  // leading bytes all ones count as insignificant too), added to esi.
  void emit_mul_wait(bool is_signed) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    g.mov(edx, ecx);
    if (is_signed) {
      g.sar(edx, 31);
      g.xor_(edx, ecx);
    }
    for (uint32_t limit : {0x100u, 0x10000u, 0x1000000u}) {
      g.cmp(edx, limit);
      g.cmc();
      g.adc(esi, 0);
    }
  }

  // MUL, MLA: one cycle, a non-sequential fetch, the multiplier's 1-4 and
  // one more to accumulate; MULS sets N and Z and takes C from the
  // shifter's last carry.
  void emit_mul(const Insn& in) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const bool mla = op & (1u << 21), s = (op & (1u << 20)) && !flags_dead_;
    const unsigned rd = (op >> 16) & 0xF, rn = (op >> 12) & 0xF, rs = (op >> 8) & 0xF, rm = op & 0xF;
    read_reg(eax, rm, in.pc);
    read_reg(ecx, rs, in.pc);
    g.mov(esi, dword[rbx + in.nonseq]);
    g.add(esi, mla ? 3 : 2);
    emit_mul_wait(true);
    add_cycles(esi);
    g.imul(eax, ecx);
    if (mla) {
      if (rn == arm::kPc)
        g.add(eax, in.pc);
      else
        g.add(eax, reg_at(rn));
    }
    g.mov(reg_at(rd), eax);
    if (s) {
      g.mov(ecx, dword[rbx + kShCarry]);
      g.test(ecx, ecx);
      g.setnz(cl);
      g.movzx(ecx, cl);
      set_nz(eax, true);
    }
  }

  // UMULL, UMLAL, SMULL, SMLAL: one cycle, a non-sequential fetch, the
  // multiplier's 1-4 and one more (two to accumulate); with S, N and Z of
  // the 64-bit result as the registers hold it (C and V stay).
  void emit_mul_long(const Insn& in) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const bool is_signed = op & (1u << 22), acc = op & (1u << 21), s = (op & (1u << 20)) && !flags_dead_;
    const unsigned rdhi = (op >> 16) & 0xF, rdlo = (op >> 12) & 0xF, rs = (op >> 8) & 0xF, rm = op & 0xF;
    read_reg(eax, rm, in.pc);
    read_reg(ecx, rs, in.pc);
    g.mov(esi, dword[rbx + in.nonseq]);
    g.add(esi, acc ? 4 : 3);
    emit_mul_wait(is_signed);
    add_cycles(esi);
    if (is_signed) {
      g.movsxd(rax, eax);
      g.movsxd(rcx, ecx);
    }
    g.imul(rax, rcx);
    if (acc) {
      g.mov(edx, reg_at(rdhi));
      g.shl(rdx, 32);
      g.mov(esi, reg_at(rdlo));
      g.or_(rdx, rsi);
      g.add(rax, rdx);
    }
    g.mov(reg_at(rdlo), eax);
    g.mov(rdx, rax);
    g.shr(rdx, 32);
    g.mov(reg_at(rdhi), edx);
    if (s) {
      // N from the high word; Z from both registers (one, if they are the same).
      if (rdlo == rdhi) g.mov(eax, edx);
      g.test(rax, rax);
      g.setz(r9b);
      g.shr(edx, 24);
      g.and_(edx, kFlagN);
      g.movzx(r9d, r9b);
      g.shl(r9d, 6);
      g.or_(edx, r9d);
      g.and_(byte[rbx + kFlags], static_cast<uint8_t>(~(kFlagN | kFlagZ)));
      g.or_(byte[rbx + kFlags], dl);
    }
  }

  // Operand 2 shifted by a register (its bottom byte) as the interpreter's
  // shifter: edx = the value, ecx = the amount; out: edx = the operand,
  // ecx = the carry.
  void emit_register_shift(unsigned type) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    Xbyak::Label zero, done;
    g.test(ecx, ecx);
    g.jz(zero, Xbyak::CodeGenerator::T_NEAR);
    switch (type) {
      case 0: {  // LSL: 1-32 by a 64-bit shift, the carry is bit 32
        Xbyak::Label big;
        g.cmp(ecx, 32);
        g.ja(big);
        g.mov(eax, edx);
        g.shl(rax, cl);
        g.mov(edx, eax);
        g.shr(rax, 32);
        g.mov(ecx, eax);
        g.and_(ecx, 1);
        g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
        g.L(big);
        g.xor_(edx, edx);
        g.xor_(ecx, ecx);
        break;
      }
      case 1: {  // LSR: 1-32, the carry is the last bit out
        Xbyak::Label big;
        g.cmp(ecx, 32);
        g.ja(big);
        g.dec(ecx);
        g.shr(edx, cl);
        g.mov(ecx, edx);
        g.and_(ecx, 1);
        g.shr(edx, 1);
        g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
        g.L(big);
        g.xor_(edx, edx);
        g.xor_(ecx, ecx);
        break;
      }
      case 2:  // ASR: 32 and more as 32
        g.mov(eax, 32);
        g.cmp(ecx, eax);
        g.cmova(ecx, eax);
        g.dec(ecx);
        g.sar(edx, cl);
        g.mov(ecx, edx);
        g.and_(ecx, 1);
        g.sar(edx, 1);
        break;
      default:  // ROR: by the amount's bottom five bits; the carry is the result's top bit
        g.ror(edx, cl);
        g.mov(ecx, edx);
        g.shr(ecx, 31);
        break;
    }
    g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
    g.L(zero);
    g.movzx(ecx, byte[rbx + kFlags]);
    g.shr(ecx, 5);
    g.and_(ecx, 1);
    g.L(done);
  }

  // Emits an inline data-processing instruction and charges its cycles
  // (one and a sequential fetch; one more for a shift by a register, which
  // also reads a PC operand one word further on).
  void emit_dp(const Insn& in) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t op = in.op;
    const bool imm = op & (1u << 25);
    const bool reg_shift = !imm && (op & 0x10);
    const unsigned opc = (op >> 21) & 0xF;
    const bool s = (op & (1u << 20)) != 0 && !flags_dead_;
    const unsigned rd = (op >> 12) & 0xF, rn = (op >> 16) & 0xF;
    const uint32_t pc_value = reg_shift ? in.r15 + 4 : in.pc;
    const bool logical = opc <= 1 || (opc >= 8 && opc <= 9) || opc >= 0xC;
    // An immediate without rotation and a register shifted left by 0 leave
    // the shifter's carry the C flag: a logical operation's flags keep C.
    const bool carry_kept = imm ? ((op >> 8) & 0xF) == 0 : !reg_shift && (op & 0xFF0) == 0;
    // The shifter's carry is wanted for the shifter state (ARM) and for the
    // flags of a logical operation that changes C.
    const bool carry = in.shifter || (s && logical && !carry_kept);
    auto c_in_to_ecx = [&] {
      if (!carry) return;
      g.movzx(ecx, byte[rbx + kFlags]);
      g.shr(ecx, 5);
      g.and_(ecx, 1);
    };
    // Operand 2 in edx (an immediate, but for the reversed subtractions,
    // goes into the operation as such), the shifter's carry in ecx (where
    // wanted).
    const bool imm_operand = imm && opc != 0x3 && opc != 0x7;
    // A register as such (shifted left by 0), where neither the shifter
    // state nor a reversed subtraction or BIC wants it in edx, goes into the
    // operation from the register file.
    const bool reg_operand =
        !imm && !in.shifter && (op & 0xFF0) == 0 && (op & 0xF) != arm::kPc && opc != 0x3 && opc != 0x7 && opc != 0xE;
    const Xbyak::Address rm_at = reg_at(op & 0xF);
    const Xbyak::Operand& op2 = reg_operand ? static_cast<const Xbyak::Operand&>(rm_at) : edx;
    uint32_t so = 0;
    if (imm) {
      const unsigned rotate = (op >> 7) & 0x1E;
      const uint32_t v = op & 0xFF;
      so = rotate ? (v >> rotate) | (v << (32 - rotate)) : v;
      if (!imm_operand) g.mov(edx, so);
      if (rotate) {
        if (carry) g.mov(ecx, so >> 31);
      } else {
        c_in_to_ecx();
      }
    } else if (reg_shift) {
      const unsigned rm = op & 0xF, rs = (op >> 8) & 0xF, type = (op >> 5) & 3;
      read_reg(edx, rm, pc_value);
      if (rs == arm::kPc)
        g.mov(ecx, in.r15 & 0xFF);
      else
        g.movzx(ecx, byte[rbx + kGprs + 4 * static_cast<int>(rs)]);
      emit_register_shift(type);
    } else {
      const unsigned rm = op & 0xF, type = (op >> 5) & 3, amount = (op >> 7) & 0x1F;
      if (!reg_operand) read_reg(edx, rm, pc_value);
      // The carry: bit `bit` of the operand before the shift.
      auto carry_bit = [&](unsigned bit) {
        if (!carry) return;
        g.mov(ecx, edx);
        if (bit) g.shr(ecx, bit);
        if (bit != 31) g.and_(ecx, 1);
      };
      switch (type) {
        case 0:
          if (amount == 0) {
            c_in_to_ecx();
          } else {
            carry_bit(32 - amount);
            g.shl(edx, amount);
          }
          break;
        case 1:
          if (amount == 0) {
            carry_bit(31);
            g.xor_(edx, edx);
          } else {
            carry_bit(amount - 1);
            g.shr(edx, amount);
          }
          break;
        case 2:
          if (amount == 0) {
            carry_bit(31);
            g.sar(edx, 31);
          } else {
            carry_bit(amount - 1);
            g.sar(edx, amount);
          }
          break;
        default:
          if (amount == 0) {  // RRX
            carry_bit(0);
            carry_in(esi);
            g.rcr(edx, 1);
          } else {
            carry_bit(amount - 1);
            g.ror(edx, amount);
          }
          break;
      }
    }
    if (in.shifter) {
      if (imm_operand)
        g.mov(dword[rbx + kShOp], so);
      else
        g.mov(dword[rbx + kShOp], edx);
      g.mov(dword[rbx + kShCarry], ecx);
    }
    if (opc != 0xD && opc != 0xF) read_reg(eax, rn, pc_value);  // MOV and MVN have no first operand
    bool arith = true, borrow = false;                          // flags from the x86 operation; C = !CF
    switch (opc) {
      case 0x0:
      case 0x8:
        if (imm_operand)
          g.and_(eax, so);
        else
          g.and_(eax, op2);
        arith = false;
        break;
      case 0x1:
      case 0x9:
        if (imm_operand)
          g.xor_(eax, so);
        else
          g.xor_(eax, op2);
        arith = false;
        break;
      case 0x2:
      case 0xA:
        if (imm_operand)
          g.sub(eax, so);
        else
          g.sub(eax, op2);
        borrow = true;
        break;
      case 0x3:
        g.sub(edx, eax);
        g.mov(eax, edx);
        borrow = true;
        break;
      case 0x4:
      case 0xB:
        if (imm_operand)
          g.add(eax, so);
        else
          g.add(eax, op2);
        break;
      case 0x5:
        carry_in(esi);
        if (imm_operand)
          g.adc(eax, so);
        else
          g.adc(eax, op2);
        break;
      case 0x6:
        carry_in(esi);
        g.cmc();
        if (imm_operand)
          g.sbb(eax, so);
        else
          g.sbb(eax, op2);
        borrow = true;
        break;
      case 0x7:
        carry_in(esi);
        g.cmc();
        g.sbb(edx, eax);
        g.mov(eax, edx);
        borrow = true;
        break;
      case 0xC:
        if (imm_operand)
          g.or_(eax, so);
        else
          g.or_(eax, op2);
        arith = false;
        break;
      case 0xD:
        if (imm_operand)
          g.mov(eax, so);
        else
          g.mov(eax, op2);
        arith = false;
        break;
      case 0xE:
        if (imm_operand) {
          g.and_(eax, ~so);
        } else {
          g.not_(edx);
          g.and_(eax, edx);
        }
        arith = false;
        break;
      default:
        if (imm_operand) {
          g.mov(eax, ~so);
        } else {
          g.mov(eax, op2);
          g.not_(eax);
        }
        arith = false;
        break;
    }
    if (opc < 8 || opc > 11) g.mov(reg_at(rd), eax);  // (leaves the x86 flags)
    if (s && arith && defer_) {
      g.lahf();
      g.seto(al);
      g.mov(word[rsp + 16], ax);
      pending_ = borrow ? Pending::Sub : Pending::Add;
    } else if (s && arith) {
      // NZCV from the x86 flags through a table: SF, ZF and CF from AH,
      // OF in bit 1 of the index.
      g.lahf();
      g.seto(al);
      g.movzx(ecx, ah);
      g.and_(ecx, 0xC1);
      g.movzx(eax, al);
      g.lea(ecx, ptr[rcx + rax * 2]);
      const Xbyak::RegExp table = at_core(borrow ? kSubFlags.data() : kAddFlags.data());
      g.movzx(eax, byte[table + rcx]);
      g.and_(byte[rbx + kFlags], static_cast<uint8_t>(~(kFlagN | kFlagZ | kFlagC | kFlagV)));
      g.or_(byte[rbx + kFlags], al);
    } else if (s) {
      set_nz(eax, !carry_kept);  // C from the shifter
    }
    if (fold_) {  // one and a sequential fetch folded (as when the condition fails), the shift's here
      if (reg_shift) g.inc(r14d);
      return;
    }
    g.mov(eax, dword[rbx + in.seq]);
    g.add(eax, reg_shift ? 2 : 1);
    add_cycles(eax);
  }

  // The flags byte's NZCV for an x86 flags index (SF bit 7, ZF bit 6, OF
  // bit 1, CF bit 0) after an addition, and after a subtraction (the ARM
  // carry is the x86 carry inverted).
  static constexpr std::array<uint8_t, 256> flags_table(bool borrow) {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned c = (i & 1) ^ (borrow ? 1u : 0u);
      t[i] = static_cast<uint8_t>(((i >> 7) & 1) << 7 | ((i >> 6) & 1) << 6 | c << 5 | ((i >> 1) & 1) << 4);
    }
    return t;
  }
  static constexpr std::array<uint8_t, 256> kAddFlags = flags_table(false), kSubFlags = flags_table(true);

  // The pipeline as the interpreter leaves it about to execute the
  // instruction at `at` (r15 one instruction ahead, the two words from
  // there prefetched), from the words translated. (While the instruction
  // before it executes, the pipeline is the same.)
  void emit_about_to_execute(uint32_t at, bool thumb) {
    using namespace Xbyak::util;
    const uint32_t w = thumb ? 2 : 4;
    code_.mov(dword[rbx + kPcOff], at + w);
    code_.mov(dword[rbx + kPf0], word_at(at, thumb));
    code_.mov(dword[rbx + kPf1], word_at(at + w, thumb));
  }

  // On into the block with `key` (its address, bit 0 set in Thumb state)
  // when the run loop would run it next: the clock before the next event,
  // the count below its limit (`count_one`: with the instruction that
  // branches there, not yet counted: the branch may have skipped idle
  // iterations, which count), the block translated and valid. `done`
  // instructions of this block are then done. Else to `fail`, the
  // instruction still uncounted.
  // The jump into the block is written into the code once the block is
  // translated, and taken out again when it is dropped (link(), unlink());
  // until then it goes to the next instruction, which undoes the counts.
  void emit_chain(uint32_t key, unsigned done, bool count_one, Xbyak::Label& fail) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    g.cmp(r14d, r15d);
    g.jge(fail, Xbyak::CodeGenerator::T_NEAR);
    if (count_one) {
      g.lea(rax, ptr[r13 + 1]);
      g.cmp(rax, qword[rbx + limit_off_]);
    } else {
      g.cmp(r13, qword[rbx + limit_off_]);
    }
    g.jae(fail, Xbyak::CodeGenerator::T_NEAR);
    if (count_one) g.inc(r13);
    g.add(qword[rbx + insns_off_], static_cast<int>(done));
    g.db(0xE9);  // jmp rel32
    uint8_t* rel = const_cast<uint8_t*>(code_.getCurr());
    g.dd(0);
    sites_.push_back({rel, rel + 4 + exec_delta_});
    links_.emplace(key, sites_.size() - 1);
    // (Into a block already there at once: the room is being written.)
    auto it = map_.find(key);
    if (it != map_.end() && it->second->valid) {
      const int32_t d = static_cast<int32_t>(it->second->chained - sites_.back().next);
      std::memcpy(rel, &d, 4);
    }
    if (count_one) g.dec(r13);
    g.sub(qword[rbx + insns_off_], static_cast<int>(done));
    g.jmp(fail, Xbyak::CodeGenerator::T_NEAR);
  }
  // A chained jump: where its displacement is written (write view) and
  // where the instruction after it runs (exec view).
  struct Site {
    uint8_t* rel;
    const uint8_t* next;
  };
  // Points `s` at `to` (an executable address), or (nullptr) at the
  // instruction after it. The displacement is written through the write
  // view; with the single mapping its page is writable meanwhile (never
  // while a block runs: translate() and settle() run between blocks).
  bool patch(const Site& s, const uint8_t* to) {
    const int32_t d = to ? static_cast<int32_t>(to - s.next) : 0;
    if (!buffer_.open(s.rel, 4)) return false;
    std::memcpy(s.rel, &d, 4);
    return buffer_.close(s.rel, 4);
  }
  // Jumps into blocks dropped since the last call are taken out (a block
  // that drops code leaves before it could take one).
  void settle() {
    if (unlink_.empty()) return;
    for (uint32_t key : unlink_) {
      auto range = links_.equal_range(key);
      for (auto it = range.first; it != range.second; ++it)
        if (!patch(sites_[it->second], nullptr)) lose_buffer();
    }
    unlink_.clear();
  }
  // The buffer's pages could not be switched: nothing translated may run
  // any more; the interpreter goes on alone.
  void lose_buffer() {
    flush();
    ok_ = false;
  }

  // A Thumb instruction's fix-up after its ARM form.
  void emit_thumb_after(const ThumbAsArm& m) {
    using namespace Xbyak::util;
    if (flags_dead_) return;
    if (m.after == ThumbAsArm::After::ClearV) {
      code_.and_(byte[rbx + kFlags], static_cast<uint8_t>(~kFlagV));
    } else if (m.after == ThumbAsArm::After::SetNZ) {
      code_.mov(eax, reg_at(m.nz_reg));
      set_nz(eax, false);
    }
  }

  // A branch at `addr` to the fixed address `target` (even; `thumb`: in
  // Thumb state), instruction `i` of the block, its condition passed and
  // its link written: the refill with the glue's work at a branch, one
  // cycle and a sequential fetch of its own, the refill's cycles, then on
  // into the target's block, or out through `after` with the pipeline set
  // for the target.
  // jit_branch_arm / jit_branch_thumb refill the pipeline through the glue
  // (its region switch and loop detectors, on the clock before this
  // instruction's cycles). When the target is in the fetch region the
  // glue set up last, with the bus timing of then, the block calls only
  // the loop detectors, and only where they look (idle skipping on, and
  // not the target where they last had nothing to do, in the same state);
  // the glue sees the pipeline as during any instruction. The pipeline
  // for the target is then written only when the block leaves: the block
  // chained into sets it at every exit. The words come from the region's
  // memory, as the interpreter fetches them.
  void emit_direct_branch(uint32_t addr, uint32_t target, bool thumb, unsigned i, Xbyak::Label& after) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t w = thumb ? 2 : 4, key = target | (thumb ? 1u : 0u);
    const int seq = thumb ? kSeq16 : kSeq32, nonseq = thumb ? kNonseq16 : kNonseq32;
    Xbyak::Label call;
    uint32_t mask = 0, base = 0;
    const BranchWindow* win = core_->branch_window;
    const uint32_t* region = fast_branches_ && win ? bus_.region_for(target, mask, base) : nullptr;
    if (region && region == core_->memory.activeRegion) {
      Xbyak::Label quiet, fill;
      g.mov(r11, reinterpret_cast<uintptr_t>(win));
      g.cmp(dword[r11 + static_cast<int>(offsetof(BranchWindow, region_base))], base);
      g.jne(call, Xbyak::CodeGenerator::T_NEAR);
      g.mov(rcx, reinterpret_cast<uintptr_t>(bus_.timing_generation_address()));
      g.mov(eax, dword[rcx]);
      g.cmp(eax, dword[r11 + static_cast<int>(offsetof(BranchWindow, timing_generation))]);
      g.jne(call, Xbyak::CodeGenerator::T_NEAR);
      g.cmp(dword[r11 + static_cast<int>(offsetof(BranchWindow, quiet_key))], key);
      g.je(quiet, Xbyak::CodeGenerator::T_NEAR);
      g.cmp(byte[r11 + static_cast<int>(offsetof(BranchWindow, idle_on))], 0);
      g.je(quiet, Xbyak::CodeGenerator::T_NEAR);
      Xbyak::Label watch;
      emit_leeway(win, target, thumb, quiet, watch);
      // The detectors look (they may skip cycles or run a counting loop's
      // passes); the region and its costs stay.
      g.L(watch);
      emit_about_to_execute(addr + w, thumb);
      g.mov(rdi, rbx);
      g.mov(esi, target);
      emit_call(reinterpret_cast<uintptr_t>(&Core::jit_branch_watch));
      g.L(quiet);
      // 1 + S, and the refill's N + S + 2 (the same region's costs).
      g.mov(eax, dword[rbx + seq]);
      g.lea(eax, ptr[rax + rax + 3]);
      g.add(eax, dword[rbx + nonseq]);
      add_cycles(eax);
      if (chain_) emit_chain(key, i + 1, true, fill);
      g.L(fill);
      g.mov(dword[rbx + kPcOff], target + w);
      for (unsigned k = 0; k < 2; ++k) {
        g.mov(rcx, reinterpret_cast<uintptr_t>(reinterpret_cast<const uint8_t*>(region) + ((target + k * w) & mask)));
        if (thumb)
          g.movzx(eax, word[rcx]);
        else
          g.mov(eax, dword[rcx]);
        g.mov(dword[rbx + (k ? kPf1 : kPf0)], eax);
      }
      g.jmp(after, Xbyak::CodeGenerator::T_NEAR);
    }
    g.L(call);
    g.mov(eax, dword[rbx + seq]);
    g.inc(eax);
    g.mov(dword[rsp], eax);
    emit_about_to_execute(addr + w, thumb);
    g.mov(rdi, rbx);
    g.mov(esi, target);
    emit_call(thumb ? reinterpret_cast<uintptr_t>(&Core::jit_branch_thumb)
                    : reinterpret_cast<uintptr_t>(&Core::jit_branch_arm));
    g.add(eax, dword[rsp]);
    add_cycles(eax);
    if (chain_) emit_chain(key, i + 1, true, after);
    g.jmp(after, Xbyak::CodeGenerator::T_NEAR);
  }

  // At a branch to `target` (`thumb`: in Thumb state) the loop detectors
  // look at (the window `win` in r11), the glue's usual steps where it
  // offers them (core/branch_window.h), on to `quiet`. The counting-loop
  // watch: in Thumb state it must stand started afresh (as the glue leaves
  // it at every Thumb branch); in ARM state, memory only memory, the
  // target another head than the watch's, which moves there. The idle
  // detector: another target than the candidate counted off the branches
  // it may still go away, or, with no candidate or one that has had its
  // time, a target the index of given-up points holds (alone in its
  // bucket) passed over. Else on to `watch`, nothing changed.
  void emit_leeway(const BranchWindow* win, uint32_t target, bool thumb, Xbyak::Label& quiet, Xbyak::Label& watch) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    constexpr auto kNear = Xbyak::CodeGenerator::T_NEAR;
    // (The usual arrival at the candidate first.)
    g.cmp(dword[r11 + static_cast<int>(offsetof(BranchWindow, idle_head))], target);
    g.je(watch, kNear);
    Xbyak::Label over;
    if (thumb) {
      g.cmp(dword[r11 + static_cast<int>(offsetof(BranchWindow, counted_head))], BranchWindow::kNoKey);
      g.jne(watch, kNear);
      emit_idle_leeway(win, target, quiet, over, watch);
      // Passed over: the target quiet, as the glue names it.
      g.L(over);
      set_quiet_key(target | 1u);
      g.jmp(quiet, kNear);
      return;
    }
    Xbyak::Label same, away, quiet_over, not_quiet;
    g.cmp(byte[r11 + static_cast<int>(offsetof(BranchWindow, arm_cheap))], 0);
    g.je(watch, kNear);
    g.cmp(dword[r11 + static_cast<int>(offsetof(BranchWindow, counted_head))], target);
    g.je(same, kNear);
    emit_idle_leeway(win, target, away, over, watch);
    // The watch moves to the target, on the clock before this
    // instruction's cycles. The target is quiet (a branch there again
    // changes nothing) when the idle detector passed over it and the watch
    // knows its code is not a counting loop's; no other target is.
    g.L(over);
    emit_counted_refuses(win, target, not_quiet);
    set_quiet_key(target);
    g.jmp(away, kNear);
    g.L(not_quiet);
    set_quiet_key(BranchWindow::kNoKey);
    g.L(away);
    g.mov(dword[r11 + static_cast<int>(offsetof(BranchWindow, counted_head))], target);
    g.mov(dword[r11 + static_cast<int>(offsetof(BranchWindow, counted_cycles))], r14d);
    g.mov(byte[r11 + static_cast<int>(offsetof(BranchWindow, counted_moved))], 1);
    g.jmp(quiet, kNear);
    // Its own head again: nothing for the watch when that is not a
    // counting loop's.
    g.L(same);
    emit_counted_refuses(win, target, watch);
    emit_idle_leeway(win, target, quiet, quiet_over, watch);
    g.L(quiet_over);
    set_quiet_key(target);
    g.jmp(quiet, kNear);
  }
  void set_quiet_key(uint32_t key) {
    using namespace Xbyak::util;
    code_.mov(dword[r11 + static_cast<int>(offsetof(BranchWindow, quiet_key))], key);
  }
  // To `no` unless the counting-loop watch knows that the code at
  // `target` is not a counting loop's.
  void emit_counted_refuses(const BranchWindow* win, uint32_t target, Xbyak::Label& no) {
    const unsigned slot = BranchWindow::counted_slot(target);
    emit_slot_holds(win->counted_refused_valid + slot, 1, win->counted_refused + slot, target, no);
  }
  // To `no` unless the byte at `tag` is `want` and the word at `owner` is
  // `target`: a slot of a table the glue publishes holds the target.
  void emit_slot_holds(const void* tag, uint8_t want, const uint32_t* owner, uint32_t target, Xbyak::Label& no) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    g.mov(rcx, reinterpret_cast<uintptr_t>(tag));
    g.cmp(byte[rcx], want);
    g.jne(no, Xbyak::CodeGenerator::T_NEAR);
    g.mov(rcx, reinterpret_cast<uintptr_t>(owner));
    g.cmp(dword[rcx], target);
    g.jne(no, Xbyak::CodeGenerator::T_NEAR);
  }
  // The idle detector's part of emit_leeway(), at another target than the
  // candidate: on to `away` (counted off), `over` (passed over) or `watch`.
  void emit_idle_leeway(const BranchWindow* win, uint32_t target, Xbyak::Label& away, Xbyak::Label& over,
                        Xbyak::Label& watch) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    Xbyak::Label given_up;
    g.mov(eax, dword[r11 + static_cast<int>(offsetof(BranchWindow, away))]);
    g.test(eax, eax);
    g.jz(given_up);
    g.dec(eax);
    g.mov(dword[r11 + static_cast<int>(offsetof(BranchWindow, away))], eax);
    g.jmp(away, Xbyak::CodeGenerator::T_NEAR);
    g.L(given_up);
    g.cmp(byte[r11 + static_cast<int>(offsetof(BranchWindow, given_up))], 0);
    g.je(watch, Xbyak::CodeGenerator::T_NEAR);
    const unsigned b = BranchWindow::refused_bucket(target);
    emit_slot_holds(win->refused_count + b, 1, win->refused_owner + b, target, watch);  // one point in the bucket
    g.jmp(over, Xbyak::CodeGenerator::T_NEAR);
  }

  // Thumb B, a conditional branch (its condition checked by the caller) or
  // BL's second half, at `addr`, instruction `i` of the block: a direct
  // branch where the target is known here (B, Bcond, and BL's second half
  // after its first half `prev` in the same block); else, the pipeline set
  // by the caller, through jit_branch_thumb with one cycle and a sequential
  // fetch and the refill's, and out through `after`.
  void emit_thumb_branch(const ThumbAsArm& m, const ThumbAsArm& prev, uint32_t addr, unsigned i, Xbyak::Label& after) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    if (!thumb_target_known(m, prev)) {
      g.mov(eax, dword[rbx + kSeq16]);
      g.inc(eax);
      g.mov(dword[rsp], eax);
      g.mov(esi, reg_at(arm::kLr));
      g.add(esi, m.offset);
      g.mov(reg_at(arm::kLr), m.target);
      g.mov(rdi, rbx);
      emit_call(reinterpret_cast<uintptr_t>(&Core::jit_branch_thumb));
      g.add(eax, dword[rsp]);
      add_cycles(eax);
      g.jmp(after, Xbyak::CodeGenerator::T_NEAR);
      return;
    }
    uint32_t target = m.target;
    if (m.kind == ThumbAsArm::Kind::LinkLow) {
      target = prev.target + m.offset;
      g.mov(reg_at(arm::kLr), m.target);
    }
    emit_direct_branch(addr, target & ~1u, true, i, after);
  }
  static bool thumb_target_known(const ThumbAsArm& m, const ThumbAsArm& prev) {
    return m.kind != ThumbAsArm::Kind::LinkLow || prev.kind == ThumbAsArm::Kind::LinkHigh;
  }

  Block* last_ = nullptr;

  // To `skip` unless condition `cond` holds for the CPSR's flags, by the
  // interpreter's table of the sixteen NZCV values; a condition on one
  // flag (EQ, NE, CS, CC, MI, PL, VS, VC) tests that flag alone.
  void emit_condition(unsigned cond, Xbyak::Label& skip) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t table = Core::condition_table(cond);
    for (unsigned flag = 0; flag < 4; ++flag) {  // V, C, Z, N: bits 28-31
      uint32_t when_set = 0;
      for (unsigned nzcv = 0; nzcv < 16; ++nzcv)
        if (nzcv & (1u << flag)) when_set |= 1u << nzcv;
      if (table != when_set && table != (~when_set & 0xFFFFu)) continue;
      g.test(byte[rbx + kFlags], 1u << (4 + flag));
      if (table == when_set)
        g.jz(skip, Xbyak::CodeGenerator::T_NEAR);
      else
        g.jnz(skip, Xbyak::CodeGenerator::T_NEAR);
      return;
    }
    g.movzx(eax, byte[rbx + kFlags]);
    g.shr(eax, 4);
    g.mov(ecx, table);
    g.bt(ecx, eax);
    g.jnc(skip, Xbyak::CodeGenerator::T_NEAR);
  }

  // An upper bound of the cycles instructions take (when their memory
  // accesses are plain SDRAM ones: a call into the bus checks again after
  // it): `k` plus so many sequential and non-sequential fetches of the
  // block's width and so many SDRAM accesses of each width (byte,
  // halfword, word), at the costs of the moment.
  struct Bound {
    int k = 0, seq = 0, nonseq = 0;
    int mem[3] = {0, 0, 0};
    Bound& operator+=(const Bound& o) {
      k += o.k;
      seq += o.seq;
      nonseq += o.nonseq;
      for (int j = 0; j < 3; ++j) mem[j] += o.mem[j];
      return *this;
    }
  };
  // The bound of one instruction that is not the block's last: an inline
  // one's cycles on every path it has without a call, a handler's (whose
  // call is followed by a check) only when its condition fails (one cycle
  // and a sequential fetch).
  static Bound bound_of(Emit kind, uint32_t op, bool conditional) {
    Bound b;
    if (conditional) {
      b.k = 1;
      b.seq = 1;
    }
    switch (kind) {
      case Emit::Dp: {
        const bool reg_shift = !(op & (1u << 25)) && (op & 0x10);
        b.k = reg_shift ? 2 : 1;
        b.seq = 1;
        break;
      }
      case Emit::Mrs:
        b.k = 1;
        b.seq = 1;
        break;
      case Emit::Mul:  // one, two more to accumulate, the multiplier's 1-4
        b.k += 2 + ((op & (1u << 21)) ? 1 : 0) + 3;
        b.nonseq += 1;
        break;
      case Emit::MulLong:
        b.k += 3 + ((op & (1u << 21)) ? 1 : 0) + 3;
        b.nonseq += 1;
        break;
      case Emit::Single:
      case Emit::Half: {
        const unsigned width = kind == Emit::Single ? ((op & (1u << 22)) ? 1 : 4) : ((op >> 5) & 3) == 2 ? 1 : 2;
        b.k += 1;
        b.nonseq += 1;
        b.mem[width >> 1] += 1;
        break;
      }
      case Emit::Multiple:
        b.k += 1;
        b.nonseq += 1;
        b.mem[2] += __builtin_popcount(op & 0xFFFF);
        break;
      case Emit::Call:
        break;
    }
    return b;
  }
  // To `decline` unless the clock plus `b` stays before the next event and
  // the count plus `ahead` below its limit.
  void emit_bound_check(const Bound& b, unsigned ahead, bool thumb, Xbyak::Label& decline) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    g.lea(eax, ptr[r14 + b.k]);
    auto add_times = [&](const Xbyak::Address& cost, int times) {
      if (!times) return;
      g.imul(ecx, cost, times);
      g.add(eax, ecx);
    };
    add_times(dword[rbx + (thumb ? kSeq16 : kSeq32)], b.seq);
    add_times(dword[rbx + (thumb ? kNonseq16 : kNonseq32)], b.nonseq);
    if (b.mem[0] || b.mem[1] || b.mem[2]) {
      const Xbyak::RegExp costs = at_bus(mem_.costs);
      for (int j = 0; j < 3; ++j) add_times(dword[costs + 4 * j], b.mem[j]);
    }
    g.cmp(eax, r15d);
    g.jge(decline, Xbyak::CodeGenerator::T_NEAR);
    g.lea(rax, ptr[r13 + static_cast<int>(ahead)]);
    g.cmp(rax, qword[rbx + limit_off_]);
    g.jae(decline, Xbyak::CodeGenerator::T_NEAR);
  }
  // Set by translate() for the instruction being emitted: the check to
  // make after a call into the interpreter or the bus (none after the
  // block's last instruction, nor while every instruction is checked).
  struct AfterCall {
    bool check = false;
    Bound bound;
    unsigned ahead = 0;
    Xbyak::Label* decline = nullptr;
  };
  AfterCall after_call_;
  bool thumb_block_ = false;
  // Set by translate() while it emits an instruction whose cycles (one and
  // a sequential fetch) it adds later.
  bool fold_ = false;
  void emit_after_call_check() {
    if (after_call_.check) emit_bound_check(after_call_.bound, after_call_.ahead, thumb_block_, *after_call_.decline);
  }

  // What an instruction emitted inline does to the flags (NZCV as in the
  // CPSR): those it writes whatever their old value (none when it is
  // conditional: it may not run), those it reads, and whether it is a
  // point where the CPSR must hold every flag (a call, an exit, a read of
  // the whole CPSR: everything not computed inline).
  struct FlagUse {
    uint32_t writes = 0, reads = 0;
    bool barrier = true;
    // A load or store computed inline: no flags written, and the CPSR read
    // only on its slow path, through the bus (see defer_).
    bool transfer = false;
    // An arithmetic operation's flags, which can wait in the x86 form.
    bool deferrable = false;
  };
  static constexpr uint32_t kNZCV = arm::kN | arm::kZ | arm::kC | arm::kV;
  static FlagUse flag_use(Emit kind, const Insn& in, ThumbAsArm::After after) {
    FlagUse f;
    const uint32_t op = in.op;
    const bool always = (op >> 28) == 0xE;
    const bool s = op & (1u << 20);
    switch (kind) {
      case Emit::Dp: {
        const bool imm = op & (1u << 25);
        const bool reg_shift = !imm && (op & 0x10);
        const unsigned opc = (op >> 21) & 0xF;
        const bool logical = opc <= 1 || (opc >= 8 && opc <= 9) || opc >= 0xC;
        const bool carry_kept = imm ? ((op >> 8) & 0xF) == 0 : !reg_shift && (op & 0xFF0) == 0;
        const bool rrx = !imm && !reg_shift && (op & 0xFE0) == 0x060;
        f.barrier = false;
        if (s) f.writes = logical ? (arm::kN | arm::kZ | (carry_kept ? 0 : arm::kC)) : kNZCV;
        // The carry in: the adds and subtractions with carry, RRX, a shift
        // by a register (by 0: C stays), and the shifter's carry of an
        // operand that keeps it (the ARM shifter state takes it).
        if (opc == 0x5 || opc == 0x6 || opc == 0x7 || rrx || reg_shift || (in.shifter && carry_kept)) f.reads = arm::kC;
        f.deferrable = s && !logical && after == ThumbAsArm::After::None;
        break;
      }
      case Emit::Single:
      case Emit::Half:
      case Emit::Multiple:
        f.barrier = false;
        f.transfer = true;
        // A register offset rotated with the carry (RRX) reads C.
        if (kind == Emit::Single && (op & (1u << 25)) && (op & 0xFE0) == 0x060) f.reads = arm::kC;
        break;
      case Emit::Mul:  // with S: N and Z of the product, C from the shifter's last carry
        f.barrier = false;
        if (s) f.writes = arm::kN | arm::kZ | arm::kC;
        break;
      case Emit::MulLong:
        f.barrier = false;
        if (s) f.writes = arm::kN | arm::kZ;
        break;
      default:
        return f;
    }
    if (after == ThumbAsArm::After::ClearV) f.writes |= arm::kV;
    if (after == ThumbAsArm::After::SetNZ) f.writes |= arm::kN | arm::kZ;
    if (!always) {
      f.reads = kNZCV;
      f.writes = 0;
      f.deferrable = false;
    }
    return f;
  }
  // Set by translate() while it emits an instruction whose flags nothing
  // reads: the next instructions write them all before anything reads
  // them, calls or leaves the block. The instruction computes no flags.
  bool flags_dead_ = false;
  // Set by translate() while it emits an arithmetic operation whose flags
  // are written again as dead ones, but only after loads or stores: they
  // are kept in the x86 form at [rsp + 16] (the OF byte, then AH) and
  // written into the CPSR only where a load or store goes through the bus
  // (emit_pending_flags()), or before an instruction that writes only some
  // of them. `pending_`: what [rsp + 16] holds.
  bool defer_ = false;
  enum class Pending : uint8_t { None, Add, Sub };
  Pending pending_ = Pending::None;
  // The pending flags into the CPSR. Clobbers r8-r11.
  void emit_pending_flags() {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    if (pending_ == Pending::None) return;
    g.movzx(r9d, byte[rsp + 17]);
    g.and_(r9d, 0xC1);
    g.movzx(r8d, byte[rsp + 16]);
    g.lea(r9d, ptr[r9 + r8 * 2]);
    const Xbyak::RegExp table = at_core(pending_ == Pending::Sub ? kSubFlags.data() : kAddFlags.data());
    g.movzx(r8d, byte[table + r9]);
    g.and_(byte[rbx + kFlags], static_cast<uint8_t>(~(kFlagN | kFlagZ | kFlagC | kFlagV)));
    g.or_(byte[rbx + kFlags], r8b);
  }

  Block* translate(uint32_t pc, bool thumb, bool checked_variant = false) {
    if (!ok_) return nullptr;
    const long page0 = page_of(host(pc));
    if (page0 < 0) return nullptr;  // no memory there
    if (buffer_.size() - code_.getSize() < kBlockRoom) flush();
    auto t0 = std::chrono::steady_clock::now();
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    const uint32_t w = thumb ? 2 : 4;
    const int kSeq = thumb ? kSeq16 : kSeq32;

    // The block is written through the buffer's writable view and runs
    // from its executable one.
    const uint8_t* room = code_.getCurr();
    if (!buffer_.open(room, kBlockRoom)) return nullptr;
    auto* fn = reinterpret_cast<Fn>(const_cast<uint8_t*>(code_.getCurr() + exec_delta_));
    // rbx: the core; r13: the instruction count (one more after each
    // instruction, as the interpreter's loop counts: whatever a handler or
    // the glue reads during an instruction excludes it; its limit stays in
    // the core, where the glue may move it); r12: the SDRAM's host memory;
    // r14d: the clock; r15d: the next event; rbp: the bus's anchor (see
    // at_bus()). A chained block comes in after this, with the same frame.
    g.push(rbx);
    g.push(r12);
    g.push(r13);
    g.push(r14);
    g.push(r15);
    g.push(rbp);
    g.sub(rsp, 24);  // [rsp]: the handlers' cycle count; [rsp + 8]: emitters' scratch
    g.mov(rbx, rdi);
    g.mov(rbp, reinterpret_cast<uintptr_t>(bus_anchor_));
    g.mov(r12, reinterpret_cast<uintptr_t>(mem_.sdram));
    sync_in();
    const uint8_t* chained = code_.getCurr() + exec_delta_;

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
    Xbyak::Label leave;
    std::vector<bool> before_used(n + 1, false), stored_used(n + 1, false), indirect_used(n + 1, false);
    // `indirect[k]`: instruction k-1's handler wrote the PC (a BX, a load
    // or move into the PC, an exception): on into the block there.
    std::vector<Xbyak::Label> indirect(n + 1);
    // `decline[k]`: instruction k-1 made a call, after which the block
    // cannot tell that the rest fits before the next event and the limit:
    // out with bit 1 of jit_exit set, through stored[k] after an inline
    // transfer, through after[k] after a handler.
    std::vector<Xbyak::Label> decline(n + 1);
    std::vector<char> decline_via(n + 1, 0);
    Xbyak::Label decline_at_entry;
    // Each instruction's bound, and from each on the bound of the rest of
    // the block but the last instruction (what the clock may advance before
    // the last one starts).
    std::vector<Bound> rest(n + 1);
    for (unsigned i = n - 1; i-- > 0;) {
      const uint32_t a = pc + i * w;
      const ThumbAsArm tm = thumb ? thumb_as_arm(words[i], a) : ThumbAsArm{};
      Bound b;
      if (tm.kind == ThumbAsArm::Kind::LinkHigh) {
        b.k = 1;
        b.seq = 1;
      } else {
        const uint32_t arm_op = thumb ? tm.arm : words[i];
        const Emit kind =
            thumb ? (tm.kind == ThumbAsArm::Kind::Arm ? classify_arm(tm.arm) : Emit::Call) : classify_arm(words[i]);
        const bool conditional =
            thumb ? tm.kind == ThumbAsArm::Kind::Branch && tm.cond != 0xE : (words[i] >> 28) != 0xE;
        b = bound_of(kind, arm_op, conditional);
      }
      rest[i] = rest[i + 1];
      rest[i] += b;
    }
    // A short block checks before every instruction: its bound would cost
    // more than the checks it saves.
    const bool checked = checked_variant || n < kBoundFrom;
    thumb_block_ = thumb;
    if (!checked && n > 1) emit_bound_check(rest[0], n - 1, thumb, decline_at_entry);
    // What becomes of each instruction's flags: dead where later ones
    // write them all again before anything reads them, calls or leaves the
    // block (it computes none); deferred where that comes only after loads
    // or stores (an arithmetic operation's wait in the x86 form, see
    // defer_); else computed. Only where the block checks its bound once: a
    // block that checks before every instruction may leave before any of
    // them.
    enum : char { kFlagsLive, kFlagsDead, kFlagsDeferred };
    std::vector<FlagUse> uses(n);
    for (unsigned i = 0; i < n; ++i) {
      const uint32_t a = pc + i * w;
      const ThumbAsArm tm = thumb ? thumb_as_arm(words[i], a) : ThumbAsArm{};
      if (!thumb || tm.kind == ThumbAsArm::Kind::Arm) {
        const uint32_t arm_op = thumb ? tm.arm : words[i];
        uses[i] = flag_use(classify_arm(arm_op), thumb ? Insn::thumb(tm, a) : Insn::arm(arm_op, a), tm.after);
      } else if (tm.kind == ThumbAsArm::Kind::LinkHigh) {
        uses[i].barrier = false;
      }
    }
    std::vector<char> flags_plan(n, kFlagsLive);
    for (unsigned i = 0; i < n && !checked; ++i) {
      const FlagUse& f = uses[i];
      if (f.barrier || !f.writes) continue;
      uint32_t left = f.writes;
      bool crossed = false;
      for (unsigned j = i + 1; j < n; ++j) {
        const FlagUse& u = uses[j];
        if (u.barrier || (u.reads & left)) break;
        if (u.transfer) {
          crossed = true;
          continue;
        }
        left &= ~u.writes;
        if (!left) {
          flags_plan[i] = !crossed ? kFlagsDead : f.deferrable ? kFlagsDeferred : kFlagsLive;
          break;
        }
      }
    }
    pending_ = Pending::None;
    bool last_inline = false;
    // Instructions whose cycles (one and a sequential fetch each) and count
    // are yet to be added.
    int folded_seq = 0, folded_count = 0;
    auto flush_folded = [&] {
      if (folded_seq) {
        if (folded_seq == 1) {
          g.add(r14d, dword[rbx + kSeq]);
        } else {
          g.imul(eax, dword[rbx + kSeq], folded_seq);
          g.add(r14d, eax);
        }
        g.add(r14d, folded_seq);
      }
      if (folded_count) g.add(r13, folded_count);
      folded_seq = folded_count = 0;
    };
    addr = pc;
    for (unsigned i = 0; i < n; ++i, addr += w) {
      const uint32_t op = words[i];
      if (i > 0 && checked) {
        g.cmp(r14d, r15d);
        g.jge(before[i], Xbyak::CodeGenerator::T_NEAR);
        g.cmp(r13, qword[rbx + limit_off_]);
        g.jae(before[i], Xbyak::CodeGenerator::T_NEAR);
        before_used[i] = true;
      }
      // Thumb code: the ARM form where an emitter computes it, B, Bcond and
      // BL here; the rest by the Thumb handler.
      const ThumbAsArm tm = thumb ? thumb_as_arm(op, addr) : ThumbAsArm{};
      Emit kind = thumb ? Emit::Call : classify_arm(op);
      if (tm.kind == ThumbAsArm::Kind::Arm) kind = classify_arm(tm.arm);
      const bool link_high = tm.kind == ThumbAsArm::Kind::LinkHigh;
      // One cycle and a sequential fetch whether or not the condition
      // holds, no call and no exit: its cycles and count are added with
      // those of its neighbours, before the next instruction that may call
      // or leave.
      fold_ = !checked && (kind == Emit::Dp || kind == Emit::Mrs || link_high);
      if (!fold_) flush_folded();
      if (fold_) ++folded_seq;
      // After a call in this instruction: the rest from the next one on.
      after_call_ = AfterCall{};
      if (!checked && i + 1 < n) {
        after_call_.check = true;
        after_call_.bound = rest[i + 1];
        after_call_.ahead = n - 1 - i;
        after_call_.decline = &decline[i + 1];
      }
      const bool branch =
          thumb ? tm.kind == ThumbAsArm::Kind::Branch || tm.kind == ThumbAsArm::Kind::LinkLow : inline_branch(op);
      const ThumbAsArm prev = thumb && i > 0 ? thumb_as_arm(words[i - 1], addr - 2) : ThumbAsArm{};
      // A branch to a fixed address sets the pipeline where it needs it.
      const bool direct = branch && (!thumb || thumb_target_known(tm, prev));
      // Pending flags stay pending up to an instruction that computes them
      // all again (the plan leaves no other reader or writer of them
      // before that: this is for safety).
      if (pending_ != Pending::None) {
        const FlagUse& u = uses[i];
        const bool computes = u.writes && flags_plan[i] != kFlagsDead;
        if (u.barrier || u.reads || (computes && (kNZCV & ~u.writes))) emit_pending_flags();
        if (u.barrier || u.reads || computes) pending_ = Pending::None;
      }
      if (kind == Emit::Call && !link_high && !direct) emit_about_to_execute(addr + w, thumb);
      Xbyak::Label skip, done;
      const unsigned cond = thumb ? tm.cond : op >> 28;
      const bool conditional = thumb ? branch && cond != 0xE : cond != 0xE;
      if (conditional) emit_condition(cond, skip);
      if (kind != Emit::Call) {
        flags_dead_ = flags_plan[i] == kFlagsDead;
        defer_ = flags_plan[i] == kFlagsDeferred;
        if (emit_inline(kind, thumb ? Insn::thumb(tm, addr) : Insn::arm(op, addr), stored[i + 1])) {
          before_used[i + 1] = stored_used[i + 1] = true;
          if (after_call_.check) decline_via[i + 1] = 's';
        }
        if (thumb) emit_thumb_after(tm);
        flags_dead_ = defer_ = false;
      } else if (link_high) {  // BL's first half: the link register, one cycle and a sequential fetch
        g.mov(reg_at(arm::kLr), tm.target);
        if (!fold_) {
          g.mov(eax, dword[rbx + kSeq]);
          g.inc(eax);
          add_cycles(eax);
        }
      } else if (thumb && branch) {
        emit_thumb_branch(tm, prev, addr, i, after[i + 1]);
      } else if (branch) {
        // B, BL: the link, then the branch.
        if (op & (1u << 24)) g.mov(reg_at(arm::kLr), addr + 4);
        const int32_t offset = static_cast<int32_t>(op << 8) >> 6;
        emit_direct_branch(addr, addr + 8 + static_cast<uint32_t>(offset), false, i, after[i + 1]);
      } else {
        g.mov(eax, dword[rbx + kSeq]);
        g.inc(eax);
        g.mov(dword[rsp], eax);
        g.mov(rdi, rbx);
        g.mov(esi, thumb ? (op & 0xFFFF) : op);
        g.mov(rdx, rsp);
        auto handler = thumb ? Core::thumb_handler(op) : Core::arm_handler(op);
        emit_call(reinterpret_cast<uintptr_t>(handler));
        g.add(r14d, dword[rsp]);
        g.cmp(dword[rbx + kPcOff], addr + 2 * w);
        if (chain_) {
          g.jne(indirect[i + 1], Xbyak::CodeGenerator::T_NEAR);
          indirect_used[i + 1] = true;
        } else {
          g.jne(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
        }
        if (!(thumb ? no_memory_thumb(op) : no_memory_arm(op))) {
          g.cmp(byte[rbx + exit_off_], 0);
          g.jne(after[i + 1], Xbyak::CodeGenerator::T_NEAR);
        }
        if (after_call_.check) {
          emit_after_call_check();
          decline_via[i + 1] = 'a';
        }
      }
      if (conditional) {
        g.jmp(done, Xbyak::CodeGenerator::T_NEAR);
        g.L(skip);
        if (!fold_) {
          g.add(r14d, dword[rbx + kSeq]);
          g.inc(r14d);
        }
        // A branch not taken goes on into the block after it as a taken
        // one goes into its target's, or sets the pipeline for it.
        if (direct) {
          Xbyak::Label fill;
          if (chain_) emit_chain((addr + w) | (thumb ? 1u : 0u), i + 1, true, fill);
          g.L(fill);
          emit_about_to_execute(addr + w, thumb);
        }
        g.L(done);
      }
      if (fold_)
        ++folded_count;
      else
        g.inc(r13);
      last_inline = kind != Emit::Call || link_high;
    }
    fold_ = false;
    flush_folded();
    emit_pending_flags();  // (none: the plan has them written before the end)
    pending_ = Pending::None;
    // The end of the block: after a handler the pipeline is set, after an
    // inline instruction it is set here. A block that ends at a page's end
    // or at its length goes on into the block after it, as a branch goes
    // into its target's.
    if (last_inline && chain_ && !(thumb ? ends_block_thumb(words[n - 1]) : ends_block_arm(words[n - 1]))) {
      const uint32_t at = pc + n * w;
      Xbyak::Label fill;
      emit_chain(at | (thumb ? 1u : 0u), n, false, fill);
      g.L(fill);
      emit_about_to_execute(at, thumb);
      g.jmp(out[n], Xbyak::CodeGenerator::T_NEAR);
    } else if (last_inline) {
      before_used[n] = true;
      g.jmp(before[n], Xbyak::CodeGenerator::T_NEAR);
    } else {
      g.jmp(out[n], Xbyak::CodeGenerator::T_NEAR);
    }
    after_call_ = AfterCall{};
    if (!checked && n > 1) {
      // (A block chained into finds the pipeline unset.)
      g.L(decline_at_entry);
      emit_about_to_execute(pc, thumb);
      g.or_(byte[rbx + exit_off_], 2);
      g.jmp(leave, Xbyak::CodeGenerator::T_NEAR);
    }
    // Exits are written where something jumps to them (a label is given an
    // id when first referenced), the pipeline's setting falling through
    // into the count's.
    for (unsigned k = 1; k <= n; ++k) {
      if (decline_via[k]) {
        g.L(decline[k]);
        g.or_(byte[rbx + exit_off_], 2);
        g.jmp(decline_via[k] == 's' ? stored[k] : after[k], Xbyak::CodeGenerator::T_NEAR);
      }
      if (after[k].getId() != 0) {
        g.L(after[k]);
        g.inc(r13);
        g.jmp(out[k], Xbyak::CodeGenerator::T_NEAR);
      }
      if (indirect_used[k]) {
        g.L(indirect[k]);
        g.inc(r13);
        emit_lookup(out[k], k);
      }
      if (stored_used[k]) {
        g.L(stored[k]);
        g.inc(r13);
        g.jmp(before[k], Xbyak::CodeGenerator::T_NEAR);
      }
      if (before_used[k]) {
        g.L(before[k]);
        emit_about_to_execute(pc + k * w, thumb);
      }
      if (before_used[k] || out[k].getId() != 0) {
        g.L(out[k]);
        g.add(qword[rbx + insns_off_], static_cast<int>(k));
        g.jmp(leave, Xbyak::CodeGenerator::T_NEAR);
      }
    }
    g.L(leave);
    sync_out();
    g.add(rsp, 24);
    g.pop(rbp);
    g.pop(r15);
    g.pop(r14);
    g.pop(r13);
    g.pop(r12);
    g.pop(rbx);
    g.ret();
    if (!buffer_.close(room, kBlockRoom)) {
      // The pages stay writable and cannot run: nothing translated runs
      // any more, the interpreter goes on alone.
      flush();
      ok_ = false;
      return nullptr;
    }

    blocks_.emplace_back();
    Block* b = &blocks_.back();
    b->fn = fn;
    b->chained = chained;
    b->key = pc | (thumb ? 1u : 0u);
    b->w0 = words[0];
    b->w1 = word_at(pc + w, thumb);
    b->checked = checked_variant;
    {
      auto* start = const_cast<uint8_t*>(host(pc));
      const auto* region_end =
          reinterpret_cast<const uint8_t*>(core_->memory.activeRegion) + (core_->memory.activeMask | 3) + 1;
      b->host = start;
      b->bytes = static_cast<uint32_t>(std::min<ptrdiff_t>(addr + 2 * w - pc, region_end - start));
    }
    if (checked_variant) {
      checked_[b->key] = b;
    } else {
      map_[b->key] = b;
      // Chained branches to here now come in.
      auto range = links_.equal_range(b->key);
      for (auto it = range.first; it != range.second; ++it)
        if (!patch(sites_[it->second], b->chained)) {
          lose_buffer();
          return nullptr;
        }
    }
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
    if (checked_variant) ++stats_.checked_blocks;
    stats_.instructions += n;
    stats_.translate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return b;
  }

  // After a handler wrote the PC, with k instructions of this block done:
  // on into the block for the new state when the run loop would run it
  // next (the clock before the next event, the count below its limit, no
  // code dropped, the fast table's block for the PC and state, valid, with
  // the pipeline's words), else to `out`.
  void emit_lookup(Xbyak::Label& out, unsigned k) {
    using namespace Xbyak::util;
    Xbyak::CodeGenerator& g = code_;
    constexpr int kThumbOff = static_cast<int>(offsetof(ArmState, thumb));
    g.cmp(byte[rbx + exit_off_], 0);
    g.jne(out, Xbyak::CodeGenerator::T_NEAR);
    g.cmp(r14d, r15d);
    g.jge(out, Xbyak::CodeGenerator::T_NEAR);
    g.cmp(r13, qword[rbx + limit_off_]);
    g.jae(out, Xbyak::CodeGenerator::T_NEAR);
    // The key: the address of the instruction to run (r15 is one
    // instruction ahead of it after a refill), bit 0 set in Thumb state.
    g.movzx(ecx, byte[rbx + kThumbOff]);
    g.mov(eax, dword[rbx + kPcOff]);
    g.lea(eax, ptr[rax + rcx * 2 - 4]);
    g.or_(eax, ecx);
    g.mov(edx, eax);
    g.shr(edx, 1);
    g.and_(edx, static_cast<uint32_t>(kFast - 1));
    g.mov(r11, reinterpret_cast<uintptr_t>(fast_.data()));
    g.mov(r11, qword[r11 + rdx * 8]);
    g.test(r11, r11);
    g.jz(out, Xbyak::CodeGenerator::T_NEAR);
    g.cmp(dword[r11 + static_cast<int>(offsetof(Block, key))], eax);
    g.jne(out, Xbyak::CodeGenerator::T_NEAR);
    g.cmp(byte[r11 + static_cast<int>(offsetof(Block, valid))], 0);
    g.je(out, Xbyak::CodeGenerator::T_NEAR);
    g.mov(eax, dword[rbx + kPf0]);
    g.cmp(eax, dword[r11 + static_cast<int>(offsetof(Block, w0))]);
    g.jne(out, Xbyak::CodeGenerator::T_NEAR);
    g.mov(eax, dword[rbx + kPf1]);
    g.cmp(eax, dword[r11 + static_cast<int>(offsetof(Block, w1))]);
    g.jne(out, Xbyak::CodeGenerator::T_NEAR);
    g.mov(rax, reinterpret_cast<uintptr_t>(&stats_.entries));
    g.inc(qword[rax]);
    g.add(qword[rbx + insns_off_], static_cast<int>(k));
    g.jmp(qword[r11 + static_cast<int>(offsetof(Block, chained))]);
  }

  void register_span(long page, Block* b, uint32_t lo, uint32_t hi) {
    const auto p = static_cast<size_t>(page);
    PageCode& code = code_by_page_[static_cast<uint32_t>(p)];
    code.spans.push_back({b, static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
    code.lines |= line_mask(lo, hi);
    bus_.code_pages()[p] = 1;
  }

  Core* core_;
  Bus& bus_;
  Bus::JitAccess mem_;
  // The bus state the fast paths read lies mostly near this (in the bus).
  const uint8_t* bus_anchor_ = reinterpret_cast<const uint8_t*>(mem_.fast);
  bool fast_mem_ = true;
  CodeBuffer buffer_;
  Xbyak::CodeGenerator code_;  // writes into buffer_'s writable view
  ptrdiff_t exec_delta_;       // from a byte written there to where it runs
  bool ok_ = false;
  int exit_off_ = 0, insns_off_ = 0, count_off_ = 0, limit_off_ = 0;
  std::unordered_map<uint32_t, Block*> map_;
  std::unordered_map<uint32_t, Block*> checked_;  // the blocks that check before every instruction
  bool chain_ = true;
  bool fast_branches_ = true;
  std::unordered_multimap<uint32_t, size_t> links_;  // target key -> sites_ of jumps there
  std::vector<Site> sites_;
  std::vector<uint32_t> unlink_;  // keys of blocks dropped, their jumps still in (settle())
  std::array<Block*, kFast> fast_{};
  // Per page, how often each halfword address started a block in the
  // interpreter (up to kHotAfter).
  std::vector<std::unique_ptr<std::array<uint8_t, Bus::kPageSize / 2>>> heat_;
  std::deque<Block> blocks_;
  // The pages holding translated code (a few of the bus's pages: found
  // when written, not indexed by every page number): the blocks' spans in
  // each and the 16-byte lines they read.
  struct PageCode {
    std::vector<Span> spans;
    uint64_t lines = 0;
  };
  std::unordered_map<uint32_t, PageCode> code_by_page_;
  Stats stats_;
};

}  // namespace ev40::jit
