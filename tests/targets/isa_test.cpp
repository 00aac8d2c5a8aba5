// The instruction-set program (isa_arm.S) on the emulated core, checked
// against the ARMv4T architecture as computed here on the host: the data-
// processing and multiply results from the instructions' definitions, the
// rest from the values the architecture (and the ARM7TDMI where it chooses)
// gives for the program's fixed inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

constexpr uint32_t kMarker = 0xDEADBEEF;
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;

uint32_t ror(uint32_t x, unsigned n) {
  n &= 31;
  return n ? (x >> n) | (x << (32 - n)) : x;
}
bool bit(uint32_t x, unsigned n) {
  return (x >> n) & 1;
}

enum class Sh { Lsl, Lsr, Asr, Ror, Rrx, LslR, LsrR, AsrR, RorR, Imm };
struct Operand {
  const char* text;
  Sh kind;
  unsigned amount;  // immediate shifts
  uint32_t imm;     // immediates
  bool rotated;     // immediate encoded with a rotation (carry = bit 31)
};
// The operand forms, in the program's order.
const Operand kOperands[] = {
    {"r2", Sh::Lsl, 0, 0, false},
    {"r2, lsl #1", Sh::Lsl, 1, 0, false},
    {"r2, lsl #31", Sh::Lsl, 31, 0, false},
    {"r2, lsr #1", Sh::Lsr, 1, 0, false},
    {"r2, lsr #32", Sh::Lsr, 32, 0, false},
    {"r2, asr #1", Sh::Asr, 1, 0, false},
    {"r2, asr #32", Sh::Asr, 32, 0, false},
    {"r2, ror #1", Sh::Ror, 1, 0, false},
    {"r2, ror #31", Sh::Ror, 31, 0, false},
    {"r2, rrx", Sh::Rrx, 0, 0, false},
    {"r2, lsl r3", Sh::LslR, 0, 0, false},
    {"r2, lsr r3", Sh::LsrR, 0, 0, false},
    {"r2, asr r3", Sh::AsrR, 0, 0, false},
    {"r2, ror r3", Sh::RorR, 0, 0, false},
    {"#0", Sh::Imm, 0, 0, false},
    {"#0xFF", Sh::Imm, 0, 0xFF, false},
    {"#0x3FC", Sh::Imm, 0, 0x3FC, true},
    {"#0xFF000000", Sh::Imm, 0, 0xFF000000, true},
    {"#0xF000000F", Sh::Imm, 0, 0xF000000F, true},
};

struct Shifted {
  uint32_t value;
  bool carry;
};

Shifted shift_imm(Sh kind, uint32_t rm, unsigned n, bool c) {
  switch (kind) {
    case Sh::Lsl:
      return n == 0 ? Shifted{rm, c} : Shifted{rm << n, bit(rm, 32 - n)};
    case Sh::Lsr:
      return n == 32 ? Shifted{0, bit(rm, 31)} : Shifted{rm >> n, bit(rm, n - 1)};
    case Sh::Asr:
      return n == 32 ? Shifted{bit(rm, 31) ? ~0u : 0u, bit(rm, 31)}
                     : Shifted{static_cast<uint32_t>(static_cast<int32_t>(rm) >> n), bit(rm, n - 1)};
    case Sh::Ror:
      return {ror(rm, n), bit(rm, n - 1)};
    case Sh::Rrx:
      return {(c ? 1u << 31 : 0u) | rm >> 1, bit(rm, 0)};
    default:
      return {rm, c};
  }
}

// Shift by the bottom byte of a register.
Shifted shift_reg(Sh kind, uint32_t rm, uint32_t rs, bool c) {
  unsigned a = rs & 0xFF;
  if (a == 0) return {rm, c};
  switch (kind) {
    case Sh::LslR:
      if (a < 32) return {rm << a, bit(rm, 32 - a)};
      return {0, a == 32 ? bit(rm, 0) : false};
    case Sh::LsrR:
      if (a < 32) return {rm >> a, bit(rm, a - 1)};
      return {0, a == 32 ? bit(rm, 31) : false};
    case Sh::AsrR:
      if (a < 32) return {static_cast<uint32_t>(static_cast<int32_t>(rm) >> a), bit(rm, a - 1)};
      return {bit(rm, 31) ? ~0u : 0u, bit(rm, 31)};
    case Sh::RorR:
      if ((a & 31) == 0) return {rm, bit(rm, 31)};
      return {ror(rm, a & 31), bit(rm, (a & 31) - 1)};
    default:
      return {rm, c};
  }
}

Shifted operand2(const Operand& o, uint32_t rm, uint32_t rs, bool c) {
  switch (o.kind) {
    case Sh::Imm:
      return {o.imm, o.rotated ? bit(o.imm, 31) : c};
    case Sh::LslR:
    case Sh::LsrR:
    case Sh::AsrR:
    case Sh::RorR:
      return shift_reg(o.kind, rm, rs, c);
    default:
      return shift_imm(o.kind, rm, o.amount, c);
  }
}

enum Op { AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };
const char* const kOpNames[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};

struct Alu {
  uint32_t result;
  uint32_t flags;  // NZCV in bits 31..28
};

struct Sum {
  uint32_t r;
  bool c, v;
};
Sum add_with_carry(uint32_t x, uint32_t y, bool carry) {
  uint64_t s = uint64_t{x} + y + (carry ? 1 : 0);
  uint32_t r = static_cast<uint32_t>(s);
  return {r, (s >> 32) != 0, ((~(x ^ y) & (x ^ r)) >> 31) != 0};
}

// One data-processing operation with the S bit set: result and new flags.
Alu alu(Op op, uint32_t a, Shifted b, uint32_t flags_in) {
  bool cin = flags_in & C, vin = flags_in & V;
  uint32_t r = 0;
  bool c = b.carry, v = vin;
  auto arith = [&](Sum s) {
    r = s.r;
    c = s.c;
    v = s.v;
  };
  switch (op) {
    case AND:
    case TST:
      r = a & b.value;
      break;
    case EOR:
    case TEQ:
      r = a ^ b.value;
      break;
    case ORR:
      r = a | b.value;
      break;
    case MOV:
      r = b.value;
      break;
    case BIC:
      r = a & ~b.value;
      break;
    case MVN:
      r = ~b.value;
      break;
    case SUB:
    case CMP:
      arith(add_with_carry(a, ~b.value, true));
      break;
    case RSB:
      arith(add_with_carry(b.value, ~a, true));
      break;
    case ADD:
    case CMN:
      arith(add_with_carry(a, b.value, false));
      break;
    case ADC:
      arith(add_with_carry(a, b.value, cin));
      break;
    case SBC:
      arith(add_with_carry(a, ~b.value, cin));
      break;
    case RSC:
      arith(add_with_carry(b.value, ~a, cin));
      break;
  }
  uint32_t f = (r & N) | (r == 0 ? Z : 0) | (c ? C : 0) | (v ? V : 0);
  return {r, f};
}

struct DpInput {
  uint32_t a, b, rs, flags;
};
const DpInput kDpInputs[] = {
    {0x00000000, 0x00000000, 0, 0x00000000},   {0x00000001, 0x00000001, 1, 0x20000000},
    {0x7FFFFFFF, 0x00000001, 31, 0x00000000},  {0x80000000, 0x80000000, 32, 0x20000000},
    {0xFFFFFFFF, 0x00000001, 33, 0xF0000000},  {0x12345678, 0x87654321, 4, 0x10000000},
    {0x00000000, 0xFFFFFFFF, 255, 0x20000000}, {0x80000000, 0x00000001, 257, 0x40000000},
    {0x00000005, 0x00000007, 0, 0x60000000},   {0x7FFFFFFF, 0x7FFFFFFF, 16, 0x80000000},
    {0xFFFFFFFE, 0x80000001, 31, 0x20000000},  {0x00000001, 0xFFFFFFFF, 64, 0x00000000},
};

class IsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prog_ = new TargetProgram("isa_arm");
    reached_ = prog_->run_to_done();
  }
  static void TearDownTestSuite() {
    delete prog_;
    prog_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(reached_) << "the program did not reach done"; }
  uint32_t at(const char* sym, unsigned index) { return prog_->word(prog_->sym(sym) + 4 * index); }
  static TargetProgram* prog_;
  static bool reached_;
};
TargetProgram* IsaTest::prog_ = nullptr;
bool IsaTest::reached_ = false;

TEST_F(IsaTest, DataProcessingEveryOpcodeOperandFormAndFlag) {
  struct Group {
    Op op;
    bool s;
  };
  std::vector<Group> groups;
  for (Op op : {AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, ORR, BIC})
    for (bool s : {false, true}) groups.push_back({op, s});
  for (Op op : {MOV, MVN})
    for (bool s : {false, true}) groups.push_back({op, s});
  for (Op op : {TST, TEQ, CMP, CMN}) groups.push_back({op, true});

  unsigned i = 0, failures = 0;
  for (const Group& g : groups) {
    for (const Operand& o : kOperands) {
      for (const DpInput& in : kDpInputs) {
        uint32_t got_r = at("res_dp", 2 * i), got_psr = at("res_dp", 2 * i + 1);
        ++i;
        Alu e = alu(g.op, in.a, operand2(o, in.b, in.rs, in.flags & C), in.flags);
        bool compare = g.op == TST || g.op == TEQ || g.op == CMP || g.op == CMN;
        uint32_t want_r = compare ? kMarker : e.result;
        uint32_t want_f = g.s ? e.flags : in.flags;
        if (got_r != want_r || (got_psr & 0xF0000000) != want_f || (got_psr & 0xFF) != 0xD3) {
          if (++failures <= 20)
            ADD_FAILURE() << kOpNames[g.op] << (g.s && !compare ? "s" : "") << " " << o.text << " with a=0x" << std::hex
                          << in.a << " b=0x" << in.b << " rs=" << std::dec << in.rs << " flags=0x" << std::hex
                          << in.flags << ": got 0x" << got_r << " psr 0x" << got_psr << ", want 0x" << want_r
                          << " flags 0x" << want_f;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "of " << i << " cases";
}

TEST_F(IsaTest, MultipliesShortAndLongWithAndWithoutFlags) {
  struct In {
    uint32_t a, b, lo, hi, flags;
  };
  const In ins[] = {
      {0x00000000, 0x12345678, 0x00000000, 0x00000000, 0x00000000},
      {0x00000003, 0x00000005, 0x00000007, 0x00000000, 0xF0000000},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x00000001, 0x00000000, 0x20000000},
      {0x80000000, 0x00000002, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000},
      {0x12345678, 0x9ABCDEF0, 0x11111111, 0x22222222, 0x10000000},
      {0x7FFFFFFF, 0x80000000, 0x80000000, 0x7FFFFFFF, 0x40000000},
      {0xFFFF0000, 0x0000FFFF, 0x00000000, 0x80000000, 0x80000000},
      {0x00010000, 0x00010000, 0xFFFFFFFF, 0x00000000, 0x00000000},
  };
  enum Kind { MUL, MLA, UMULL, UMLAL, SMULL, SMLAL };
  const char* names[] = {"mul", "mla", "umull", "umlal", "smull", "smlal"};
  unsigned i = 0;
  for (Kind k : {MUL, MLA, UMULL, UMLAL, SMULL, SMLAL}) {
    for (bool s : {false, true}) {
      for (const In& in : ins) {
        uint32_t r5 = at("res_mul", 3 * i), r6 = at("res_mul", 3 * i + 1), psr = at("res_mul", 3 * i + 2);
        ++i;
        uint64_t acc = uint64_t{in.hi} << 32 | in.lo;
        uint64_t full = 0;
        uint32_t want5 = 0, want6 = in.hi;
        bool n = false, z = false;
        switch (k) {
          case MUL:
            want5 = in.a * in.b;
            break;
          case MLA:
            want5 = in.a * in.b + in.lo;
            break;
          case UMULL:
            full = uint64_t{in.a} * in.b;
            break;
          case UMLAL:
            full = uint64_t{in.a} * in.b + acc;
            break;
          case SMULL:
            full = static_cast<uint64_t>(int64_t{static_cast<int32_t>(in.a)} * static_cast<int32_t>(in.b));
            break;
          case SMLAL:
            full = static_cast<uint64_t>(int64_t{static_cast<int32_t>(in.a)} * static_cast<int32_t>(in.b)) + acc;
            break;
        }
        if (k == MUL || k == MLA) {
          n = want5 >> 31;
          z = want5 == 0;
        } else {
          want5 = static_cast<uint32_t>(full);
          want6 = static_cast<uint32_t>(full >> 32);
          n = full >> 63;
          z = full == 0;
        }
        // With S: N and Z from the result; C (and for the long forms V) are
        // left undefined by the architecture, so only N and Z are checked.
        uint32_t mask = s ? (N | Z) : 0xF0000000;
        uint32_t want_f = s ? ((n ? N : 0) | (z ? Z : 0)) : in.flags;
        EXPECT_EQ(r5, want5) << names[k] << (s ? "s" : "") << " case " << i;
        EXPECT_EQ(r6, want6) << names[k] << (s ? "s" : "") << " case " << i;
        EXPECT_EQ(psr & mask, want_f & mask) << names[k] << (s ? "s" : "") << " case " << i;
      }
    }
  }
}

// Loads of every size at every alignment, addressing modes, stores at every
// alignment, SWP and SWPB.
TEST_F(IsaTest, LoadsAndStoresEverySizeAlignmentAndAddressingMode) {
  const uint8_t p[16] = {0x11, 0x92, 0x33, 0xB4, 0x55, 0xD6, 0x77, 0xF8,
                         0x19, 0x9A, 0x3B, 0xBC, 0x5D, 0xDE, 0x7F, 0xF0};
  const uint32_t P = prog_->sym("pattern");
  auto w = [&](unsigned a) { return uint32_t(p[a]) | p[a + 1] << 8 | p[a + 2] << 16 | uint32_t(p[a + 3]) << 24; };
  auto h = [&](unsigned a) { return uint32_t(p[a]) | p[a + 1] << 8; };
  auto sx8 = [](uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); };
  auto sx16 = [](uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); };
  // A word load rotates the aligned word by the address's low bits; the
  // ARM7TDMI rotates a halfword read from an odd address by 8 and reads a
  // signed halfword there as a signed byte.
  auto ldr = [&](unsigned a) { return ror(w(a & ~3u), 8 * (a & 3)); };
  auto ldrh = [&](unsigned a) { return a & 1 ? ror(h(a & ~1u), 8) : h(a); };
  auto ldrsh = [&](unsigned a) { return a & 1 ? sx8(p[a]) : sx16(h(a)); };

  std::vector<uint32_t> want;
  for (unsigned off = 0; off < 8; ++off) {
    for (uint32_t v : {ldr(off), uint32_t{p[off]}, ldrh(off), sx8(p[off]), ldrsh(off)}) want.push_back(v);
  }
  for (uint32_t v : {P + 4, ldr(4), P + 8, ldr(4), P + 8, ldr(0)}) want.push_back(v);
  for (uint32_t v : {P + 6, ldr(4), uint32_t{p[7]}, ldrh(1), sx16(h(6))}) want.push_back(v);
  for (uint32_t v : {P + 8, sx8(p[6]), ldrh(9)}) want.push_back(v);
  // Stores ignore the low address bits of their size.
  for (uint32_t v : {0xAABBCCDDu, 0x0000CCDDu, 0x00DD0000u, 0x33440000u}) want.push_back(v);
  // SWP returns the old word and stores the new; SWPB the bytes.
  for (uint32_t v : {0x0000CC99u, 0xAABBCCDDu, 0x55667788u, 0x88u, 0x55667799u, 0xDDu}) want.push_back(v);

  for (unsigned i = 0; i < want.size(); ++i) EXPECT_EQ(at("res_mem", i), want[i]) << "result word " << i;
}

TEST_F(IsaTest, LoadAndStoreMultipleForms) {
  std::vector<uint32_t> want;
  // Buffer words 0..7 and the final base (offset from the buffer) for
  // STMIA/IB/DA/DB r0!, {r1-r3} with r0 = buffer + 16.
  const std::array<std::array<uint32_t, 9>, 4> modes = {{
      {0, 0, 0, 0, 1, 2, 3, 0, 28},
      {0, 0, 0, 0, 0, 1, 2, 3, 28},
      {0, 0, 1, 2, 3, 0, 0, 0, 4},
      {0, 1, 2, 3, 0, 0, 0, 0, 4},
  }};
  for (const auto& m : modes) want.insert(want.end(), m.begin(), m.end());
  // Base first in the list: the original base is stored.
  for (uint32_t v : {8u, 0u, 0x22u}) want.push_back(v);
  // Base in the list but not first: the ARM7TDMI stores the written-back base.
  for (uint32_t v : {8u, 0x11u, 8u}) want.push_back(v);
  // LDM with the base in the list: the loaded value, not the write-back.
  for (uint32_t v : {0x12345678u, 0x77u}) want.push_back(v);
  // STM of the PC stores its address + 12.
  want.push_back(12);
  // LDM into the PC jumps (the instruction after it is skipped).
  want.push_back(0x5A);
  // User-bank STM^ and LDM^ from supervisor mode; the supervisor's SP stays.
  for (uint32_t v : {0x0C7E0000u, 0x0000ABCDu, 0x0C7D0000u, 0x00001234u, 0u}) want.push_back(v);

  for (unsigned i = 0; i < want.size(); ++i) EXPECT_EQ(at("res_ldm", i), want[i]) << "result word " << i;
}

TEST_F(IsaTest, ModesBankTheirRegistersAndSpsr) {
  const std::vector<uint32_t> want = {
      0x80,       0x90, 0xA0,       0xB0, 0xC0,              // IRQ sees the shared r8-r12
      0x18,       0x19, 0x1A,       0x1B, 0x1C, 0x1D, 0x1E,  // FIQ keeps its own r8-r14
      0xF00000D1,                                            // SPSR_fiq
      0x2D,       0x2E, 0x600000D2,                          // r13_irq, r14_irq, SPSR_irq
      0x300000DB,                                            // SPSR_und
      0,          0,    0x80,       0x90, 0xA0, 0xB0, 0xC0,  // supervisor: SP, LR and r8-r12 unchanged
      0x900000D3,                                            // MSR of the flags only
  };
  for (unsigned i = 0; i < want.size(); ++i) EXPECT_EQ(at("res_bank", i), want[i]) << "result word " << i;
}

TEST_F(IsaTest, SwiAndUndefinedFromArmAndThumb) {
  // Each entry: SPSR, CPSR in the handler, SWI comment, LR.
  const uint32_t want[4][4] = {
      {0xA000001F, 0xA0000093, 0x123456, prog_->sym("swi_arm") + 4},
      {0x5000001F, 0x5000009B, 0, prog_->sym("und_arm") + 4},
      {0x5000003F, 0x50000093, 0x42, (prog_->sym("swi_thumb") & ~1u) + 2},
      {0x5000003F, 0x5000009B, 0, (prog_->sym("und_thumb") & ~1u) + 2},
  };
  EXPECT_EQ(at("res_exc_len", 0), 64u);
  for (unsigned e = 0; e < 4; ++e)
    for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(at("res_exc", 4 * e + j), want[e][j]) << "entry " << e << " word " << j;
}

TEST_F(IsaTest, ThumbAluFormsAndInterworking) {
  enum T {
    TAND,
    TEOR,
    TLSL,
    TLSR,
    TASR,
    TADC,
    TSBC,
    TROR,
    TTST,
    TNEG,
    TCMP,
    TCMN,
    TORR,
    TMUL,
    TBIC,
    TMVN,
    ADD3,
    SUB3,
    ADDI3,
    SUBI3,
    LSL1,
    LSL31,
    LSR1,
    LSR32,
    ASR1,
    ASR32,
    MOVI,
    CMPI,
    ADDI8,
    SUBI8,
    ADDHI,
    MOVHI,
    CMPHI
  };
  const char* names[] = {"ands",      "eors",      "lsls",     "lsrs",    "asrs",     "adcs",      "sbcs",
                         "rors",      "tst",       "negs",     "cmp",     "cmn",      "orrs",      "muls",
                         "bics",      "mvns",      "adds3",    "subs3",   "adds #7",  "subs #7",   "lsls #1",
                         "lsls #31",  "lsrs #1",   "lsrs #32", "asrs #1", "asrs #32", "movs #200", "cmp #200",
                         "adds #200", "subs #200", "add hi",   "mov hi",  "cmp hi"};
  unsigned i = 0;
  for (int t = TAND; t <= CMPHI; ++t) {
    for (const DpInput& in : kDpInputs) {
      uint32_t got_r = at("res_thumb", 2 * i), got_psr = at("res_thumb", 2 * i + 1);
      ++i;
      uint32_t a = in.a, b = in.b, f = in.flags;
      bool c = f & C;
      Shifted plain{b, c};
      Alu e{a, f};  // what a form that changes nothing leaves
      uint32_t mask = 0xF0000000;
      switch (t) {
        case TAND:
          e = alu(AND, a, plain, f);
          break;
        case TEOR:
          e = alu(EOR, a, plain, f);
          break;
        case TLSL:
          e = alu(MOV, 0, shift_reg(Sh::LslR, a, b, c), f);
          break;
        case TLSR:
          e = alu(MOV, 0, shift_reg(Sh::LsrR, a, b, c), f);
          break;
        case TASR:
          e = alu(MOV, 0, shift_reg(Sh::AsrR, a, b, c), f);
          break;
        case TROR:
          e = alu(MOV, 0, shift_reg(Sh::RorR, a, b, c), f);
          break;
        case TADC:
          e = alu(ADC, a, plain, f);
          break;
        case TSBC:
          e = alu(SBC, a, plain, f);
          break;
        case TTST:
          e = {a, alu(AND, a, plain, f).flags};
          break;
        case TNEG:
          e = alu(RSB, b, {0, c}, f);
          break;
        case TCMP:
          e = {a, alu(SUB, a, plain, f).flags};
          break;
        case TCMN:
          e = {a, alu(ADD, a, plain, f).flags};
          break;
        case TORR:
          e = alu(ORR, a, plain, f);
          break;
        case TMUL:
          e = alu(MOV, 0, {a * b, c}, f);
          mask = N | Z | V;  // C is left undefined
          break;
        case TBIC:
          e = alu(BIC, a, plain, f);
          break;
        case TMVN:
          e = alu(MVN, 0, plain, f);
          break;
        case ADD3:
          e = alu(ADD, a, plain, f);
          break;
        case SUB3:
          e = alu(SUB, a, plain, f);
          break;
        case ADDI3:
          e = alu(ADD, a, {7, c}, f);
          break;
        case SUBI3:
          e = alu(SUB, a, {7, c}, f);
          break;
        case LSL1:
          e = alu(MOV, 0, shift_imm(Sh::Lsl, b, 1, c), f);
          break;
        case LSL31:
          e = alu(MOV, 0, shift_imm(Sh::Lsl, b, 31, c), f);
          break;
        case LSR1:
          e = alu(MOV, 0, shift_imm(Sh::Lsr, b, 1, c), f);
          break;
        case LSR32:
          e = alu(MOV, 0, shift_imm(Sh::Lsr, b, 32, c), f);
          break;
        case ASR1:
          e = alu(MOV, 0, shift_imm(Sh::Asr, b, 1, c), f);
          break;
        case ASR32:
          e = alu(MOV, 0, shift_imm(Sh::Asr, b, 32, c), f);
          break;
        case MOVI:
          e = alu(MOV, 0, {200, c}, f);
          break;
        case CMPI:
          e = {a, alu(SUB, a, {200, c}, f).flags};
          break;
        case ADDI8:
          e = alu(ADD, a, {200, c}, f);
          break;
        case SUBI8:
          e = alu(SUB, a, {200, c}, f);
          break;
        case ADDHI:
          e = {a + b, f};
          break;
        case MOVHI:
          e = {b, f};
          break;
        case CMPHI:
          e = {a, alu(SUB, a, plain, f).flags};
          break;
      }
      // Known deviation of the interpreter core (mGBA): Thumb NEG of
      // 0x80000000 leaves V clear, where the architecture sets it (0 minus
      // the most negative number overflows). ARM RSBS is right. Pinned here
      // so that a change of core (or a fix) shows.
      if (t == TNEG && b == 0x80000000u) e.flags &= ~V;
      EXPECT_EQ(got_r, e.result) << names[t] << " a=0x" << std::hex << a << " b=0x" << b << " flags=0x" << f;
      EXPECT_EQ(got_psr & mask, e.flags & mask)
          << names[t] << " a=0x" << std::hex << a << " b=0x" << b << " flags=0x" << f;
      EXPECT_EQ(got_psr & 0xFF, 0xD3u) << names[t] << ": back in ARM state, supervisor";
    }
  }
  // BL within Thumb code, BX to ARM and back: 3 * 5 + 1, and the PC reads
  // as its ARM value again.
  EXPECT_EQ(at("res_thumb", 2 * i), 16u);
  EXPECT_EQ(at("res_thumb", 2 * i + 1), 0u);
  // Thumb STMIA with the base in the list but not first stores the
  // written-back base, as in ARM state.
  EXPECT_EQ(at("res_thumb", 2 * i + 2), 8u);
  EXPECT_EQ(at("res_thumb", 2 * i + 3), 0x33u);
}

}  // namespace
}  // namespace ev40::test
