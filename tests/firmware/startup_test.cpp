// Start-up code and interrupt dispatch: the reset sequence from ROM, the
// vector slots, the copy into SDRAM, and the path of an interrupt through
// its slot, stub and handler-table entry; processor exceptions and
// unexpected interrupts ending in their fallback handlers.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devices/intc.h"
#include "dispatch_fixture.h"
#include "harness/harness.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

constexpr unsigned kSrcKeypad = 24, kSrcTick = 20, kSrcTimer4 = 9, kSrcTimer5 = 8;
constexpr uint32_t kFiqMode = 0x11, kIrqMode = 0x12, kSvcMode = 0x13, kAbtMode = 0x17, kUndMode = 0x1B;
constexpr uint32_t kNop = 0xE1A00000;  // mov r0, r0

class StartupTest : public DispatchFixture {};

TEST_F(StartupTest, ResetProgramsClocksAndMemoryControllerInOrder) {
  auto rec = recording([&] { boot_to_main(); });
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {WTCON, 0},
      {LOCKTIME, 0xFFF},
      {PLLCON, 0x38021},
      {CLKSLOW, 8},
      {CLKCON, 0x7FF8},
      {BWSCON + 0x00, 0x01000000},  // BWSCON
      {BWSCON + 0x04, 0x00000400},  // BANKCON0
      {BWSCON + 0x08, 0x00007FFC},  // BANKCON1
      {BWSCON + 0x0C, 0x00000000},  // BANKCON2
      {BWSCON + 0x10, 0x00007FFC},  // BANKCON3
      {BWSCON + 0x14, 0x00000000},  // BANKCON4
      {BWSCON + 0x18, 0x00000000},  // BANKCON5
      {BWSCON + 0x1C, 0x00018000},  // BANKCON6
      {BWSCON + 0x20, 0x00000000},  // BANKCON7
      {BWSCON + 0x24, 0x0086041B},  // REFRESH
      {BWSCON + 0x28, 0x00000016},  // BANKSIZE
      {BWSCON + 0x2C, 0x00000020},  // MRSRB6
      {BWSCON + 0x30, 0x00000000},  // MRSRB7
  };
  EXPECT_EQ(writes(rec), expected);
}

TEST_F(StartupTest, MainStartsInSupervisorModeWithStacksAndEverySourceMasked) {
  boot_to_main();
  Cpu& cpu = board().cpu();
  EXPECT_EQ(cpu.pc(), sym("main"));
  EXPECT_EQ(cpu.cpsr() & 0x1F, kSvcMode);
  EXPECT_EQ(cpu.cpsr() & 0xC0, 0u) << "IRQ and FIQ enabled at the core";
  EXPECT_EQ(cpu.reg(13), 0x0C7FF100u);
  EXPECT_EQ(cpu.banked_reg(kUndMode, 13), 0x0C7FF200u);
  EXPECT_EQ(cpu.banked_reg(kAbtMode, 13), 0x0C7FF300u);
  EXPECT_EQ(cpu.banked_reg(kFiqMode, 13), 0x0C7FF500u);
  // The IRQ stack runs from the handler table down to the FIQ stack.
  EXPECT_EQ(cpu.banked_reg(kIrqMode, 13), 0x0C7FFF00u);
  EXPECT_EQ(board().intc().mask() & 0x07FFFFFFu, 0x07FFFFFFu) << "every source and BIT_GLOBAL masked";
}

TEST_F(StartupTest, VectorSlotsHoldTheirBranchesAndNoOps) {
  boot_to_main();
  // Slot offset -> branch target (a stub or the reset code), or "" for a
  // no-operation word.
  const std::vector<std::pair<uint32_t, std::string>> slots = {
      {0x00, "bootloader"},
      {0x04, "handlerUndef"},
      {0x08, "handlerSWI"},
      {0x0C, "handlerPabort"},
      {0x10, "handlerDabort"},
      {0x14, ""},
      {0x18, "handlerIRQ"},
      {0x1C, "handlerFIQ"},
      {0x20, "handlerUSB"},
      {0x24, "handlerKEYPAD"},
      {0x28, "handlerTS"},
      {0x2C, "handlerETHERNET"},
      {0x30, "handlerPB"},
      {0x34, "handlerTICK"},
      {0x38, ""},
      {0x3C, ""},
      {0x40, "handlerZDMA0"},
      {0x44, "handlerZDMA1"},
      {0x48, "handlerBDMA0"},
      {0x4C, "handlerBDMA1"},
      {0x50, "handlerWDT"},
      {0x54, "handlerUERR01"},
      {0x58, ""},
      {0x5C, ""},
      {0x60, "handlerTIMER0"},
      {0x64, "handlerTIMER1"},
      {0x68, "handlerTIMER2"},
      {0x6C, "handlerTIMER3"},
      {0x70, "handlerTIMER4"},
      {0x74, "handlerTIMER5"},
      {0x78, ""},
      {0x7C, ""},
      {0x80, "handlerURXD0"},
      {0x84, "handlerURXD1"},
      {0x88, "handlerIIC"},
      {0x8C, "handlerSIO"},
      {0x90, "handlerUTXD0"},
      {0x94, "handlerUTXD1"},
      {0x98, ""},
      {0x9C, ""},
      {0xA0, "handlerRTC"},
      {0xA4, ""},
      {0xA8, ""},
      {0xAC, ""},
      {0xB0, ""},
      {0xB4, ""},
      {0xB8, ""},
      {0xBC, ""},
      {0xC0, "handlerADC"},
  };
  ASSERT_EQ(slots.size(), 49u);
  for (const auto& [slot, target] : slots) {
    const uint32_t word = read32(slot);
    if (target.empty()) {
      EXPECT_EQ(word, kNop) << "slot 0x" << std::hex << slot;
      continue;
    }
    ASSERT_EQ(word >> 24, 0xEAu) << "slot 0x" << std::hex << slot << " is not a branch";
    const int32_t offset = static_cast<int32_t>(word << 8) >> 6;  // imm24 * 4, sign-extended
    EXPECT_EQ(slot + 8 + offset, sym(target) - kImageStart) << "slot 0x" << std::hex << slot << " -> " << target;
  }
  // The table is the start of the image.
  EXPECT_EQ(sym("_image_start"), kImageStart);
}

TEST_F(StartupTest, CopyCoversTheImageAndZeroesUninitialisedData) {
  boot_to_main();
  const uint32_t start = sym("_image_start"), end = sym("_image_end");
  const uint32_t bss = sym("__bss_start__"), bss_end = sym("__bss_end__");
  ASSERT_LE(start, bss);
  ASSERT_LE(bss, bss_end);
  ASSERT_EQ(bss_end, end);
  // Spoil what a second start must restore: SDRAM image, and ROM after the
  // stored image (what the copy drags into the uninitialised data). A
  // marker after _image_end must survive.
  const uint32_t stored = bss - start;
  for (uint32_t a = start; a < end; a += 4) write32(a, 0xCCCCCCCC);
  for (uint32_t a = (stored + 3) & ~3u; a < (end - start) + 16; a += 4) write32(a, 0xA5A5A5A5);
  write32(end, 0x5A5A5A5A);
  write32(end + 4, 0x5A5A5A5A);

  board().reset();
  ASSERT_TRUE(run_to(sym("main"), seconds(1)));

  EXPECT_EQ(read_bytes(start, stored), read_bytes(0, stored)) << "image bytes differ from ROM";
  const auto zeros = read_bytes(bss, bss_end - bss);
  EXPECT_EQ(zeros, std::vector<uint8_t>(bss_end - bss, 0)) << "uninitialised data not zeroed";
  EXPECT_EQ(read32(end), 0x5A5A5A5Au) << "the copy went past _image_end";
  EXPECT_EQ(read32(end + 4), 0x5A5A5A5Au);
}

TEST_F(StartupTest, InterruptReachesHandlerThroughSlotAndStubWithInterruptedState) {
  prepare_foreground();
  Cpu& cpu = board().cpu();
  const uint32_t h = poke_handler(0, 0x44, 1u << kSrcTimer4);
  open_source(kSrcTimer4, h);

  std::array<uint32_t, 13> r{};
  for (unsigned i = 0; i < r.size(); ++i) {
    r[i] = 0x10101010u * (i + 1) + i;
    cpu.set_reg(i, r[i]);
  }
  const uint32_t fg_cpsr = cpu.cpsr();
  const uint32_t fg_sp = cpu.reg(13);
  ASSERT_EQ(fg_cpsr & 0x9F, kSvcMode) << "foreground: supervisor, IRQ enabled";

  board().intc().raise(kSrcTimer4);
  ASSERT_TRUE(run_to(0x70, seconds(0.01))) << "slot of timer 4 not reached";
  ASSERT_TRUE(run_to(sym("handlerTIMER4") - kImageStart, seconds(0.01))) << "stub (in ROM) not reached";
  ASSERT_TRUE(run_to(h, seconds(0.01))) << "handler not reached";

  for (unsigned i = 0; i < r.size(); ++i) EXPECT_EQ(cpu.reg(i), r[i]) << "r" << i;
  EXPECT_EQ(cpu.reg(13), 0x0C7FFF00u) << "IRQ stack pointer as the exception left it";
  EXPECT_EQ(cpu.reg(14), kSpin + 4) << "return link";
  EXPECT_EQ(cpu.cpsr() & 0x1F, kIrqMode);
  EXPECT_NE(cpu.cpsr() & 0x80, 0u) << "IRQ disabled in the handler";
  EXPECT_EQ(cpu.reg(17), fg_cpsr) << "SPSR holds the interrupted status word";

  run_for(seconds(0.001));
  EXPECT_EQ(handler_log(), std::vector<uint32_t>{0x44});
  EXPECT_EQ(cpu.pc(), kSpin) << "back at the interrupted instruction";
  EXPECT_EQ(cpu.cpsr(), fg_cpsr);
  EXPECT_EQ(cpu.reg(13), fg_sp);
  for (unsigned i = 0; i < r.size(); ++i) EXPECT_EQ(cpu.reg(i), r[i]) << "r" << i;
  EXPECT_EQ(board().intc().pending() & (1u << kSrcTimer4), 0u) << "acknowledged";
  EXPECT_EQ(cpu.banked_reg(kIrqMode, 13), 0x0C7FFF00u) << "stub left nothing on the IRQ stack";
}

// Every interrupt source's slot and stub lead to the handler in that
// source's own table entry, with a different handler in every other entry:
// a stub reading a neighbour's entry shows, whichever source it serves
// (most of them the application never opens).
TEST_F(StartupTest, EveryStubJumpsThroughItsOwnTableEntry) {
  prepare_foreground();
  constexpr unsigned kSources = 26;  // bits 0..25; bit 26 is BIT_GLOBAL
  std::array<uint32_t, kSources> handler{};
  for (unsigned n = 0; n < kSources; ++n) handler[n] = poke_handler(n, n, 1u << n);
  for (unsigned n = 0; n < kSources; ++n) {
    SCOPED_TRACE(testing::Message() << "source " << n);
    for (unsigned k = 0; k < kSources; ++k) write32(isr_entry(k), handler[k]);
    write32(kLogIndex, kLog);
    reg_write(I_ISPC, 1u << n);
    unmask(n);
    board().intc().raise(n);
    run_for(seconds(0.0002));
    reg_write(INTMSK, reg_read(INTMSK) | (1u << n));
    const std::vector<uint32_t> log = handler_log();
    ASSERT_FALSE(log.empty()) << "no handler ran";
    EXPECT_EQ(log.front(), n) << "reached the handler of source " << log.front();
    EXPECT_EQ(board().cpu().pc(), kSpin);
  }
}

TEST_F(StartupTest, HandlerRewritingItsEntryRedirectsTheNextRequest) {
  prepare_foreground();
  const uint32_t second = poke_handler(1, 2, 1u << kSrcTimer5);
  const uint32_t first = poke_handler(0, 1, 1u << kSrcTimer5, isr_entry(kSrcTimer5), second);
  open_source(kSrcTimer5, first);

  board().intc().raise(kSrcTimer5);
  run_for(seconds(0.001));
  EXPECT_EQ(read32(isr_entry(kSrcTimer5)), second);
  board().intc().raise(kSrcTimer5);
  run_for(seconds(0.001));
  board().intc().raise(kSrcTimer5);
  run_for(seconds(0.001));
  EXPECT_EQ(handler_log(), (std::vector<uint32_t>{1, 2, 2}));
  EXPECT_EQ(board().cpu().pc(), kSpin);
}

TEST_F(StartupTest, SourcesPendingTogetherAreServedInPriorityOrder) {
  prepare_foreground();
  open_source(kSrcTimer4, poke_handler(0, kSrcTimer4, 1u << kSrcTimer4));
  open_source(kSrcTick, poke_handler(1, kSrcTick, 1u << kSrcTick));
  open_source(kSrcKeypad, poke_handler(2, kSrcKeypad, 1u << kSrcKeypad));

  // Raised lowest priority first, all before the next instruction.
  board().intc().raise(kSrcTimer4);
  board().intc().raise(kSrcTick);
  board().intc().raise(kSrcKeypad);
  run_for(seconds(0.001));
  // External interrupt 1 before the tick (same unit, programmable before
  // fixed), both before timer 4 (a later unit).
  EXPECT_EQ(handler_log(), (std::vector<uint32_t>{kSrcKeypad, kSrcTick, kSrcTimer4}));
  EXPECT_EQ(board().intc().pending() & ((1u << kSrcKeypad) | (1u << kSrcTick) | (1u << kSrcTimer4)), 0u);
  EXPECT_EQ(board().cpu().pc(), kSpin);
}

// Unexpected events: each ends in its own fallback handler, which prints
// its message, shows 0x75 and stops for good.
struct FatalCase {
  const char* name;
  uint32_t handler_mode;
  const char* message;
};

class FatalTest : public StartupTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalTest, EndsInItsFallbackHandler) {
  const FatalCase& c = GetParam();
  prepare_foreground();
  const std::string name = c.name;
  if (name == "undefined") {
    write32(kSpin, 0xE7F000F0);  // permanently undefined
  } else if (name == "swi") {
    write32(kSpin, 0xEF000000);  // swi 0
  } else if (name == "tick") {
    unmask(kSrcTick);  // opened while its fallback is still in place
    board().intc().raise(kSrcTick);
  } else if (name == "fiq") {
    reg_write(INTMOD, 1u << kSrcTimer4);  // timer 4 on FIQ, the FIQ line on
    reg_write(INTCON, 0);
    board().cpu().set_cpsr(board().cpu().cpsr() & ~0x40u);  // and at the core
    unmask(kSrcTimer4);
    board().intc().raise(kSrcTimer4);
  } else if (name == "non-vectored") {
    reg_write(INTCON, 5);  // non-vectored IRQ, FIQ off
    unmask(kSrcTimer4);
    board().intc().raise(kSrcTimer4);
  }
  run_for(seconds(0.02));
  EXPECT_EQ(uart_output(), c.message);
  EXPECT_EQ(board().segments(), 0x75);
  Cpu& cpu = board().cpu();
  EXPECT_EQ(cpu.cpsr() & 0x1F, c.handler_mode);
  EXPECT_NE(cpu.cpsr() & 0x80, 0u);
  const uint32_t pc = cpu.pc();
  run_for(seconds(0.02));
  EXPECT_EQ(cpu.pc(), pc) << "stopped";
  EXPECT_EQ(uart_output(), c.message) << "nothing more is sent";
}

INSTANTIATE_TEST_SUITE_P(
    Fallbacks, FatalTest,
    ::testing::Values(FatalCase{"undefined", kUndMode, "\n\n*** ERROR FATAL: ejecutando isr_UNDEF_dummy"},
                      FatalCase{"swi", kSvcMode, "\n\n*** ERROR FATAL: ejecutando isr_SWI_dummy"},
                      FatalCase{"tick", kIrqMode, "\n\n*** ERROR FATAL: ejecutando isr_TICK_dummy"},
                      FatalCase{"non-vectored", kIrqMode, "\n\n*** ERROR FATAL: ejecutando isr_IRQ_dummy"},
                      FatalCase{"fiq", kFiqMode, "\n\n*** ERROR FATAL: ejecutando isr_FIQ_dummy"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) {
      std::string s = info.param.name;
      for (char& ch : s)
        if (ch == '-') ch = '_';
      return s;
    });

}  // namespace
}  // namespace ev40::test
