// The ARM7TDMI's programmer-visible state, kept the way the interpreter
// runs it: r15 reads two instructions ahead of the one executing, the two
// prefetched words sit in prefetch[], and the registers of the modes not
// current are kept in banks.
//
// Banks: index 0 is user/system, 1 FIQ, 2 IRQ, 3 supervisor, 4 abort, 5
// undefined. bankedRegisters[b][0..1] hold r13 and r14 of bank b while it is
// not current; [0][2..6] hold r8-r12 of the non-FIQ modes while FIQ mode is
// current, [1][2..6] those of FIQ mode while it is not.
#pragma once

#include <cstdint>

namespace ev40 {

namespace arm {
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
constexpr uint32_t kUser = 0x10, kFiq = 0x11, kIrq = 0x12, kSupervisor = 0x13, kAbort = 0x17, kUndefined = 0x1B,
                   kSystem = 0x1F;
constexpr uint32_t kVecUndefined = 0x04, kVecSwi = 0x08, kVecIrq = 0x18, kVecFiq = 0x1C;
constexpr int kBankNone = 0, kBankFiq = 1, kBankIrq = 2, kBankSupervisor = 3, kBankAbort = 4, kBankUndefined = 5;
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28, kI = 1u << 7, kF = 1u << 6, kT = 1u << 5;

constexpr int bank_of(uint32_t mode) {
  switch (mode) {
    case kFiq:
      return kBankFiq;
    case kIrq:
      return kBankIrq;
    case kSupervisor:
      return kBankSupervisor;
    case kAbort:
      return kBankAbort;
    case kUndefined:
      return kBankUndefined;
    default:
      return kBankNone;
  }
}
constexpr bool has_spsr(uint32_t mode) {
  return mode != kSystem && mode != kUser;
}
// Whether an instruction with condition field `cond` runs with these flags
// (0xF never does on this architecture).
constexpr bool condition_passes(unsigned cond, bool n, bool z, bool c, bool v) {
  switch (cond & 0xF) {
    case 0x0:
      return z;
    case 0x1:
      return !z;
    case 0x2:
      return c;
    case 0x3:
      return !c;
    case 0x4:
      return n;
    case 0x5:
      return !n;
    case 0x6:
      return v;
    case 0x7:
      return !v;
    case 0x8:
      return c && !z;
    case 0x9:
      return !c || z;
    case 0xA:
      return n == v;
    case 0xB:
      return n != v;
    case 0xC:
      return !z && n == v;
    case 0xD:
      return z || n != v;
    case 0xE:
      return true;
    default:
      return false;
  }
}
}  // namespace arm

struct ArmFetch {
  const uint32_t* activeRegion = nullptr;
  uint32_t activeMask = 0;
  uint32_t activeSeqCycles32 = 0;
  uint32_t activeSeqCycles16 = 0;
  uint32_t activeNonseqCycles32 = 0;
  uint32_t activeNonseqCycles16 = 0;
};

struct ArmState {
  int32_t gprs[16] = {};
  uint32_t cpsr = 0;
  uint32_t spsr = 0;
  int32_t cycles = 0;
  int32_t nextEvent = 0;
  int halted = 0;
  int32_t bankedRegisters[6][7] = {};
  int32_t bankedSPSRs[6] = {};
  // The shifter's last result and carry: MULS leaves the carry flag as the
  // last data-processing instruction's shifter left it.
  int32_t shifterOperand = 0;
  int32_t shifterCarryOut = 0;
  uint32_t prefetch[2] = {};
  bool thumb = false;  // executing Thumb code (the CPSR's T bit as the core follows it)
  uint32_t privilegeMode = arm::kSystem;
  ArmFetch memory;

  bool flag(uint32_t f) const { return (cpsr & f) != 0; }
  void set_flag(uint32_t f, bool on) { cpsr = on ? cpsr | f : cpsr & ~f; }
  uint32_t cpsr_mode() const { return cpsr & 0x1F; }

  // Switch the banked registers to those of `mode` (the CPSR is the caller's).
  void set_privilege_mode(uint32_t mode) {
    if (mode == privilegeMode) return;
    int nb = arm::bank_of(mode), ob = arm::bank_of(privilegeMode);
    if (nb != ob) {
      bankedRegisters[ob][0] = gprs[arm::kSp];
      bankedRegisters[ob][1] = gprs[arm::kLr];
      gprs[arm::kSp] = bankedRegisters[nb][0];
      gprs[arm::kLr] = bankedRegisters[nb][1];
      bankedSPSRs[ob] = static_cast<int32_t>(spsr);
      spsr = static_cast<uint32_t>(bankedSPSRs[nb]);
    }
    if (mode == arm::kFiq || privilegeMode == arm::kFiq) {
      int old_fiq = privilegeMode == arm::kFiq ? 1 : 0;
      int new_fiq = old_fiq ^ 1;
      for (int i = 0; i < 5; ++i) {
        bankedRegisters[old_fiq][2 + i] = gprs[8 + i];
        gprs[8 + i] = bankedRegisters[new_fiq][2 + i];
      }
    }
    privilegeMode = mode;
  }
};

}  // namespace ev40
