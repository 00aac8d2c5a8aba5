// Thumb instructions as the ARM instructions that do the same, so the
// translator's ARM emitters compute Thumb code too.
//
// For a Thumb instruction at an address, thumb_as_arm() gives the ARM
// instruction (condition AL) whose handler in our interpreter does exactly
// what the Thumb handler does: the same registers, flags and memory
// accesses in the same order, and the same cycles once the ARM form is
// charged with the 16-bit fetch costs (the ARM form's "sequential fetch"
// and "non-sequential in place of a sequential" are the Thumb ones). What
// the emitter needs beyond the ARM word:
// - `pc`: the value an r15 operand of the ARM form reads. Thumb reads its
//   own address plus 4, word-aligned for the PC-relative load and for
//   ADD Rd, PC, #imm. (r15 itself, which the bus reads for the PC of a
//   device access, holds the address plus 4 while the instruction runs,
//   as in the interpreter.)
// - `after`: a fix-up after the ARM form where no single ARM instruction
//   matches: our Thumb NEG leaves the overflow flag clear (RSBS sets it for
//   0x80000000), and Thumb MUL sets N and Z from the product and leaves C
//   (MULS would take C from the shifter's last carry): MUL without S, then
//   N and Z from its destination.
// - The shifter state (ArmState::shifterOperand/shifterCarryOut): Thumb
//   handlers never write it, so an emitter running an ARM form for Thumb
//   code leaves it alone (no ARM form given here reads it).
//
// Branches are described rather than mapped (the translator emits them
// itself): B and the conditional branch with their target, the first half
// of BL with the value it writes to the link register, the second half with
// its offset and the link value. Everything else is refused and keeps its
// handler: BX, a write of the PC (ADD/MOV PC, POP with the PC), empty
// register lists (the core's odd empty-list LDMIA), SWI, BKPT and the
// undefined encodings.
#pragma once

#include <cstdint>

namespace ev40::jit {

struct ThumbAsArm {
  enum class Kind : uint8_t {
    Refused,   // the Thumb handler runs
    Arm,       // `arm`, with `pc` and `after`
    Branch,    // to `target` when condition `cond` holds (0xE: always)
    LinkHigh,  // BL's first half: LR = `target`
    LinkLow,   // BL's second half: PC = LR + `offset`, then LR = `target`
  };
  enum class After : uint8_t {
    None,
    ClearV,  // the overflow flag cleared
    SetNZ,   // N and Z from register `nz_reg`, C and V kept
  };
  Kind kind = Kind::Refused;
  After after = After::None;
  uint8_t cond = 0xE;
  uint8_t nz_reg = 0;
  uint32_t arm = 0;
  uint32_t pc = 0;
  uint32_t target = 0;
  uint32_t offset = 0;
};

namespace thumb_detail {

constexpr ThumbAsArm arm_form(uint32_t arm, uint32_t pc) {
  ThumbAsArm m;
  m.kind = ThumbAsArm::Kind::Arm;
  m.arm = arm;
  m.pc = pc;
  return m;
}
constexpr uint32_t rn(unsigned r) {
  return r << 16;
}
constexpr uint32_t rd(unsigned r) {
  return r << 12;
}
constexpr uint32_t rs(unsigned r) {
  return r << 8;
}
// Thumb's register-offset transfers by bits 11-9, as ARM [Rn, Rm] forms.
inline constexpr uint32_t kRegisterOffsetForms[8] = {
    0xE7800000u,  // STR
    0xE18000B0u,  // STRH
    0xE7C00000u,  // STRB
    0xE19000D0u,  // LDRSB
    0xE7900000u,  // LDR
    0xE19000B0u,  // LDRH
    0xE7D00000u,  // LDRB
    0xE19000F0u,  // LDRSH
};
// A multiple of 4 below 1024 as an ARM rotated immediate (imm8 ror 30).
constexpr uint32_t words_imm(uint32_t imm8) {
  return imm8 ? (15u << 8) | imm8 : 0;
}
// A halfword transfer's 8-bit immediate offset, split over bits 11-8 and 3-0.
constexpr uint32_t half_imm(uint32_t off) {
  return ((off >> 4) << 8) | (off & 0xF);
}

}  // namespace thumb_detail

constexpr ThumbAsArm thumb_as_arm(uint32_t op, uint32_t addr) {
  using namespace thumb_detail;
  op &= 0xFFFF;
  const uint32_t pc = addr + 4, pc_aligned = pc & ~3u;
  const unsigned lo0 = op & 7, lo3 = (op >> 3) & 7, lo6 = (op >> 6) & 7, hi8 = (op >> 8) & 7;
  ThumbAsArm refused;
  switch (op >> 11) {
    case 0x00:
    case 0x01:
    case 0x02: {  // LSL/LSR/ASR Rd, Rs, #imm: MOVS Rd, Rs, <shift> #imm (0 reads as 32 for LSR/ASR alike)
      const uint32_t type = op >> 11, imm = (op >> 6) & 0x1F;
      return arm_form(0xE1B00000u | rd(lo0) | (imm << 7) | (type << 5) | lo3, pc);
    }
    case 0x03: {  // ADDS/SUBS Rd, Rs, Rn or #imm3
      const bool imm = op & (1u << 10), sub = op & (1u << 9);
      const uint32_t base = imm ? (sub ? 0xE2500000u : 0xE2900000u) : (sub ? 0xE0500000u : 0xE0900000u);
      return arm_form(base | rn(lo3) | rd(lo0) | lo6, pc);
    }
    case 0x04:  // MOVS Rd, #imm8 (no rotation: C kept)
      return arm_form(0xE3B00000u | rd(hi8) | (op & 0xFF), pc);
    case 0x05:  // CMP Rd, #imm8
      return arm_form(0xE3500000u | rn(hi8) | (op & 0xFF), pc);
    case 0x06:  // ADDS Rd, Rd, #imm8
      return arm_form(0xE2900000u | rn(hi8) | rd(hi8) | (op & 0xFF), pc);
    case 0x07:  // SUBS Rd, Rd, #imm8
      return arm_form(0xE2500000u | rn(hi8) | rd(hi8) | (op & 0xFF), pc);
    case 0x08:
      if (!(op & (1u << 10))) {  // ALU operations on Rd and Rs
        const unsigned d = lo0, s = lo3;
        switch ((op >> 6) & 0xF) {
          case 0x0:
            return arm_form(0xE0100000u | rn(d) | rd(d) | s, pc);  // ANDS Rd, Rd, Rs
          case 0x1:
            return arm_form(0xE0300000u | rn(d) | rd(d) | s, pc);  // EORS
          case 0x2:
            return arm_form(0xE1B00010u | rd(d) | rs(s) | d, pc);  // MOVS Rd, Rd, LSL Rs
          case 0x3:
            return arm_form(0xE1B00030u | rd(d) | rs(s) | d, pc);  // LSR
          case 0x4:
            return arm_form(0xE1B00050u | rd(d) | rs(s) | d, pc);  // ASR
          case 0x5:
            return arm_form(0xE0B00000u | rn(d) | rd(d) | s, pc);  // ADCS
          case 0x6:
            return arm_form(0xE0D00000u | rn(d) | rd(d) | s, pc);  // SBCS
          case 0x7:
            return arm_form(0xE1B00070u | rd(d) | rs(s) | d, pc);  // ROR
          case 0x8:
            return arm_form(0xE1100000u | rn(d) | s, pc);  // TST Rd, Rs
          case 0x9: {                                      // NEG: RSBS Rd, Rs, #0, V cleared
            ThumbAsArm m = arm_form(0xE2700000u | rn(s) | rd(d), pc);
            m.after = ThumbAsArm::After::ClearV;
            return m;
          }
          case 0xA:
            return arm_form(0xE1500000u | rn(d) | s, pc);  // CMP Rd, Rs
          case 0xB:
            return arm_form(0xE1700000u | rn(d) | s, pc);  // CMN Rd, Rs
          case 0xC:
            return arm_form(0xE1900000u | rn(d) | rd(d) | s, pc);  // ORRS
          case 0xD: {  // MUL Rd, Rs, Rd (the multiplier's time from Rd), then N and Z
            ThumbAsArm m = arm_form(0xE0000090u | rn(d) | rs(d) | s, pc);
            m.after = ThumbAsArm::After::SetNZ;
            m.nz_reg = static_cast<uint8_t>(d);
            return m;
          }
          case 0xE:
            return arm_form(0xE1D00000u | rn(d) | rd(d) | s, pc);  // BICS
          default:
            return arm_form(0xE1F00000u | rd(d) | s, pc);  // MVNS Rd, Rs
        }
      } else {  // high-register ADD, CMP, MOV (flags only from CMP); BX
        const unsigned d = (op & 7) | ((op >> 4) & 8), m = (op >> 3) & 0xF;
        switch ((op >> 8) & 3) {
          case 0:
            if (d == 15) return refused;
            return arm_form(0xE0800000u | rn(d) | rd(d) | m, pc);
          case 1:
            return arm_form(0xE1500000u | rn(d) | m, pc);
          case 2:
            if (d == 15) return refused;
            return arm_form(0xE1A00000u | rd(d) | m, pc);
          default:
            return refused;
        }
      }
    case 0x09:  // LDR Rd, [PC, #imm8*4]
      return arm_form(0xE59F0000u | rd(hi8) | ((op & 0xFF) << 2), pc_aligned);
    case 0x0A:
    case 0x0B: {  // register offset: [Rb, Ro]
      return arm_form(kRegisterOffsetForms[(op >> 9) & 7] | rn(lo3) | rd(lo0) | lo6, pc);
    }
    case 0x0C:  // STR Rd, [Rb, #imm5*4]
    case 0x0D:  // LDR
      return arm_form(((op & (1u << 11)) ? 0xE5900000u : 0xE5800000u) | rn(lo3) | rd(lo0) | (((op >> 6) & 0x1F) << 2),
                      pc);
    case 0x0E:  // STRB Rd, [Rb, #imm5]
    case 0x0F:  // LDRB
      return arm_form(((op & (1u << 11)) ? 0xE5D00000u : 0xE5C00000u) | rn(lo3) | rd(lo0) | ((op >> 6) & 0x1F), pc);
    case 0x10:  // STRH Rd, [Rb, #imm5*2]
    case 0x11:  // LDRH
      return arm_form(
          ((op & (1u << 11)) ? 0xE1D000B0u : 0xE1C000B0u) | rn(lo3) | rd(lo0) | half_imm(((op >> 6) & 0x1F) << 1), pc);
    case 0x12:  // STR Rd, [SP, #imm8*4]
    case 0x13:  // LDR
      return arm_form(((op & (1u << 11)) ? 0xE59D0000u : 0xE58D0000u) | rd(hi8) | ((op & 0xFF) << 2), pc);
    case 0x14:  // ADD Rd, PC, #imm8*4
      return arm_form(0xE28F0000u | rd(hi8) | words_imm(op & 0xFF), pc_aligned);
    case 0x15:  // ADD Rd, SP, #imm8*4
      return arm_form(0xE28D0000u | rd(hi8) | words_imm(op & 0xFF), pc);
    case 0x16:
    case 0x17:
      switch ((op >> 8) & 0xF) {
        case 0x0:  // ADD/SUB SP, #imm7*4
          return arm_form(((op & 0x80) ? 0xE24DD000u : 0xE28DD000u) | words_imm(op & 0x7F), pc);
        case 0x4:
        case 0x5: {  // PUSH {list[, LR]}: STMDB SP!, {list}
          const uint32_t mask = (op & 0xFF) | ((op & 0x100) ? 0x4000u : 0);
          if (!mask) return refused;
          return arm_form(0xE92D0000u | mask, pc);
        }
        case 0xC: {  // POP {list}: LDMIA SP!, {list} (with the PC: the handler)
          const uint32_t mask = op & 0xFF;
          if (!mask) return refused;
          return arm_form(0xE8BD0000u | mask, pc);
        }
        default:  // POP with the PC, BKPT, undefined
          return refused;
      }
    case 0x18:
    case 0x19: {  // STMIA/LDMIA Rb!, {list}
      const uint32_t mask = op & 0xFF;
      if (!mask) return refused;
      return arm_form(((op & (1u << 11)) ? 0xE8B00000u : 0xE8A00000u) | rn(hi8) | mask, pc);
    }
    case 0x1A:
    case 0x1B: {  // conditional branch (0xE undefined, 0xF SWI)
      const unsigned cond = (op >> 8) & 0xF;
      if (cond >= 0xE) return refused;
      ThumbAsArm m;
      m.kind = ThumbAsArm::Kind::Branch;
      m.cond = static_cast<uint8_t>(cond);
      m.target = pc + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(op & 0xFF)) * 2);
      return m;
    }
    case 0x1C: {  // B
      ThumbAsArm m;
      m.kind = ThumbAsArm::Kind::Branch;
      m.target = pc + static_cast<uint32_t>(static_cast<int32_t>((op & 0x7FF) << 21) >> 20);
      return m;
    }
    case 0x1D:  // undefined
      return refused;
    case 0x1E: {  // BL, first half
      ThumbAsArm m;
      m.kind = ThumbAsArm::Kind::LinkHigh;
      m.target = pc + static_cast<uint32_t>(static_cast<int32_t>((op & 0x7FF) << 21) >> 9);
      return m;
    }
    default: {  // BL, second half
      ThumbAsArm m;
      m.kind = ThumbAsArm::Kind::LinkLow;
      m.offset = (op & 0x7FF) << 1;
      m.target = pc - 1;
      return m;
    }
  }
}

}  // namespace ev40::jit
