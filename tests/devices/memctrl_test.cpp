// Memory controller: bank timing from BWSCON/BANKCONn/MRSRBn, pushed to the
// bus; system configuration: the cache predicate; SBUSCON.
#include "devices/memctrl.h"

#include <gtest/gtest.h>

#include "core/bus.h"
#include "core/scheduler.h"
#include "devices/syscfg.h"
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::rd;
using devtest::wr;

// The start-up code's table, BWSCON to MRSRB7.
constexpr uint32_t kMemconf[13] = {0x01000000, 0x00000400, 0x00007FFC, 0x00000000, 0x00007FFC, 0x00000000, 0x00000000,
                                   0x00018000, 0x00000000, 0x0086041B, 0x00000016, 0x00000020, 0x00000000};

// Reads go through the bus, so cycles() measures the timing the controller has pushed there, not
// just what its registers hold. The bus is built from the scheduler and the controller from the
// bus, so the members' order has to stay.
class MemTest : public ::testing::Test {
 protected:
  MemTest() {
    bus.set_logger([](const std::string&) {});
  }
  int cycles(uint32_t addr, unsigned width) {
    int c = 0;
    bus.read(addr, width, &c);
    return c;
  }
  void write_memconf() {
    auto regs = mc.registers();
    // Relies on the register table starting with BWSCON to MRSRB7 in kMemconf's order; a register
    // inserted among them would shift the later values.
    for (unsigned i = 0; i < 13; ++i) mc.write(regs[i], regs[i].offset, kMemconf[i], 4);
  }
  Scheduler sched;
  Bus bus{sched};
  MemoryController mc{bus};
};

// Banks are 32 MB each, so 0x0C100000 is in bank 6. BANKCON6 0x18000 gives Trcd 2 and MRSRB6 0x20
// gives CL 2: 4 clocks for the first halfword, and one more for the second half of a word.
TEST_F(MemTest, FirmwareValuesGiveTheBoardsTiming) {
  write_memconf();
  struct Case {
    const char* what;
    uint32_t addr;
    unsigned width;
    int cycles;
  } cases[] = {
      {"ROM halfword (16-bit bank 0, Tacc 6)", 0x00000100, 2, 6},
      {"ROM word: two transfers", 0x00000100, 4, 12},
      {"7-segment byte (8-bit bank 1, all fields at maximum)", 0x02140000, 1, 4 + 4 + 14 + 4 + 4},
      {"keypad byte (bank 3, as bank 1)", 0x06000000, 1, 30},
      {"SDRAM halfword: Trcd 2 + CL 2", 0x0C100000, 2, 4},
      {"SDRAM word: one more halfword", 0x0C100000, 4, 5},
      {"SDRAM byte", 0x0C100001, 1, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(cycles(c.addr, c.width), c.cycles) << c.what;
  EXPECT_EQ(mc.timing(6).width_bytes, 2);
  EXPECT_EQ(mc.timing(1).width_bytes, 1);
  EXPECT_EQ(mc.timing(0).width_bytes, 2);
  EXPECT_EQ(rd(mc, "BWSCON"), 0x01000002u) << "bank 0's width reads from the OM pins";
  EXPECT_EQ(rd(mc, "REFRESH"), 0x0086041Bu);
}

// The start-up values go in first, so the checks pass only if reset() both restores the registers
// and pushes the timing to the bus again.
TEST_F(MemTest, ResetTiming) {
  write_memconf();
  mc.reset();
  EXPECT_EQ(rd(mc, "BWSCON"), 0x2u);
  EXPECT_EQ(rd(mc, "BANKCON0"), 0x700u);
  EXPECT_EQ(rd(mc, "BANKCON6"), 0x18008u);
  EXPECT_EQ(rd(mc, "REFRESH"), 0xAC0000u);
  EXPECT_EQ(cycles(0x100, 2), 14) << "Tacc 14 clocks until the start-up code programs bank 0";
  EXPECT_EQ(cycles(0x100, 4), 28);
  // Code 2 in bits 2-3 of 0x18008 is Trcd 4. With BWSCON back at 0x2 bank 6 is 8 bits wide, so a
  // byte is one transfer.
  EXPECT_EQ(cycles(0x0C000000, 1), 4 + 1) << "SDRAM: Trcd 4, CL 1 (MRSRB6 0)";
  EXPECT_EQ(mc.timing(6).width_bytes, 1);
}

// Calls the static decoder without a bus. In 0x0409, Tacc code 4 makes the first transfer 6
// clocks, and page mode with Tacp code 2 makes the following ones 4.
TEST(MemTimingTest, FieldsDecode) {
  struct Case {
    unsigned bank;
    uint32_t bwscon, bankcon, mrsr;
    uint8_t width;
    // Clocks of the first transfer and of each further one in the same access; they differ only in
    // page mode and for SDRAM.
    uint16_t first, next;
  } cases[] = {
      {1, 0x00000000, 0x0000, 0, 1, 1, 1},             // Tacc 1, nothing else
      {1, 0x00000010, 0x2000, 0, 2, 2, 2},             // DW1 16-bit; Tacs 1
      {2, 0x00000200, 0x6000, 0, 4, 5, 5},             // DW2 32-bit; Tacs 4
      {3, 0x00003000, 0x1800, 0, 4, 5, 5},             // DW3 reserved (32-bit); Tcos 4
      {4, 0x00000000, 0x00C0 | 0x0030, 0, 1, 9, 9},    // Toch 4 + Tcah 4 + Tacc 1
      {5, 0x00000000, 0x0401 | (2 << 2), 0, 1, 6, 4},  // page mode: Tacp 4
      {5, 0x00000000, 0x0403 | (3 << 2), 0, 1, 6, 6},  // page mode: Tacp 6
      {6, 0x01000000, 0x18004, 0x30, 2, 3 + 3, 1},     // SDRAM Trcd 3, CL 3
      {7, 0x10000000, 0x18000, 0x20, 2, 2 + 2, 1},     // bank 7, DW7 16-bit
      {6, 0x00000000, 0x00400, 0, 1, 6, 6},            // bank 6 as ROM/SRAM
      {0, 0x00000000, 0x0400, 0, 2, 6, 6},             // bank 0 16-bit whatever BWSCON says
  };
  for (const Case& c : cases) {
    BankTiming t = MemoryController::compute_timing(c.bank, c.bwscon, c.bankcon, c.mrsr);
    EXPECT_EQ(t.width_bytes, c.width) << "bank " << c.bank << std::hex << " bankcon " << c.bankcon;
    EXPECT_EQ(t.first, c.first) << "bank " << c.bank << std::hex << " bankcon " << c.bankcon;
    EXPECT_EQ(t.next, c.next) << "bank " << c.bank << std::hex << " bankcon " << c.bankcon;
  }
}

// Sits on the same bus as the inherited controller, so cycles() shows the cache predicate and the
// bank timing working together.
class SysCfgTest : public MemTest {
 protected:
  SystemConfig sc{bus};
};

TEST_F(SysCfgTest, CacheServesCacheableAddressesInOneCycle) {
  write_memconf();
  EXPECT_EQ(rd(sc, "SYSCFG"), 1u);
  EXPECT_EQ(cycles(0x0C100000, 4), 5);
  // Full cache; the first 1 MB of SDRAM and the banks 1..5 are not cached.
  wr(sc, "NCACHBE0", (0xC100u << 16) | 0xC000u);
  // The end is in the high half and the start in the low half, in 4 KB units: 0x2000 << 12 is
  // 0x02000000. The end is exclusive: with NCACHBE0 ending at 0xC100, 0x0C0FFFFC is uncached and
  // 0x0C100000 cached.
  wr(sc, "NCACHBE1", (0xC000u << 16) | 0x2000u);
  wr(sc, "SYSCFG", 0x6);
  struct Case {
    uint32_t addr;
    bool cached;
  } cases[] = {
      {0x00000000, true},  {0x001FFFFC, true},  {0x01C00000, false}, {0x01D00000, false},
      {0x01FFFFFC, false}, {0x02000000, false}, {0x0BFFFFFC, false}, {0x0C000000, false},
      {0x0C0FFFFC, false}, {0x0C100000, true},  {0x0C7FFFFC, true},  {0x10000000, false},
  };
  // 0x01C00000 to 0x01FFFFFC lie in neither area, so the predicate has to exclude them by itself.
  for (const Case& c : cases) EXPECT_EQ(sc.cacheable(c.addr), c.cached) << std::hex << c.addr;
  EXPECT_EQ(cycles(0x0C100000, 4), 1);
  EXPECT_EQ(cycles(0x0C000000, 4), 5);
  EXPECT_EQ(cycles(0x00000100, 4), 1);
  // Areas change while the cache is on.
  wr(sc, "NCACHBE0", 0);
  // Start and end both 0 make an empty area, so the first megabyte of SDRAM becomes cacheable at
  // once.
  EXPECT_EQ(cycles(0x0C000000, 4), 1);
  // Half cache counts as on; the reserved mode 10 as off.
  wr(sc, "SYSCFG", 0x2);
  EXPECT_TRUE(sc.cacheable(0x0C000000));
  wr(sc, "SYSCFG", 0x4);
  EXPECT_FALSE(sc.cacheable(0x0C000000));
  EXPECT_EQ(cycles(0x0C100000, 4), 5);
  // The firmware's value, and reset.
  wr(sc, "SYSCFG", 0x6);
  // Only the system configuration is reset; the bank timing stays programmed, hence 5 clocks
  // again.
  sc.reset();
  EXPECT_EQ(cycles(0x0C100000, 4), 5);
  EXPECT_EQ(rd(sc, "NCACHBE1"), 0u);
}

// The low byte written also appears in bits 8-15 as the current order, so 0xE4 reads back as
// 0xE4E4; bit 31 reads as written.
TEST(BusPriorityTest, FirmwareValueReadsBackWithCurrentOrder) {
  BusPriority sb;
  EXPECT_EQ(rd(sb, "SBUSCON"), 0x80001B1Bu);
  wr(sb, "SBUSCON", 0x8000001B);
  EXPECT_EQ(rd(sb, "SBUSCON"), 0x80001B1Bu);
  wr(sb, "SBUSCON", 0x000000E4);
  EXPECT_EQ(rd(sb, "SBUSCON"), 0x0000E4E4u);
  sb.reset();
  EXPECT_EQ(rd(sb, "SBUSCON"), 0x80001B1Bu);
}

}  // namespace
}  // namespace ev40
