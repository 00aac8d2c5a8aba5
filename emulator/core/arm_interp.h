// Our ARMv4T interpreter (ARM and Thumb states) on ArmState.
//
// Timing: every instruction charges its cycles the way the rest of the
// emulator has always counted them: one cycle plus a sequential fetch for
// the instruction itself, a branch's refill two cycles plus a non-sequential
// and a sequential fetch, a data access what the bus says plus a
// non-sequential in place of a sequential fetch, an internal cycle for a
// register-specified shift and a load, the multiplier's 1-4 cycles by the
// operand's significant bytes. Costs come from the host (the bus and the
// region the PC is in), so wait states follow the memory controller.
//
// The Host supplies:
//   uint32_t load(addr, width, int* cycles)    addr aligned to width
//   void store(addr, value, width, int* cycles)
//   void set_active_region(addr)               sets memory.* for fetches from addr
//   void process_events()                      the clock reached nextEvent
//   void swi()                                 an SWI executed (enter with raise_swi())
//   void undefined(uint32_t opcode)            an undefined instruction (raise_undefined())
//   void cpsr_written()                        the CPSR changed by an instruction
//
// run() executes one instruction (after the events due, if any); run_loop()
// runs until cycles reach nextEvent, then has the events processed. Anything
// that may change the state (a mode switch) brings nextEvent to now so the
// loop returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/arm_state.h"

namespace ev40 {

// Registers, flags and banks live in the ArmState base; this class adds the two-slot pipeline.
// Between instructions gprs[kPc] is the address held in prefetch[1] and prefetch[0] is the
// instruction before it. A step advances both first, so a handler for the instruction at A sees PC
// = A+8 in ARM state and A+4 in Thumb. Code that moves the PC must refill through write_pc_arm(),
// write_pc_thumb() or write_pc() and charge the cycles they return.
template <class Host>
class ArmInterp : public ArmState {
 public:
  // Must be set before reset() or any step: even reset() calls through it to choose the region for
  // its first fetches.
  Host* host = nullptr;

  // The events come first and the state is tested after them, since an event may raise an
  // interrupt that leaves Thumb state. process_events() has to move nextEvent beyond cycles, or
  // this loop does not end.
  void run() {
    while (cycles >= nextEvent) host->process_events();
    if (thumb)
      thumb_step();
    else
      arm_step();
  }

  // One instruction, whatever the event clock says.
  void step() {
    if (thumb)
      thumb_step();
    else
      arm_step();
  }

  // The state is tested once, outside the loops, for speed. That holds because set_state() sets
  // nextEvent to the current cycles on a change: the loop condition then fails after the
  // instruction, and the next call picks the other step function. When cycles have already reached
  // nextEvent no instruction runs and just the events are processed.
  void run_loop() {
    if (thumb) {
      while (cycles < nextEvent) thumb_step();
    } else {
      while (cycles < nextEvent) arm_step();
    }
    host->process_events();
  }

  // As run_loop() without the events: until cycles reach nextEvent or
  // `count` (one more per instruction executed) reaches `limit`.
  void run_counted(uint64_t& count, uint64_t limit) {
    // Returns on a change between ARM and Thumb too, because set_state() pulls nextEvent back. The
    // caller therefore cannot take count < limit on return to mean that a scheduled event is due.
    if (thumb) {
      while (cycles < nextEvent && count < limit) {
        thumb_step();
        ++count;
      }
    } else {
      while (cycles < nextEvent && count < limit) {
        arm_step();
        ++count;
      }
    }
  }

  // Power-on state as the core starts: system mode, ARM state, every
  // register zero, executing from 0.
  void reset() {
    // The current registers and the banked copies are cleared by hand, and privilegeMode is
    // assigned directly. With everything zero there is nothing to swap between banks.
    for (auto& r : gprs) r = 0;
    for (int b = 0; b < 6; ++b) {
      for (auto& r : bankedRegisters[b]) r = 0;
      bankedSPSRs[b] = 0;
    }
    privilegeMode = arm::kSystem;
    cpsr = arm::kSystem;
    spsr = 0;
    shifterOperand = 0;
    shifterCarryOut = 0;
    // set_state() returns at once when the state is unchanged, so thumb is first made true to
    // force the switch to ARM and have the T bit and the fetch mask set to match.
    thumb = true;
    set_state(false);
    write_pc_arm();
    // The refill just made is not charged: its returned cycles are dropped and the clock starts at
    // 0. With nextEvent also 0, the first run() goes to process_events() before any instruction.
    cycles = 0;
    nextEvent = 0;
    halted = 0;
  }

  void raise_irq() {
    if (cpsr & arm::kI) return;
    // Taken before anything changes, so that it still has the old mode and T bit; the return from
    // the handler depends on both.
    uint32_t saved = cpsr;
    int32_t width = thumb ? 2 : 4;
    // The mode is switched before LR and spsr are written, so that both land in IRQ mode's bank
    // and the interrupted mode keeps its own LR.
    set_privilege_mode(arm::kIrq);
    cpsr = (cpsr & ~0x1Fu) | arm::kIrq;
    gprs[arm::kLr] = wrap(gprs[arm::kPc], 4 - width);
    gprs[arm::kPc] = static_cast<int32_t>(arm::kVecIrq);
    set_state(false);
    cycles += write_pc_arm();
    spsr = saved;
    cpsr |= arm::kI;
    // A taken interrupt ends the halt, whereas enter() leaves the flag alone.
    halted = 0;
  }

  // For use while the SWI or undefined instruction is executing, when PC is two instructions
  // ahead; enter() relies on that to work out the return address.
  void raise_swi() { enter(arm::kSupervisor, arm::kVecSwi); }
  void raise_undefined() { enter(arm::kUndefined, arm::kVecUndefined); }

  // ARM state or Thumb state as the T bit says (an MSR, an SPSR restore).
  void set_state(bool to_thumb) {
    // The comparison is with the thumb field and not with the T bit in cpsr. cpsr_changed()
    // depends on this, because there the CPSR already holds the new T bit when the call is made.
    if (to_thumb == thumb) return;
    thumb = to_thumb;
    if (to_thumb) {
      cpsr |= arm::kT;
      // Bit 1 of the fetch mask decides the alignment of fetches: kept in Thumb state to reach
      // both halfwords of a word, cleared in ARM state so that fetches are word-aligned.
      memory.activeMask |= 2;
    } else {
      cpsr &= ~arm::kT;
      memory.activeMask &= ~2u;
    }
    // Ends run_loop() and run_counted() after the current instruction, since their inner loops are
    // tied to one state.
    nextEvent = cycles;
  }

  // For the translator (core/jit): the handler an instruction runs once its
  // condition passed (ARM) or it was fetched (Thumb), with the cycles of the
  // instruction so far in `cc`; and the condition check itself.
  using Handler = void (*)(ArmInterp*, uint32_t, int&);
  // Bits 27-20 become index bits 11-4 and bits 7-4 become index bits 3-0. MOV R0, R0 (0xE1A00000)
  // gives 0x1A0. The condition field is not part of the index, so the caller has to test it first.
  static Handler arm_handler(uint32_t opcode) { return kArmTable[((opcode >> 16) & 0xFF0) | ((opcode >> 4) & 0xF)]; }
  static Handler thumb_handler(uint32_t op) { return kThumbTable[(op >> 8) & 0xFF]; }
  // The result has one bit per NZCV value, to be tested as (table >> (cpsr >> 28)) & 1, the way
  // passes() does.
  static uint16_t condition_table(unsigned cond) { return kConditions[cond & 0xF]; }
  // The data accesses and the branch refill as the handlers make them.
  static uint32_t jit_load32(ArmInterp* c, uint32_t addr, int* cc) { return c->load32(addr, cc); }
  static uint32_t jit_load8(ArmInterp* c, uint32_t addr, int* cc) { return c->load8(addr, cc); }
  static uint32_t jit_load16(ArmInterp* c, uint32_t addr, int* cc) { return c->load16(addr, cc); }
  // LDRSB and LDRSH: a misaligned LDRSH sign-extends the byte it reads.
  static uint32_t jit_load_s8(ArmInterp* c, uint32_t addr, int* cc) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c->load8(addr, cc))));
  }
  static uint32_t jit_load_s16(ArmInterp* c, uint32_t addr, int* cc) {
    const uint32_t h = c->load16(addr, cc);
    return (addr & 1) ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(h)))
                      : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h)));
  }
  static void jit_store16(ArmInterp* c, uint32_t addr, uint32_t v, int* cc) { c->store16(addr, v, cc); }
  static void jit_store32(ArmInterp* c, uint32_t addr, uint32_t v, int* cc) { c->store32(addr, v, cc); }
  static void jit_store8(ArmInterp* c, uint32_t addr, uint32_t v, int* cc) { c->store8(addr, v, cc); }
  // B/BL in ARM state to `target` (the link register is the caller's):
  // the refill's cycles.
  static int32_t jit_branch_arm(ArmInterp* c, uint32_t target) {
    // Returns the refill's cycles without adding them to the clock; they are the caller's to
    // charge.
    c->gprs[arm::kPc] = static_cast<int32_t>(target);
    return c->write_pc_arm();
  }
  // The same in Thumb state (B, a conditional branch taken, BL).
  static int32_t jit_branch_thumb(ArmInterp* c, uint32_t target) {
    c->gprs[arm::kPc] = static_cast<int32_t>(target);
    return c->write_pc_thumb();
  }

 private:
  // Register arithmetic wraps round (two's complement).
  static int32_t wrap(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
  // Arithmetic shift right by 0-31.
  static uint32_t asr(uint32_t v, unsigned s) { return (v >> 31) ? ~(~v >> s) : v >> s; }
  static uint32_t ror(uint32_t v, unsigned r) {
    // Rotation by 0 needs its own branch, because v << 32 is undefined for a 32-bit value.
    r &= 31;
    return r ? (v >> r) | (v << (32 - r)) : v;
  }
  // Reads the host's memory directly through the active region, with no call to the host and no
  // cycles charged; the step functions add the fetch cost. activeRegion and activeMask must
  // already suit the address, which is why a refill calls set_active_region() first. The bytes are
  // taken in the order of the machine the emulator runs on.
  uint32_t fetch32(uint32_t addr) const {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(memory.activeRegion) + (addr & memory.activeMask), 4);
    return v;
  }
  uint32_t fetch16(uint32_t addr) const {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(memory.activeRegion) + (addr & memory.activeMask), 2);
    return v;
  }

  // Data accesses as the bus callbacks have always made them: a misaligned
  // word or halfword load reads the aligned unit and rotates it.
  uint32_t load32(uint32_t addr, int* c) { return ror(host->load(addr & ~3u, 4, c), (addr & 3) * 8); }
  // An odd address leaves the addressed byte lowest and the other at the top: the halfword 0x2211
  // read at an odd address gives 0x11000022. The signed halfword loads count on this when they
  // sign-extend the low byte.
  uint32_t load16(uint32_t addr, int* c) { return ror(host->load(addr & ~1u, 2, c), (addr & 1) * 8); }
  uint32_t load8(uint32_t addr, int* c) { return host->load(addr, 1, c); }
  // Stores drop the low address bits without rotating the value, unlike the loads.
  void store32(uint32_t addr, uint32_t v, int* c) { host->store(addr & ~3u, v, 4, c); }
  void store16(uint32_t addr, uint32_t v, int* c) { host->store(addr & ~1u, v & 0xFFFF, 2, c); }
  void store8(uint32_t addr, uint32_t v, int* c) { host->store(addr, v & 0xFF, 1, c); }

  // Refills the pipeline from gprs[kPc] and leaves it one instruction ahead, at prefetch[1]: a
  // target of 0x8000 ends with PC = 0x8004, and the next arm_step() makes it 0x8008. The result is
  // the refill's cost, which is not yet added to the clock.
  int32_t write_pc_arm() {
    uint32_t pc = static_cast<uint32_t>(gprs[arm::kPc]) & ~1u;
    // Comes before both the fetches and the cost, since it sets the region they read and the wait
    // states that the return value adds up.
    host->set_active_region(pc);
    prefetch[0] = fetch32(pc);
    pc += 4;
    prefetch[1] = fetch32(pc);
    gprs[arm::kPc] = static_cast<int32_t>(pc);
    return static_cast<int32_t>(2 + memory.activeNonseqCycles32 + memory.activeSeqCycles32);
  }
  int32_t write_pc_thumb() {
    uint32_t pc = static_cast<uint32_t>(gprs[arm::kPc]) & ~1u;
    host->set_active_region(pc);
    prefetch[0] = fetch16(pc);
    pc += 2;
    prefetch[1] = fetch16(pc);
    gprs[arm::kPc] = static_cast<int32_t>(pc);
    return static_cast<int32_t>(2 + memory.activeNonseqCycles16 + memory.activeSeqCycles16);
  }
  // Chooses by the current state, so a caller that also changes the state must do that first.
  int32_t write_pc() { return thumb ? write_pc_thumb() : write_pc_arm(); }

  // Common entry for exceptions raised by an executing instruction at A. PC is A+8 or A+4 (Thumb),
  // so taking off one width leaves LR at the instruction after A. As in raise_irq(), the CPSR is
  // saved first, and LR and spsr are written after the mode switch to reach the new mode's bank.
  // The refill goes straight to cycles, because the running handler's cc is out of reach here.
  void enter(uint32_t mode, uint32_t vector) {
    uint32_t saved = cpsr;
    int32_t width = thumb ? 2 : 4;
    set_privilege_mode(mode);
    cpsr = (cpsr & ~0x1Fu) | mode;
    gprs[arm::kLr] = wrap(gprs[arm::kPc], -width);
    gprs[arm::kPc] = static_cast<int32_t>(vector);
    set_state(false);
    cycles += write_pc_arm();
    spsr = saved;
    cpsr |= arm::kI;
  }

  // The CPSR was replaced wholesale (SPSR restore, MSR): follow its T bit
  // and mode.
  void cpsr_changed() {
    // State first, then mode, and the host last, so that it finds the T bit, the bank and the CPSR
    // in agreement when it looks at the new interrupt masks.
    set_state((cpsr & arm::kT) != 0);
    set_privilege_mode(cpsr & 0x1F);
    host->cpsr_written();
  }
  // The old CPSR is lost. When the PC is written as well, the refill has to follow this call, as
  // the restored T bit decides the width of the fetches.
  void restore_spsr() {
    cpsr = spsr;
    cpsr_changed();
  }

  // For each condition, a bit per NZCV value (the flags' top nibble): set
  // where the condition holds.
  static constexpr std::array<uint16_t, 16> kConditions = [] {
    std::array<uint16_t, 16> t{};
    for (unsigned cond = 0; cond < 16; ++cond) {
      for (unsigned f = 0; f < 16; ++f) {
        const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
        const bool r = arm::condition_passes(cond, n, z, c, v);
        if (r) t[cond] = static_cast<uint16_t>(t[cond] | (1u << f));
      }
    }
    return t;
  }();
  bool passes(unsigned cond) const { return (kConditions[cond] >> (cpsr >> 28)) & 1; }

  bool condition(unsigned cond) const {
    return arm::condition_passes(cond, flag(arm::kN), flag(arm::kZ), flag(arm::kC), flag(arm::kV));
  }

  // Bit 31 of the result is copied straight into N, which has the same position in the CPSR.
  void set_nz(uint32_t d) { cpsr = (cpsr & ~(arm::kN | arm::kZ)) | (d & arm::kN) | (d == 0 ? arm::kZ : 0); }
  void set_add_flags(uint32_t m, uint32_t n, uint32_t d) {
    set_nz(d);
    // Carry is found from the top bits alone: if more of them went in than came out, one was
    // carried out. 0xFFFFFFFF + 1 = 0 gives 1 + 0 > 0, so C is set; 0x7FFFFFFF + 1 gives 0 > 1, so
    // C is clear while V is set, two positive operands having made a negative result.
    set_flag(arm::kC, (m >> 31) + (n >> 31) > (d >> 31));
    set_flag(arm::kV, !((m ^ n) >> 31) && ((m ^ d) >> 31));
  }
  void set_sub_flags(uint32_t m, uint32_t n, uint32_t d) {
    set_nz(d);
    // C after a subtraction means that there was no borrow. 0x80000000 - 1 sets C, and also V,
    // because the operands' signs differ and the result's sign is not that of m.
    set_flag(arm::kC, m >= n);
    set_flag(arm::kV, ((m ^ n) >> 31) && ((m ^ d) >> 31));
  }
  void set_adc_flags(uint32_t m, uint32_t n, uint32_t d, uint32_t c) {
    set_nz(d);
    set_flag(arm::kC, ((static_cast<uint64_t>(m) + n + c) >> 32) != 0);
    set_flag(arm::kV, !((m ^ n) >> 31) && ((m ^ d) >> 31));
  }
  // Here c is the borrow, 1 - carry, and not the carry itself. The comparison is made in 64 bits
  // because n + c can overflow: with n = 0xFFFFFFFF and c = 1 the sum would wrap to 0 and set C
  // for every m.
  void set_sbc_flags(uint32_t m, uint32_t n, uint32_t d, uint32_t c) {
    set_nz(d);
    set_flag(arm::kC, static_cast<uint64_t>(m) >= static_cast<uint64_t>(n) + c);
    set_flag(arm::kV, ((m ^ n) >> 31) && ((m ^ d) >> 31));
  }

  // ---- ARM state ----

  void arm_step() {
    // The next word is fetched before the instruction executes. A store to either of the following
    // two instructions is thus not seen until the pipeline is refilled, and reading the PC gives
    // A+8.
    uint32_t opcode = prefetch[0];
    prefetch[0] = prefetch[1];
    gprs[arm::kPc] = wrap(gprs[arm::kPc], 4);
    prefetch[1] = fetch32(static_cast<uint32_t>(gprs[arm::kPc]));
    unsigned cond = opcode >> 28;
    // AL skips the lookup, being by far the most common condition. An instruction whose condition
    // fails still costs its own cycle and fetch.
    if (cond != 0xE && !passes(cond)) {
      cycles += static_cast<int32_t>(1 + memory.activeSeqCycles32);
      return;
    }
    // Handlers add to cc, and the clock moves once at the end. The host sees the clock as it was
    // before the instruction during its data accesses, apart from what shifter() adds directly.
    int cc = static_cast<int>(1 + memory.activeSeqCycles32);
    kArmTable[((opcode >> 16) & 0xFF0) | ((opcode >> 4) & 0xF)](this, opcode, cc);
    cycles += cc;
  }

  // ---- dispatch on bits 27-20 and 7-4 ----

  // Data processing with operand 2 other than a PSR transfer, BX or the
  // extension space: decoded at compile time from the index.
  static constexpr bool is_plain_dp(unsigned i) {
    const unsigned hi = i >> 4, lo = i & 0xF;
    if (hi < 0x20) return (lo & 9) != 9 && (hi & 0x19) != 0x10;
    if (hi < 0x40) return (hi & 0x1B) != 0x12;
    return false;
  }
  // Indexes that decode alike share one handler.
  static constexpr bool is_single_transfer(unsigned i) {
    const unsigned hi = i >> 4;
    // A register offset with bit 4 set is not a transfer; it falls through to arm_execute(), which
    // reports it as undefined.
    return hi >= 0x40 && hi < 0x80 && !(hi >= 0x60 && (i & 1));
  }
  // Maps the 4096 indexes to far fewer handler instances. For example 0x1A0 and 0x1A8 are both MOV
  // with LSL by an immediate and differ in the lowest bit of the amount, so both give 0x1A0. The
  // result 0xFFFF stands for everything that is decoded at run time.
  static constexpr unsigned canonical(unsigned i) {
    if (is_single_transfer(i)) return i & 0xFF0;  // the shift of a register offset is decoded when run
    if (!is_plain_dp(i)) return 0xFFFFu;
    const unsigned hi = i >> 4, lo = i & 0xF;
    if (hi >= 0x20) return hi << 4;              // immediate: bits 7-4 are the immediate's
    if (!(lo & 1)) return (hi << 4) | (lo & 6);  // shift by immediate: bit 7 is the amount's
    return (hi << 4) | (lo & 7);
  }
  // One function per canonical index. The 0xFFFF case has to be tested first, since it is a marker
  // and not an index to take apart.
  template <unsigned I>
  static void arm_entry(ArmInterp* self, uint32_t opcode, int& cc) {
    if constexpr (I == 0xFFFFu)
      self->arm_execute(opcode, cc);
    else if constexpr (is_single_transfer(I))
      self->template arm_single_transfer<(I >> 4)>(opcode, cc);
    else
      self->template arm_dp<I>(opcode, cc);
  }
  template <size_t... I>
  static constexpr std::array<Handler, sizeof...(I)> make_arm_table(std::index_sequence<I...>) {
    return {{&ArmInterp::arm_entry<canonical(I)>...}};
  }
  static constexpr std::array<Handler, 4096> kArmTable = make_arm_table(std::make_index_sequence<4096>{});

  // Data processing with opcode, S bit and shift kind fixed by the template argument, leaving
  // registers and amounts to run time. It must give the same registers, flags and cycles as
  // arm_data_processing() and shifter(), which decode the same instructions at run time.
  template <unsigned I>
  void arm_dp(uint32_t opcode, int& cc) {
    constexpr unsigned hi = I >> 4, lo = I & 0xF;
    constexpr unsigned op = (hi >> 1) & 0xF;
    // The TST/TEQ/CMP/CMN rows set flags even without S (the 0x30/0x34 forms).
    constexpr bool s = (hi & 1) || (op >= 8 && op <= 11);
    constexpr bool imm = hi >= 0x20, reg_shift = !imm && (lo & 1);
    constexpr unsigned type = (lo >> 1) & 3;
    const unsigned rd = (opcode >> 12) & 0xF, rn = (opcode >> 16) & 0xF;
    const bool c_in = cpsr & arm::kC;
    uint32_t so;
    bool carry;
    if constexpr (imm) {
      // The 4-bit rotate field counts in steps of two, so the shift by 7 leaves it already
      // doubled. Field 4 with 0xFF rotates by 8 and gives 0xFF000000 with carry set. Without a
      // rotation the C flag passes through.
      const unsigned rotate = (opcode >> 7) & 0x1E;
      so = ror(opcode & 0xFF, rotate);
      carry = rotate ? (so >> 31) != 0 : c_in;
    } else if constexpr (reg_shift) {
      shifter(opcode);
      so = static_cast<uint32_t>(shifterOperand);
      carry = shifterCarryOut != 0;
    } else {
      const unsigned amount = (opcode >> 7) & 0x1F;
      const uint32_t v = static_cast<uint32_t>(gprs[opcode & 0xF]);
      if constexpr (type == 0) {
        so = v << amount;
        carry = amount ? (v >> (32 - amount)) & 1 : c_in;
      } else if constexpr (type == 1) {
        // An amount of 0 encodes LSR #32: the result is 0 and bit 31 is the last bit out. ASR
        // below treats 0 as 32 in the same way, filling the word with the sign, while LSL #0
        // leaves both the value and the carry as they were.
        so = amount ? v >> amount : 0;
        carry = amount ? (v >> (amount - 1)) & 1 : v >> 31;
      } else if constexpr (type == 2) {
        so = asr(v, amount ? amount : 31);
        carry = amount ? (v >> (amount - 1)) & 1 : v >> 31;
      } else {
        // ROR #0 encodes RRX: the old carry enters at bit 31 and bit 0 goes out into the carry.
        so = amount ? ror(v, amount) : ((c_in ? 1u : 0u) << 31) | (v >> 1);
        carry = amount ? (v >> (amount - 1)) & 1 : v & 1;
      }
    }
    // These fields outlive the instruction: MULS sets C from the last shifterCarryOut, so they are
    // stored even when S is clear. In the register-shift case shifter() has already stored them.
    if constexpr (!reg_shift) {
      shifterOperand = static_cast<int32_t>(so);
      shifterCarryOut = carry;
    }
    uint32_t n = static_cast<uint32_t>(gprs[rn]);
    if constexpr (reg_shift) {
      // A shift by register takes one more cycle, by which time the PC has moved on: it reads as
      // A+12 instead of A+8. shifter() makes the same correction for Rm.
      if (rn == arm::kPc) n += 4;
    }
    const uint32_t c = c_in ? 1 : 0;
    uint32_t d = 0;
    if constexpr (op == 0x0) d = n & so;
    if constexpr (op == 0x1) d = n ^ so;
    if constexpr (op == 0x2) d = n - so;
    if constexpr (op == 0x3) d = so - n;
    if constexpr (op == 0x4) d = n + so;
    if constexpr (op == 0x5) d = n + so + c;
    if constexpr (op == 0x6) d = n - so - (1 - c);
    if constexpr (op == 0x7) d = so - n - (1 - c);
    if constexpr (op == 0x8) d = n & so;
    if constexpr (op == 0x9) d = n ^ so;
    if constexpr (op == 0xA) d = n - so;
    if constexpr (op == 0xB) d = n + so;
    if constexpr (op == 0xC) d = n | so;
    if constexpr (op == 0xD) d = so;
    if constexpr (op == 0xE) d = n & ~so;
    if constexpr (op == 0xF) d = ~so;
    constexpr bool writes = op < 8 || op > 11;
    if constexpr (writes) gprs[rd] = static_cast<int32_t>(d);
    if constexpr (s) {
      // Writing the PC with S set is the return from an exception: the SPSR replaces the CPSR
      // instead of the flags being computed. User and system mode have no SPSR and set the flags
      // as usual.
      if (rd == arm::kPc && arm::has_spsr(cpsr & 0x1F)) {
        restore_spsr();
      } else if constexpr (op == 0x2 || op == 0xA) {
        set_sub_flags(n, so, d);
      } else if constexpr (op == 0x3) {
        set_sub_flags(so, n, d);
      } else if constexpr (op == 0x4 || op == 0xB) {
        set_add_flags(n, so, d);
      } else if constexpr (op == 0x5) {
        set_adc_flags(n, so, d, c);
      } else if constexpr (op == 0x6) {
        set_sbc_flags(n, so, d, 1 - c);
      } else if constexpr (op == 0x7) {
        set_sbc_flags(so, n, d, 1 - c);
      } else {
        set_nz(d);
        set_flag(arm::kC, carry);
      }
    }
    // Comes after the SPSR restore, so that write_pc() fetches in the state being returned to;
    // MOVS PC, LR may go back to Thumb code.
    if (rd == arm::kPc) cc += write_pc();
  }

  void arm_undefined(uint32_t opcode) { host->undefined(opcode); }

  // Operand 2 of a data-processing instruction into shifterOperand and
  // shifterCarryOut.
  void shifter(uint32_t opcode) {
    const bool c_in = flag(arm::kC);
    if (opcode & (1u << 25)) {
      unsigned rotate = (opcode >> 7) & 0x1E;
      uint32_t imm = opcode & 0xFF;
      if (!rotate) {
        shifterOperand = static_cast<int32_t>(imm);
        shifterCarryOut = c_in;
      } else {
        shifterOperand = static_cast<int32_t>(ror(imm, rotate));
        shifterCarryOut = static_cast<uint32_t>(shifterOperand) >> 31;
      }
      return;
    }
    unsigned rm = opcode & 0xF;
    unsigned type = (opcode >> 5) & 3;
    if (opcode & 0x10) {
      unsigned rs = (opcode >> 8) & 0xF;
      // The internal cycle of a register shift goes straight to the clock, as there is no cc here.
      // Callers must not charge it a second time.
      ++cycles;
      int32_t shift = gprs[rs];
      // The low byte of Rs alone counts: 0x120 shifts by 32 and 0x100 by 0. An amount of 0 changes
      // neither value nor carry, unlike the immediate encodings where 0 means 32 or RRX. Amounts
      // of 32 and more have their own branches, since C++ leaves such shifts undefined.
      shift &= 0xFF;
      uint32_t v = static_cast<uint32_t>(gprs[rm]);
      if (rm == arm::kPc) v += 4;
      const unsigned s = static_cast<unsigned>(shift);
      switch (type) {
        case 0:  // LSL
          if (!s) {
            shifterOperand = static_cast<int32_t>(v);
            shifterCarryOut = c_in;
          } else if (s < 32) {
            shifterOperand = static_cast<int32_t>(v << s);
            shifterCarryOut = (v >> (32 - s)) & 1;
          } else if (s == 32) {
            shifterOperand = 0;
            shifterCarryOut = v & 1;
          } else {
            shifterOperand = 0;
            shifterCarryOut = 0;
          }
          break;
        case 1:  // LSR
          if (!s) {
            shifterOperand = static_cast<int32_t>(v);
            shifterCarryOut = c_in;
          } else if (s < 32) {
            shifterOperand = static_cast<int32_t>(v >> s);
            shifterCarryOut = (v >> (s - 1)) & 1;
          } else if (s == 32) {
            shifterOperand = 0;
            shifterCarryOut = v >> 31;
          } else {
            shifterOperand = 0;
            shifterCarryOut = 0;
          }
          break;
        case 2:  // ASR
          if (!s) {
            shifterOperand = static_cast<int32_t>(v);
            shifterCarryOut = c_in;
          } else if (s < 32) {
            shifterOperand = static_cast<int32_t>(asr(v, s));
            // From 32 upwards an arithmetic shift has nothing left but copies of the sign bit, so
            // result and carry no longer depend on the amount.
            shifterCarryOut = (v >> (s - 1)) & 1;
          } else if (v >> 31) {
            shifterOperand = -1;
            shifterCarryOut = 1;
          } else {
            shifterOperand = 0;
            shifterCarryOut = 0;
          }
          break;
        default: {  // ROR
          unsigned r = s & 0x1F;
          if (!s) {
            shifterOperand = static_cast<int32_t>(v);
            shifterCarryOut = c_in;
          } else if (r) {
            shifterOperand = static_cast<int32_t>(ror(v, r));
            shifterCarryOut = (v >> (r - 1)) & 1;
          } else {
            // A non-zero multiple of 32 turns the word all the way round: the value is unchanged,
            // but bit 31 was the last bit out and becomes the carry.
            shifterOperand = static_cast<int32_t>(v);
            shifterCarryOut = v >> 31;
          }
          break;
        }
      }
      return;
    }
    unsigned imm = (opcode >> 7) & 0x1F;
    uint32_t v = static_cast<uint32_t>(gprs[rm]);
    switch (type) {
      case 0:
        if (!imm) {
          shifterOperand = static_cast<int32_t>(v);
          shifterCarryOut = c_in;
        } else {
          shifterOperand = static_cast<int32_t>(v << imm);
          shifterCarryOut = (v >> (32 - imm)) & 1;
        }
        break;
      case 1:
        if (!imm) {
          shifterOperand = 0;
          shifterCarryOut = v >> 31;
        } else {
          shifterOperand = static_cast<int32_t>(v >> imm);
          shifterCarryOut = (v >> (imm - 1)) & 1;
        }
        break;
      case 2:
        if (!imm) {
          shifterOperand = static_cast<int32_t>(asr(v, 31));
          shifterCarryOut = v >> 31;
        } else {
          shifterOperand = static_cast<int32_t>(asr(v, imm));
          shifterCarryOut = (v >> (imm - 1)) & 1;
        }
        break;
      default:
        if (!imm) {  // RRX
          shifterOperand = static_cast<int32_t>((static_cast<uint32_t>(c_in) << 31) | (v >> 1));
          shifterCarryOut = v & 1;
        } else {
          shifterOperand = static_cast<int32_t>(ror(v, imm));
          shifterCarryOut = (v >> (imm - 1)) & 1;
        }
        break;
    }
  }

  // The run-time twin of arm_dp(), reached through arm_execute(). The operands are read before Rd
  // is written, so Rd may be the same register as Rn or Rm.
  void arm_data_processing(uint32_t opcode, int& cc) {
    const unsigned op = (opcode >> 21) & 0xF;
    const bool s = (opcode >> 20) & 1;
    const unsigned rd = (opcode >> 12) & 0xF, rn = (opcode >> 16) & 0xF;
    shifter(opcode);
    const uint32_t so = static_cast<uint32_t>(shifterOperand);
    uint32_t n = static_cast<uint32_t>(gprs[rn]);
    // With a register-specified shift the PC reads one word further on.
    if (rn == arm::kPc && (opcode & 0x02000010) == 0x00000010) n += 4;
    // Decided before the operation, while the CPSR still names the mode that is being left.
    const bool restore = s && rd == arm::kPc && arm::has_spsr(cpsr & 0x1F);
    auto logical = [&](uint32_t d) {
      if (!s) return;
      if (restore) {
        restore_spsr();
      } else {
        set_nz(d);
        set_flag(arm::kC, shifterCarryOut != 0);
      }
    };
    const uint32_t c = flag(arm::kC) ? 1 : 0;
    uint32_t d;
    switch (op) {
      case 0x0:  // AND
        d = n & so;
        gprs[rd] = static_cast<int32_t>(d);
        logical(d);
        break;
      case 0x1:  // EOR
        d = n ^ so;
        gprs[rd] = static_cast<int32_t>(d);
        logical(d);
        break;
      case 0x2:  // SUB
        d = n - so;
        gprs[rd] = static_cast<int32_t>(d);
        if (s) restore ? restore_spsr() : set_sub_flags(n, so, d);
        break;
      case 0x3:  // RSB
        d = so - n;
        gprs[rd] = static_cast<int32_t>(d);
        if (s) restore ? restore_spsr() : set_sub_flags(so, n, d);
        break;
      case 0x4:  // ADD
        d = n + so;
        gprs[rd] = static_cast<int32_t>(d);
        if (s) restore ? restore_spsr() : set_add_flags(n, so, d);
        break;
      case 0x5:  // ADC
        d = n + so + c;
        gprs[rd] = static_cast<int32_t>(d);
        if (s) restore ? restore_spsr() : set_adc_flags(n, so, d, c);
        break;
      case 0x6:  // SBC
        d = n - so - (1 - c);
        gprs[rd] = static_cast<int32_t>(d);
        if (s) restore ? restore_spsr() : set_sbc_flags(n, so, d, 1 - c);
        break;
      case 0x7:  // RSC
        d = so - n - (1 - c);
        gprs[rd] = static_cast<int32_t>(d);
        if (s) restore ? restore_spsr() : set_sbc_flags(so, n, d, 1 - c);
        break;
      case 0x8:  // TST
        logical(n & so);
        break;
      case 0x9:  // TEQ
        logical(n ^ so);
        break;
      case 0xA:  // CMP
        d = n - so;
        // CMP and CMN set the flags without looking at S, while TST and TEQ go through logical(),
        // which does look. That is why arm_execute() sets bit 20 before passing on the immediate
        // compare rows.
        restore ? restore_spsr() : set_sub_flags(n, so, d);
        break;
      case 0xB:  // CMN
        d = n + so;
        restore ? restore_spsr() : set_add_flags(n, so, d);
        break;
      case 0xC:  // ORR
        d = n | so;
        gprs[rd] = static_cast<int32_t>(d);
        logical(d);
        break;
      case 0xD:  // MOV
        d = so;
        gprs[rd] = static_cast<int32_t>(d);
        logical(d);
        break;
      case 0xE:  // BIC
        d = n & ~so;
        gprs[rd] = static_cast<int32_t>(d);
        logical(d);
        break;
      default:  // MVN
        d = ~so;
        gprs[rd] = static_cast<int32_t>(d);
        logical(d);
        break;
    }
    if (rd == arm::kPc) cc += write_pc();
  }

  // The multiplier stops early once the rest of the operand is just copies of its sign. 0x1234
  // takes 2 cycles and 0xFFFFFF80 takes 1; the unsigned version stops on zeros alone, so the same
  // 0xFFFFFF80 takes 4 there.
  static int mul_wait_signed(uint32_t r) {
    if ((r & 0xFFFFFF00u) == 0xFFFFFF00u || !(r & 0xFFFFFF00u)) return 1;
    if ((r & 0xFFFF0000u) == 0xFFFF0000u || !(r & 0xFFFF0000u)) return 2;
    if ((r & 0xFF000000u) == 0xFF000000u || !(r & 0xFF000000u)) return 3;
    return 4;
  }
  static int mul_wait_unsigned(uint32_t r) {
    if (!(r & 0xFFFFFF00u)) return 1;
    if (!(r & 0xFFFF0000u)) return 2;
    if (!(r & 0xFF000000u)) return 3;
    return 4;
  }

  // MUL, MLA (kind 0, 1), UMULL, UMLAL, SMULL, SMLAL (4-7): bits 23-21.
  void arm_multiply(uint32_t opcode, unsigned kind, int& cc) {
    const bool s = (opcode >> 20) & 1;
    // Multiplies have their destination in bits 19-16 and the accumulator, or low destination, in
    // bits 15-12, the reverse of data processing.
    const unsigned rd = (opcode >> 16) & 0xF, rn = (opcode >> 12) & 0xF, rs = (opcode >> 8) & 0xF, rm = opcode & 0xF;
    const uint32_t vs = static_cast<uint32_t>(gprs[rs]), vm = static_cast<uint32_t>(gprs[rm]);
    // A destination (or MLA's accumulator) that is the PC: nothing written.
    if (rd == arm::kPc || (kind != 0 && rn == arm::kPc)) {
      cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
      return;
    }
    if (kind <= 1) {
      cc += mul_wait_signed(vs) + (kind == 1 ? 1 : 0);
      uint32_t d = vm * vs;
      if (kind == 1) d += static_cast<uint32_t>(gprs[rn]);
      gprs[rd] = static_cast<int32_t>(d);
      if (s) {
        set_nz(d);
        // C becomes the carry left by the last instruction that used the shifter, however long ago
        // that was. V is not touched.
        set_flag(arm::kC, shifterCarryOut != 0);
      }
      cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
      return;
    }
    const unsigned rdlo = rn, rdhi = rd;
    const bool is_signed = kind >= 6, accumulate = kind & 1;
    cc += (is_signed ? mul_wait_signed(vs) : mul_wait_unsigned(vs)) + (accumulate ? 2 : 1);
    uint64_t d;
    // Both operands are sign-extended before a 64-bit product. Unsigned, 0xFFFFFFFF times itself
    // is 0xFFFFFFFE00000001; signed it is 1.
    if (is_signed)
      d = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(vm)) * static_cast<int32_t>(vs));
    else
      d = static_cast<uint64_t>(vm) * vs;
    if (accumulate)
      d += (static_cast<uint64_t>(static_cast<uint32_t>(gprs[rdhi])) << 32) | static_cast<uint32_t>(gprs[rdlo]);
    // The low word is written first, so if both destinations are the same register it ends with
    // the high word. The accumulator was read above, before either write.
    gprs[rdlo] = static_cast<int32_t>(static_cast<uint32_t>(d));
    gprs[rdhi] = static_cast<int32_t>(static_cast<uint32_t>(d >> 32));
    if (s) {
      set_flag(arm::kN, gprs[rdhi] < 0);
      set_flag(arm::kZ, !(gprs[rdhi] | gprs[rdlo]));
    }
    // After the multiplier's internal cycles the next fetch is no longer sequential. Its
    // sequential cost is already in cc, so just the difference is added.
    cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
  }

  void arm_swap(uint32_t opcode, bool byte, int& cc) {
    const unsigned rm = opcode & 0xF, rd = (opcode >> 12) & 0xF, rn = (opcode >> 16) & 0xF;
    const uint32_t addr = static_cast<uint32_t>(gprs[rn]);
    // The loaded value waits in d until the store is done, so that Rd may equal Rm: the old Rm
    // goes to memory and the old memory word to the register.
    uint32_t d;
    if (byte) {
      d = load8(addr, &cc);
      store8(addr, static_cast<uint32_t>(gprs[rm]), &cc);
    } else {
      d = load32(addr, &cc);
      store32(addr, static_cast<uint32_t>(gprs[rm]), &cc);
    }
    gprs[rd] = static_cast<int32_t>(d);
  }

  // LDRH, STRH, LDRSB, LDRSH: sh = bits 6-5.
  void arm_halfword(uint32_t opcode, unsigned sh, int& cc) {
    const bool p = (opcode >> 24) & 1, u = (opcode >> 23) & 1, w = (opcode >> 21) & 1, l = (opcode >> 20) & 1;
    const unsigned rn = (opcode >> 16) & 0xF, rd = (opcode >> 12) & 0xF, rm = opcode & 0xF;
    // The immediate offset is split into two nibbles, bits 11-8 high and bits 3-0 low: 2 and 4
    // give 0x24.
    uint32_t offset =
        (opcode & (1u << 22)) ? (((opcode >> 4) & 0xF0) | (opcode & 0xF)) : static_cast<uint32_t>(gprs[rm]);
    const uint32_t base = static_cast<uint32_t>(gprs[rn]);
    const uint32_t moved = u ? base + offset : base - offset;
    const uint32_t addr = p ? moved : base;
    // Post-indexed forms write the base back whatever W says. Pre-indexed ones do so when W is
    // set.
    const bool writeback = !p || w;
    // A load writes the base back before Rd, so if both are the same register the loaded value
    // stays. A store does it afterwards and has already read Rd, so it stores the old base.
    if (l && writeback) {
      gprs[rn] = static_cast<int32_t>(moved);
      if (rn == arm::kPc) cc += write_pc_arm();
    }
    if (l) {
      uint32_t v;
      if (sh == 1) {
        v = load16(addr, &cc);
      } else if (sh == 2) {
        v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(load8(addr, &cc))));
      } else {
        uint32_t h = load16(addr, &cc);
        v = (addr & 1) ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(h)))
                       : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h)));
      }
      gprs[rd] = static_cast<int32_t>(v);
      cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
      if (rd == arm::kPc) cc += write_pc_arm();
    } else {
      uint32_t v = static_cast<uint32_t>(gprs[rd]);
      if (rd == arm::kPc) v += 4;
      store16(addr, v, &cc);
      cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
      if (writeback) {
        gprs[rn] = static_cast<int32_t>(moved);
        if (rn == arm::kPc) cc += write_pc_arm();
      }
    }
  }

  // Gives the size of the offset without its sign; the U bit is applied by the caller. The
  // immediate shifts follow the rules of operand 2, including 0 as 32 or RRX, but the carry out is
  // dropped, since addressing does not change the flags.
  uint32_t address_mode_2_offset(uint32_t opcode) const {
    if (!(opcode & (1u << 25))) return opcode & 0xFFF;
    const unsigned rm = opcode & 0xF, imm = (opcode >> 7) & 0x1F;
    const uint32_t v = static_cast<uint32_t>(gprs[rm]);
    switch ((opcode >> 5) & 3) {
      case 0:
        return v << imm;
      case 1:
        return imm ? v >> imm : 0;
      case 2:
        return asr(v, imm ? imm : 31);
      default:
        return imm ? ror(v, imm) : ((flag(arm::kC) ? 1u : 0u) << 31) | (v >> 1);
    }
  }

  // kHi: bits 27-20 (P, U, B, W, L from bits 24-20).
  template <unsigned kHi>
  void arm_single_transfer(uint32_t opcode, int& cc) {
    constexpr bool p = (kHi >> 4) & 1, u = (kHi >> 3) & 1, b = (kHi >> 2) & 1, w = (kHi >> 1) & 1, l = kHi & 1;
    const unsigned rn = (opcode >> 16) & 0xF, rd = (opcode >> 12) & 0xF;
    // Post-indexed with W: the access is made as in user mode, which the
    // core does by passing through user mode's bank. With a register
    // offset the core's decoder accesses the shifted offset itself and
    // moves the base by the unshifted register.
    constexpr bool translate = !p && w;
    constexpr bool odd_form = translate && (kHi & 0x20);
    const uint32_t offset = odd_form ? static_cast<uint32_t>(gprs[opcode & 0xF]) : address_mode_2_offset(opcode);
    const uint32_t base = static_cast<uint32_t>(gprs[rn]);
    const uint32_t moved = u ? base + offset : base - offset;
    const uint32_t addr = odd_form ? address_mode_2_offset(opcode) : p ? moved : base;
    constexpr bool writeback = !p || w;
    if constexpr (l) {
      if (writeback) {
        gprs[rn] = static_cast<int32_t>(moved);
        if (rn == arm::kPc) cc += write_pc_arm();
      }
      // Just the access itself runs in user mode. For a load the old mode is back before Rd is
      // written, and a store reads Rd before the switch, so in both cases Rd comes from the
      // current mode's bank.
      uint32_t saved = privilegeMode;
      if (translate) set_privilege_mode(arm::kUser);
      uint32_t v;
      if constexpr (b)
        v = load8(addr, &cc);
      else
        v = load32(addr, &cc);
      if (translate) set_privilege_mode(saved);
      gprs[rd] = static_cast<int32_t>(v);
      cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
      if (rd == arm::kPc) cc += write_pc_arm();
    } else {
      uint32_t v = static_cast<uint32_t>(gprs[rd]);
      if (rd == arm::kPc && !translate) v += 4;
      uint32_t saved = privilegeMode;
      if (translate) set_privilege_mode(arm::kUser);
      if constexpr (b)
        store8(addr, v, &cc);
      else
        store32(addr, v, &cc);
      if (translate) set_privilege_mode(saved);
      cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
      if (writeback) {
        gprs[rn] = static_cast<int32_t>(moved);
        if (rn == arm::kPc) cc += write_pc_arm();
      }
    }
  }

  // LDM/STM over the registers in `mask` from `base`, as the bus sees it:
  // ascending addresses, one word each. Returns the written-back base.
  uint32_t transfer_multiple(bool load, uint32_t base, uint32_t mask, bool up, bool before, int& cc,
                             int store_new_base_reg) {
    // The lowest register goes to the lowest address in all four modes, so the descending ones
    // start below the base and also count upwards. For three registers and base 0x1000 the first
    // address is 0x1000 (IA), 0x1004 (IB), 0xFF8 (DA) or 0xFF4 (DB).
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(mask & 0xFFFFu));
    uint32_t addr = base;
    if (!up) addr -= count * 4;
    if (before != !up) addr += 4;
    // Aligns the accesses without rotating what is loaded. The written-back base is computed from
    // the base as given and keeps its low bits.
    addr &= ~3u;
    const uint32_t written_back = up ? base + count * 4 : base - count * 4;
    for (unsigned i = 0; i < 16; ++i) {
      if (!(mask & (1u << i))) continue;
      if (load) {
        gprs[i] = static_cast<int32_t>(host->load(addr, 4, &cc));
      } else {
        uint32_t v = static_cast<int>(i) == store_new_base_reg ? written_back : static_cast<uint32_t>(gprs[i]);
        // A stored PC reads one instruction further on than usual, A+12 in ARM state.
        if (i == arm::kPc) v += thumb ? 2 : 4;
        host->store(addr, v, 4, &cc);
      }
      addr += 4;
    }
    return written_back;
  }

  void arm_block_transfer(uint32_t opcode, int& cc) {
    const bool p = (opcode >> 24) & 1, u = (opcode >> 23) & 1, s = (opcode >> 22) & 1, w = (opcode >> 21) & 1,
               l = (opcode >> 20) & 1;
    const unsigned rn = (opcode >> 16) & 0xF;
    const uint32_t mask = opcode & 0xFFFF;
    uint32_t addr = static_cast<uint32_t>(gprs[rn]);
    uint32_t saved_mode = privilegeMode;
    // An empty list loads as if the PC were in it.
    const bool pc_loaded = l && ((mask & 0x8000) || !mask);
    // With S set and no PC to load, the transfer uses the user registers. System mode is how the
    // core reaches them, as it shares user mode's bank. The base was read above, still in the
    // current mode.
    bool user_bank = s && !pc_loaded;
    if (user_bank) set_privilege_mode(arm::kSystem);
    if (l) {
      addr = transfer_multiple(true, addr, mask, u, p, cc, -1);
    } else {
      // The ARM7TDMI stores the written-back base when the base is in the
      // list but not its lowest register.
      int nb = -1;
      // STMIA R1!, {R0, R1} with R1 = 0x1000 stores 0x1008 for R1. In {R1, R2} the base is the
      // lowest register and goes out first, so the old 0x1000 is stored.
      if (w && (mask & (1u << rn)) && (mask & ((1u << rn) - 1))) nb = static_cast<int>(rn);
      addr = transfer_multiple(false, addr, mask, u, p, cc, nb);
    }
    // The base is written back in the bank the transfer used, before the
    // mode is restored.
    if (w && !(l && (mask & (1u << rn)))) gprs[rn] = static_cast<int32_t>(addr);
    if (user_bank) {
      set_privilege_mode(saved_mode);
    } else if (s && l && arm::has_spsr(cpsr & 0x1F)) {
      restore_spsr();
    }
    cc += static_cast<int>(memory.activeNonseqCycles32 - memory.activeSeqCycles32);
    if (pc_loaded) cc += write_pc();
  }

  void arm_msr(uint32_t opcode, bool to_spsr) {
    const bool c = opcode & 0x00010000, f = opcode & 0x00080000;
    uint32_t operand;
    if (opcode & (1u << 25))
      operand = ror(opcode & 0xFF, (opcode >> 7) & 0x1E);
    else
      operand = static_cast<uint32_t>(gprs[opcode & 0xF]);
    // Of the four field bits two are honoured, control (bits 7-0) and flags (bits 31-24). The
    // masks below narrow these further, so bits 27-24 keep their old value.
    uint32_t mask = (c ? 0x000000FFu : 0) | (f ? 0xFF000000u : 0);
    constexpr uint32_t kUserMask = 0xF0000000u, kPrivMask = 0x000000CFu, kStateMask = 0x00000020u;
    if (to_spsr) {
      mask &= kUserMask | kPrivMask | kStateMask;
      // Bit 4 is forced on, so that the saved mode is one of the 32-bit modes. The same is done
      // below for a mode written to the CPSR.
      spsr = (spsr & ~mask) | (operand & mask) | 0x10;
      return;
    }
    if (mask & kUserMask) cpsr = (cpsr & ~kUserMask) | (operand & kUserMask);
    if (mask & kStateMask) cpsr = (cpsr & ~kStateMask) | (operand & kStateMask);
    if (privilegeMode != arm::kUser && (mask & kPrivMask)) {
      // The bank is switched while the CPSR still shows the old mode, and the mode bits and
      // interrupt masks follow. In user mode this whole part is skipped, so a program there cannot
      // change its mode or mask interrupts.
      set_privilege_mode((operand & 0xF) | 0x10);
      cpsr = (cpsr & ~kPrivMask) | (operand & kPrivMask);
    }
    cpsr_changed();
    if (thumb) {
      prefetch[0] = 0x46C0;  // nop
      prefetch[1] &= 0xFFFF;
      gprs[arm::kPc] = wrap(gprs[arm::kPc], 2);
    } else {
      // Both slots are read again from the current PC, which keeps the rule that prefetch[1] is
      // the word at the PC and prefetch[0] the one before it. No cycles are charged for this.
      prefetch[0] = fetch32(static_cast<uint32_t>(gprs[arm::kPc]) - 4);
      prefetch[1] = fetch32(static_cast<uint32_t>(gprs[arm::kPc]));
    }
  }

  // Run-time decoder for the instructions without a compile-time handler of their own. Sending
  // single transfers back to kArmTable cannot loop, because the entries for those indexes are
  // arm_single_transfer().
  void arm_execute(uint32_t opcode, int& cc) {
    const unsigned hi = (opcode >> 20) & 0xFF, lo = (opcode >> 4) & 0xF;
    switch (hi >> 5) {
      case 0:  // data processing, multiply, swap, halfword transfers, PSR transfers, BX
        if ((lo & 9) == 9) {
          arm_extension(opcode, hi, lo, cc);
        } else if ((hi & 0x19) == 0x10) {
          arm_misc(opcode, hi, lo, cc);
        } else {
          arm_data_processing(opcode, cc);
        }
        return;
      case 1:
        if ((hi & 0x1B) == 0x12) {  // MSR immediate
          arm_msr(opcode, hi & 0x04);
        } else if ((hi & 0x1B) == 0x10) {  // the TST/CMP rows without S: decoded as with it
          arm_data_processing(opcode | (1u << 20), cc);
        } else {
          arm_data_processing(opcode, cc);
        }
        return;
      case 2:
        kArmTable[((opcode >> 16) & 0xFF0) | ((opcode >> 4) & 0xF)](this, opcode, cc);
        return;
      case 3:
        if (lo & 1)
          arm_undefined(opcode);
        else
          kArmTable[((opcode >> 16) & 0xFF0) | ((opcode >> 4) & 0xF)](this, opcode, cc);
        return;
      case 4:
        arm_block_transfer(opcode, cc);
        return;
      case 5: {  // B, BL
        // The shifts sign-extend the 24-bit field and multiply it by 4 in one go. 0xEAFFFFFE holds
        // -2, which gives -8; added to PC = A+8 it makes a branch to itself.
        int32_t offset = static_cast<int32_t>(opcode << 8) >> 6;
        // LR is taken from the PC before the PC is changed, and is the instruction after the BL,
        // A+4.
        if (hi & 0x10) gprs[arm::kLr] = wrap(gprs[arm::kPc], -4);
        gprs[arm::kPc] = wrap(gprs[arm::kPc], offset);
        cc += write_pc_arm();
        return;
      }
      case 6:  // coprocessor transfers: none attached
        arm_undefined(opcode);
        return;
      default:
        if (hi & 0x10)
          host->swi();
        else
          arm_undefined(opcode);
        return;
    }
  }

  // hi bits 27-20 (below 0x20) with bits 7 and 4 set.
  void arm_extension(uint32_t opcode, unsigned hi, unsigned lo, int& cc) {
    const unsigned sh = (lo >> 1) & 3;
    if (sh == 0) {
      if (hi < 0x10) {
        // Bits 23-21 tell the multiplies apart: 0 and 1 are MUL and MLA, 4 to 7 the long ones.
        // ARMv4 has no multiply at 2 and 3.
        const unsigned kind = (hi >> 1) & 7;
        if (kind == 2 || kind == 3)
          arm_undefined(opcode);
        else
          arm_multiply(opcode, kind, cc);
      } else if (hi >= 0x18) {  // the decoder's SMLAL rows
        arm_multiply(opcode, 7, cc);
      } else if (hi == 0x10 || hi == 0x14) {
        arm_swap(opcode, hi == 0x14, cc);
      } else {
        arm_undefined(opcode);
      }
      return;
    }
    if (!(hi & 1) && sh != 1) {  // doubleword forms: not in ARMv4
      arm_undefined(opcode);
      return;
    }
    arm_halfword(opcode, sh, cc);
  }

  // Rows 0x10, 0x12, 0x14, 0x16 with bit 7 or bit 4 clear.
  void arm_misc(uint32_t opcode, unsigned hi, unsigned lo, int& cc) {
    switch (hi) {
      case 0x10:
      case 0x14:
        if (lo == 0) {
          gprs[(opcode >> 12) & 0xF] = static_cast<int32_t>(hi == 0x10 ? cpsr : spsr);
          return;
        }
        break;
      case 0x12:
      case 0x16:
        if (lo == 0) {
          arm_msr(opcode, hi == 0x16);
          return;
        }
        if (hi == 0x12 && lo == 1) {  // BX
          const unsigned rm = opcode & 0xF;
          // Bit 0 of the target chooses the state, and it has to be switched before write_pc() so
          // that the refill fetches at the new width with the new mask.
          set_state(gprs[rm] & 1);
          gprs[arm::kPc] = gprs[rm] & ~1;
          cc += write_pc();
          return;
        }
        if (hi == 0x12 && lo == 7) {  // BKPT
          host->undefined(0xE1200070u);
          return;
        }
        break;
      default:
        break;
    }
    arm_undefined(opcode);
  }

  // ---- Thumb state ----

  void thumb_step() {
    uint32_t opcode = prefetch[0];
    prefetch[0] = prefetch[1];
    gprs[arm::kPc] = wrap(gprs[arm::kPc], 2);
    prefetch[1] = fetch16(static_cast<uint32_t>(gprs[arm::kPc]));
    int cc = static_cast<int>(1 + memory.activeSeqCycles16);
    kThumbTable[(opcode >> 8) & 0xFF](this, opcode & 0xFFFF, cc);
    cycles += cc;
  }

  // Thumb: one handler per top byte, the decoder's choices made at compile
  // time from it.
  template <unsigned kTop>
  static void thumb_entry(ArmInterp* self, uint32_t op, int& cc) {
    // The top byte is put back as a constant. With thumb_execute() inlined here, the compiler can
    // then settle its switches on those bits for each of the 256 handlers.
    self->thumb_execute((kTop << 8) | (op & 0xFF), cc);
  }
  template <size_t... I>
  static constexpr std::array<Handler, sizeof...(I)> make_thumb_table(std::index_sequence<I...>) {
    return {{&ArmInterp::thumb_entry<I>...}};
  }
  static constexpr std::array<Handler, 256> kThumbTable = make_thumb_table(std::make_index_sequence<256>{});

  // What a data access or multiply adds to the next fetch, which turns from sequential to
  // non-sequential. Despite its name it serves stores as well.
  int load_extra16() const { return static_cast<int>(memory.activeNonseqCycles16 - memory.activeSeqCycles16); }

  // Forced inline so that each thumb_entry() gets its own copy reduced to one case. Conditions
  // that depend on the low byte of op remain run-time tests.
  [[gnu::always_inline]] void thumb_execute(uint32_t op, int& cc) {
    const unsigned rd = op & 7, rn = (op >> 3) & 7;
    switch (op >> 11) {
      case 0x00:
      case 0x01:
      case 0x02: {  // shift by immediate
        const unsigned imm = (op >> 6) & 0x1F;
        uint32_t v = static_cast<uint32_t>(gprs[rn]);
        uint32_t d;
        switch (op >> 11) {
          case 0:
            // LSL #0 is a plain move that leaves C alone, whereas 0 in the two right shifts means
            // 32 and sets C from bit 31.
            if (!imm) {
              d = v;
            } else {
              set_flag(arm::kC, (v >> (32 - imm)) & 1);
              d = v << imm;
            }
            break;
          case 1:
            if (!imm) {
              set_flag(arm::kC, v >> 31);
              d = 0;
            } else {
              set_flag(arm::kC, (v >> (imm - 1)) & 1);
              d = v >> imm;
            }
            break;
          default:
            if (!imm) {
              set_flag(arm::kC, v >> 31);
              d = (v >> 31) ? 0xFFFFFFFFu : 0;
            } else {
              set_flag(arm::kC, (v >> (imm - 1)) & 1);
              d = asr(v, imm);
            }
            break;
        }
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      }
      case 0x03: {  // ADD/SUB register or 3-bit immediate
        const unsigned field = (op >> 6) & 7;
        const uint32_t m = static_cast<uint32_t>(gprs[rn]);
        // Bit 10 tells whether the 3-bit field is the value itself or the number of a register.
        const uint32_t n = (op & (1u << 10)) ? field : static_cast<uint32_t>(gprs[field]);
        if (op & (1u << 9)) {
          uint32_t d = m - n;
          gprs[rd] = static_cast<int32_t>(d);
          set_sub_flags(m, n, d);
        } else {
          uint32_t d = m + n;
          gprs[rd] = static_cast<int32_t>(d);
          set_add_flags(m, n, d);
        }
        return;
      }
      case 0x04:
      case 0x05:
      case 0x06:
      case 0x07: {  // MOV/CMP/ADD/SUB 8-bit immediate
        const unsigned r = (op >> 8) & 7;
        const uint32_t imm = op & 0xFF;
        const uint32_t m = static_cast<uint32_t>(gprs[r]);
        switch ((op >> 11) & 3) {
          case 0:
            gprs[r] = static_cast<int32_t>(imm);
            set_nz(imm);
            break;
          case 1:
            set_sub_flags(m, imm, m - imm);
            break;
          case 2:
            gprs[r] = static_cast<int32_t>(m + imm);
            set_add_flags(m, imm, m + imm);
            break;
          default:
            gprs[r] = static_cast<int32_t>(m - imm);
            set_sub_flags(m, imm, m - imm);
            break;
        }
        return;
      }
      case 0x08:
        if (op & (1u << 10)) {
          thumb_hi_ops(op, cc);
        } else {
          thumb_alu(op, cc);
        }
        return;
      case 0x09: {  // LDR PC-relative
        const unsigned r = (op >> 8) & 7;
        // The PC is rounded down to a word, because it is only halfword-aligned in Thumb state. At
        // 0x1002 it reads 0x1006, so an immediate of 1 addresses 0x1004 + 4 = 0x1008.
        uint32_t addr = (static_cast<uint32_t>(gprs[arm::kPc]) & ~3u) + ((op & 0xFF) << 2);
        gprs[r] = static_cast<int32_t>(load32(addr, &cc));
        cc += load_extra16();
        return;
      }
      case 0x0A:
      case 0x0B: {  // load/store register offset
        const unsigned rm = (op >> 6) & 7;
        const uint32_t addr = static_cast<uint32_t>(gprs[rn]) + static_cast<uint32_t>(gprs[rm]);
        // The three stores return on their own; the loads, from 3 upwards, break out to the shared
        // charge at the end.
        switch ((op >> 9) & 7) {
          case 0:
            store32(addr, static_cast<uint32_t>(gprs[rd]), &cc);
            cc += load_extra16();
            return;
          case 1:
            store16(addr, static_cast<uint32_t>(gprs[rd]), &cc);
            cc += load_extra16();
            return;
          case 2:
            store8(addr, static_cast<uint32_t>(gprs[rd]), &cc);
            cc += load_extra16();
            return;
          case 3:
            gprs[rd] = static_cast<int8_t>(load8(addr, &cc));
            break;
          case 4:
            gprs[rd] = static_cast<int32_t>(load32(addr, &cc));
            break;
          case 5:
            gprs[rd] = static_cast<int32_t>(load16(addr, &cc));
            break;
          case 6:
            gprs[rd] = static_cast<int32_t>(load8(addr, &cc));
            break;
          default: {
            uint32_t h = load16(addr, &cc);
            // At an odd address load16() has rotated the addressed byte to the bottom, and that
            // byte alone is sign-extended.
            gprs[rd] = (addr & 1) ? static_cast<int8_t>(h) : static_cast<int16_t>(h);
            break;
          }
        }
        cc += load_extra16();
        return;
      }
      case 0x0C:
      case 0x0D:
      case 0x0E:
      case 0x0F:
      case 0x10:
      case 0x11: {  // load/store immediate offset
        const unsigned imm = (op >> 6) & 0x1F;
        const uint32_t base = static_cast<uint32_t>(gprs[rn]);
        const bool l = op & (1u << 11);
        const unsigned kind = (op >> 12) - 6;  // 0 word, 1 byte, 2 halfword
        // The immediate counts in units of the access size: 5 means 20 bytes for a word, 5 for a
        // byte and 10 for a halfword.
        uint32_t addr = base + (kind == 0 ? imm << 2 : kind == 1 ? imm : imm << 1);
        if (l) {
          gprs[rd] = static_cast<int32_t>(kind == 0   ? load32(addr, &cc)
                                          : kind == 1 ? load8(addr, &cc)
                                                      : load16(addr, &cc));
          cc += load_extra16();
        } else {
          uint32_t v = static_cast<uint32_t>(gprs[rd]);
          if (kind == 0)
            store32(addr, v, &cc);
          else if (kind == 1)
            store8(addr, v, &cc);
          else
            store16(addr, v, &cc);
          cc += load_extra16();
        }
        return;
      }
      case 0x12:
      case 0x13: {  // SP-relative
        const unsigned r = (op >> 8) & 7;
        uint32_t addr = static_cast<uint32_t>(gprs[arm::kSp]) + ((op & 0xFF) << 2);
        if (op & (1u << 11)) {
          gprs[r] = static_cast<int32_t>(load32(addr, &cc));
          cc += load_extra16();
        } else {
          store32(addr, static_cast<uint32_t>(gprs[r]), &cc);
          cc += load_extra16();
        }
        return;
      }
      case 0x14:
      case 0x15: {  // ADD Rd, PC/SP, #imm
        const unsigned r = (op >> 8) & 7;
        const uint32_t imm = (op & 0xFF) << 2;
        if (op & (1u << 11))
          gprs[r] = wrap(gprs[arm::kSp], static_cast<int32_t>(imm));
        else
          gprs[r] = static_cast<int32_t>((static_cast<uint32_t>(gprs[arm::kPc]) & ~3u) + imm);
        return;
      }
      case 0x16:
      case 0x17:
        thumb_misc(op, cc);
        return;
      case 0x18:
      case 0x19: {  // STMIA/LDMIA Rb!
        const unsigned rb = (op >> 8) & 7;
        const uint32_t mask = op & 0xFF;
        if (op & (1u << 11)) {
          uint32_t addr = transfer_multiple(true, static_cast<uint32_t>(gprs[rb]), mask, true, false, cc, -1);
          cc += load_extra16();
          if (!mask) cc += write_pc_thumb();
          // If the base is in the list, the value loaded into it stays and there is no write-back.
          if (!((1u << rb) & mask)) gprs[rb] = static_cast<int32_t>(addr);
        } else {
          // The same rule as for ARM's STM: a base that is in the list but not its lowest register
          // is stored with its new value.
          int nb = ((mask & (1u << rb)) && (mask & ((1u << rb) - 1))) ? static_cast<int>(rb) : -1;
          uint32_t addr = transfer_multiple(false, static_cast<uint32_t>(gprs[rb]), mask, true, false, cc, nb);
          cc += load_extra16();
          gprs[rb] = static_cast<int32_t>(addr);
        }
        return;
      }
      case 0x1A:
      case 0x1B: {  // conditional branch, SWI
        const unsigned cond = (op >> 8) & 0xF;
        if (cond == 0xF) {
          host->swi();
          return;
        }
        if (cond == 0xE) {
          host->undefined(op);
          return;
        }
        if (condition(cond)) {
          // The signed 8-bit offset counts halfwords from A+4. 0xD0FE holds -2, so -4, and
          // branches to itself when taken. A branch not taken adds nothing beyond the step's own
          // cost.
          gprs[arm::kPc] = wrap(gprs[arm::kPc], static_cast<int32_t>(static_cast<int8_t>(op & 0xFF)) * 2);
          cc += write_pc_thumb();
        }
        return;
      }
      case 0x1C: {  // B
        int32_t offset = static_cast<int32_t>((op & 0x7FF) << 21) >> 20;
        gprs[arm::kPc] = wrap(gprs[arm::kPc], offset);
        cc += write_pc_thumb();
        return;
      }
      case 0x1D:
        host->undefined(op);
        return;
      case 0x1E: {  // BL, first half
        // The upper 11 bits of the offset, sign-extended and shifted left by 12, are parked in LR
        // for the second half. An interrupt between the halves does no harm, since LR belongs to
        // the interrupted mode's bank.
        int32_t offset = static_cast<int32_t>((op & 0x7FF) << 21) >> 9;
        gprs[arm::kLr] = wrap(gprs[arm::kPc], offset);
        return;
      }
      default: {  // BL, second half
        uint32_t imm = (op & 0x7FF) << 1;
        uint32_t pc = static_cast<uint32_t>(gprs[arm::kPc]);
        gprs[arm::kPc] = static_cast<int32_t>(static_cast<uint32_t>(gprs[arm::kLr]) + imm);
        // PC is the second half's address plus 4, so taking off 1 gives the following instruction
        // with bit 0 set, and a BX LR returns to Thumb state. With the halves at 0x8000 and
        // 0x8002, a zero upper part and 0x10 in the lower, the target is 0x8004 + 0x20 = 0x8024
        // and LR becomes 0x8005.
        gprs[arm::kLr] = static_cast<int32_t>(pc - 1);
        cc += write_pc_thumb();
        return;
      }
    }
  }

  void thumb_alu(uint32_t op, int& cc) {
    const unsigned rd = op & 7, rn = (op >> 3) & 7;
    // Both operands are copied before any write, so Rd and the source may be the same register.
    const uint32_t a = static_cast<uint32_t>(gprs[rd]), b = static_cast<uint32_t>(gprs[rn]);
    const uint32_t c = flag(arm::kC) ? 1 : 0;
    uint32_t d;
    switch ((op >> 6) & 0xF) {
      case 0x0:
        d = a & b;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      case 0x1:
        d = a ^ b;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      case 0x2: {  // LSL
        // As in shifter(), the low byte of the register counts and 0 leaves C unchanged. The
        // internal cycle, however, is added to cc and is charged even for an amount of 0.
        unsigned s = b & 0xFF;
        d = a;
        if (s) {
          if (s < 32) {
            set_flag(arm::kC, (a >> (32 - s)) & 1);
            d = a << s;
          } else {
            set_flag(arm::kC, s == 32 ? (a & 1) : 0);
            d = 0;
          }
        }
        ++cc;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      }
      case 0x3: {  // LSR
        unsigned s = b & 0xFF;
        d = a;
        if (s) {
          if (s < 32) {
            set_flag(arm::kC, (a >> (s - 1)) & 1);
            d = a >> s;
          } else {
            set_flag(arm::kC, s == 32 ? (a >> 31) : 0);
            d = 0;
          }
        }
        ++cc;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      }
      case 0x4: {  // ASR
        unsigned s = b & 0xFF;
        d = a;
        if (s) {
          if (s < 32) {
            set_flag(arm::kC, (a >> (s - 1)) & 1);
            d = asr(a, s);
          } else {
            set_flag(arm::kC, a >> 31);
            d = (a >> 31) ? 0xFFFFFFFFu : 0;
          }
        }
        ++cc;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      }
      case 0x5:
        d = a + b + c;
        gprs[rd] = static_cast<int32_t>(d);
        set_adc_flags(a, b, d, c);
        return;
      case 0x6:
        // The C flag is an inverted borrow, so a clear carry takes off one more. set_sbc_flags()
        // is given that borrow, while ADC above passes the carry itself.
        d = a - b - (1 - c);
        gprs[rd] = static_cast<int32_t>(d);
        set_sbc_flags(a, b, d, 1 - c);
        return;
      case 0x7: {  // ROR
        unsigned s = b & 0xFF;
        d = a;
        if (s) {
          unsigned r = s & 0x1F;
          if (r) {
            set_flag(arm::kC, (a >> (r - 1)) & 1);
            d = ror(a, r);
          } else {
            set_flag(arm::kC, a >> 31);
          }
        }
        ++cc;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      }
      case 0x8:
        set_nz(a & b);
        return;
      case 0x9:  // NEG: the overflow flag comes out clear
        d = 0 - b;
        gprs[rd] = static_cast<int32_t>(d);
        set_sub_flags(0, b, d);
        set_flag(arm::kV, false);
        return;
      case 0xA:
        set_sub_flags(a, b, a - b);
        return;
      case 0xB:
        set_add_flags(a, b, a + b);
        return;
      case 0xC:
        d = a | b;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      case 0xD:
        // The cost depends on the old value of Rd, the multiplier operand here, so it is worked
        // out before Rd is overwritten. C and V keep their values.
        cc += mul_wait_signed(a);
        d = a * b;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        cc += load_extra16();
        return;
      case 0xE:
        d = a & ~b;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
      default:
        d = ~b;
        gprs[rd] = static_cast<int32_t>(d);
        set_nz(d);
        return;
    }
  }

  void thumb_hi_ops(uint32_t op, int& cc) {
    // Bit 7 is the top bit of Rd, separate from the other three. 0x4687 has 7 in the low bits and
    // bit 7 set, so Rd is 15, and Rm is 0: MOV PC, R0.
    const unsigned rd = (op & 7) | ((op >> 4) & 8), rm = (op >> 3) & 0xF;
    switch ((op >> 8) & 3) {
      case 0:
        // ADD and MOV on high registers leave the flags alone; of these operations CMP is the one
        // that sets them. Writing the PC this way stays in Thumb state whatever bit 0 of the value
        // is, since write_pc_thumb() clears it.
        gprs[rd] = wrap(gprs[rd], gprs[rm]);
        if (rd == arm::kPc) cc += write_pc_thumb();
        return;
      case 1: {
        uint32_t a = static_cast<uint32_t>(gprs[rd]), b = static_cast<uint32_t>(gprs[rm]);
        set_sub_flags(a, b, a - b);
        return;
      }
      case 2:
        gprs[rd] = gprs[rm];
        if (rd == arm::kPc) cc += write_pc_thumb();
        return;
      default: {
        if (op & 0x80) {
          host->undefined(op);
          return;
        }
        set_state(gprs[rm] & 1);
        // BX PC enters ARM state, as bit 0 of the PC is clear, and needs a word-aligned target. At
        // 0x1002 the PC reads 0x1006, and taking off bit 1 gives 0x1004.
        int32_t misalign = rm == arm::kPc ? (gprs[rm] & 2) : 0;
        gprs[arm::kPc] = wrap(gprs[rm] & ~1, -misalign);
        cc += write_pc();
        return;
      }
    }
  }

  void thumb_misc(uint32_t op, int& cc) {
    switch ((op >> 8) & 0xF) {
      case 0x0: {  // ADD/SUB SP, #imm
        int32_t imm = static_cast<int32_t>((op & 0x7F) << 2);
        gprs[arm::kSp] = wrap(gprs[arm::kSp], (op & 0x80) ? -imm : imm);
        return;
      }
      case 0x4:
      case 0x5: {  // PUSH
        // Bit 8 adds LR, bit 14 of the register mask. PUSH {R0, LR} with SP = 0x2000 stores R0 at
        // 0x1FF8 and LR at 0x1FFC, and SP becomes 0x1FF8.
        uint32_t mask = (op & 0xFF) | ((op & 0x100) ? 0x4000u : 0);
        uint32_t addr = transfer_multiple(false, static_cast<uint32_t>(gprs[arm::kSp]), mask, false, true, cc, -1);
        cc += load_extra16();
        gprs[arm::kSp] = static_cast<int32_t>(addr);
        return;
      }
      case 0xC:
      case 0xD: {  // POP
        // Here bit 8 adds the PC, bit 15 of the mask. The loaded value does not change the state:
        // the refill below clears bit 0 and goes on in Thumb, so returning to ARM code takes a BX.
        uint32_t mask = (op & 0xFF) | ((op & 0x100) ? 0x8000u : 0);
        uint32_t addr = transfer_multiple(true, static_cast<uint32_t>(gprs[arm::kSp]), mask, true, false, cc, -1);
        cc += load_extra16();
        gprs[arm::kSp] = static_cast<int32_t>(addr);
        if (mask & 0x8000) cc += write_pc_thumb();
        return;
      }
      case 0xE:  // BKPT
        host->undefined(0xE1200070u);
        return;
      default:
        host->undefined(op);
        return;
    }
  }
};

}  // namespace ev40
