// Interrupt controller: masks, priorities, vectors, clearing, lines.
#include "devices/intc.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/scheduler.h"
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::rd;
using devtest::wr;

// Sources are numbered by their bit in the pending, mask and in-service registers, so one shift
// serves them all; s must stay below 32.
constexpr uint32_t bit(unsigned s) {
  return 1u << s;
}

// Drives a bare controller through its registers and its raise, set_level and take_irq_vector
// calls. GoogleTest builds a new fixture for each test, so every test starts from the power-on
// state with a zero change count.
class IntcTest : public ::testing::Test {
 protected:
  IntcTest() {
    intc.on_lines_changed([this] { ++line_changes; });
  }
  // The firmware's set-up: vectored IRQ, FIQ off, every source an IRQ,
  // default priorities; then everything unmasked.
  void firmware_setup() {
    // The low byte 0x1B holds two-bit ranks 0, 1, 2, 3 for units A to D, and bits 8 to 12 all set
    // select fixed order.
    wr(intc, "I_PMST", 0x1F1B);
    // One byte per unit, A in the top byte, each ranking its four sources 0, 1, 2, 3.
    wr(intc, "I_PSLV", 0x1B1B1B1B);
    wr(intc, "INTMOD", 0);
    // Bit 2 clear gives vectored mode, bit 1 clear opens the IRQ line, bit 0 set keeps FIQ shut.
    wr(intc, "INTCON", 1);
    wr(intc, "INTMSK", 0);
  }
  // Takes every pending source in priority order, acknowledging each.
  std::vector<unsigned> drain() {
    std::vector<unsigned> order;
    // There are 26 sources, so the limit of 40 only ends the loop if acknowledging fails to clear
    // a request.
    while (intc.irq_asserted() && order.size() < 40) {
      uint32_t slot = intc.take_irq_vector();
      uint32_t ispr = rd(intc, "I_ISPR");
      // Taking a vector must put exactly one source in service, which is what lets the lowest set
      // bit name it.
      EXPECT_EQ(__builtin_popcount(ispr), 1);
      unsigned src = static_cast<unsigned>(__builtin_ctz(ispr));
      EXPECT_EQ(slot, InterruptController::slot_of(src));
      order.push_back(src);
      // The acknowledgement clears both the pending and the in-service bit; without it the same
      // source would be taken again.
      wr(intc, "I_ISPC", ispr);
    }
    return order;
  }

  Scheduler sched;
  InterruptController intc;
  int line_changes = 0;
};

TEST_F(IntcTest, PowerOnStateMasksEverythingButKeepsRequests) {
  EXPECT_EQ(rd(intc, "INTCON"), 7u);
  // 27 mask bits: sources 0 to 25 plus the global mask in bit 26.
  EXPECT_EQ(rd(intc, "INTMSK"), 0x07FFFFFFu);
  EXPECT_EQ(rd(intc, "I_PMST"), 0x1F1Bu);
  EXPECT_EQ(rd(intc, "I_PSLV"), 0x1B1B1B1Bu);
  intc.raise(irq::kTimer4);
  EXPECT_EQ(rd(intc, "INTPND"), bit(irq::kTimer4));  // latched although masked
  EXPECT_FALSE(intc.irq_asserted());
  // IRQ line still off at the controller (INTCON.I = 1) after unmasking.
  wr(intc, "INTMSK", 0);
  EXPECT_FALSE(intc.irq_asserted());
  wr(intc, "INTCON", 1);
  EXPECT_TRUE(intc.irq_asserted());
}

TEST_F(IntcTest, MaskAndGlobalBitDecideDelivery) {
  struct Case {
    uint32_t intmsk;
    uint32_t pending;
    bool irq;
  } cases[] = {
      {0xFFFFFFFF, bit(irq::kTimer4), false},                       // sys_init's value
      {0x07FFFFFF & ~bit(irq::kTimer4), bit(irq::kTimer4), false},  // source open, global still set
      {~(bit(26) | bit(irq::kTimer4)) & 0x07FFFFFF, bit(irq::kTimer4), true},
      {~(bit(26) | bit(irq::kTimer4)) & 0x07FFFFFF, bit(irq::kTimer5), false},  // other source masked
      {0, 0, false},                                                            // nothing pending
      {bit(irq::kTick), bit(irq::kTick) | bit(irq::kAdc), true},
  };
  wr(intc, "INTCON", 1);
  for (const Case& c : cases) {
    // Reset drops the previous case's requests but also puts INTCON back to 7, so the IRQ line has
    // to be opened again.
    intc.reset();
    wr(intc, "INTCON", 1);
    for (unsigned s = 0; s < 26; ++s)
      if (c.pending & bit(s)) intc.raise(s);
    // The requests were latched under reset's full mask, so this write alone decides whether they
    // get through.
    wr(intc, "INTMSK", c.intmsk);
    EXPECT_EQ(intc.irq_asserted(), c.irq) << std::hex << "INTMSK " << c.intmsk << " pending " << c.pending;
    // Bits above 26 are not kept: 0xFFFFFFFF reads back as 0x07FFFFFF.
    EXPECT_EQ(rd(intc, "INTMSK"), c.intmsk & 0x07FFFFFF);
  }
}

// Slots cannot be computed by a plain multiple of the source number: the units start 0x20 apart
// and leave gaps, as between 0x34 and 0x40, while RTC and ADC sit alone at 0xA0 and 0xC0.
TEST_F(IntcTest, EverySourceVectorsToItsSlot) {
  struct Case {
    unsigned source;
    uint32_t slot;
  } cases[] = {
      {irq::kEint0, 0x20},  {irq::kEint1, 0x24},  {irq::kEint2, 0x28},  {irq::kEint3, 0x2C},  {irq::kEint4567, 0x30},
      {irq::kTick, 0x34},   {irq::kZdma0, 0x40},  {irq::kZdma1, 0x44},  {irq::kBdma0, 0x48},  {irq::kBdma1, 0x4C},
      {irq::kWdt, 0x50},    {irq::kUerr01, 0x54}, {irq::kTimer0, 0x60}, {irq::kTimer1, 0x64}, {irq::kTimer2, 0x68},
      {irq::kTimer3, 0x6C}, {irq::kTimer4, 0x70}, {irq::kTimer5, 0x74}, {irq::kUrxd0, 0x80},  {irq::kUrxd1, 0x84},
      {irq::kIic, 0x88},    {irq::kSio, 0x8C},    {irq::kUtxd0, 0x90},  {irq::kUtxd1, 0x94},  {irq::kRtc, 0xA0},
      {irq::kAdc, 0xC0},
  };
  firmware_setup();
  for (const Case& c : cases) {
    intc.raise(c.source);
    ASSERT_TRUE(intc.irq_asserted()) << c.source;
    EXPECT_EQ(intc.take_irq_vector(), c.slot) << "source " << c.source;
    EXPECT_EQ(rd(intc, "I_ISPR"), bit(c.source));
    EXPECT_EQ(rd(intc, "INTPND"), bit(c.source));  // kept until the handler acknowledges
    wr(intc, "I_ISPC", bit(c.source));
    EXPECT_EQ(rd(intc, "INTPND"), 0u);
    EXPECT_EQ(rd(intc, "I_ISPR"), 0u);
    EXPECT_FALSE(intc.irq_asserted());
  }
}

TEST_F(IntcTest, DefaultPrioritiesFollowTheSlotOrder) {
  firmware_setup();
  // Raised from source 0 upwards yet served from 25 downwards, so arrival order plays no part.
  for (unsigned s = 0; s < 26; ++s) intc.raise(s);
  std::vector<unsigned> expected;
  for (int s = 25; s >= 0; --s) expected.push_back(static_cast<unsigned>(s));  // EINT0 first ... ADC last
  EXPECT_EQ(drain(), expected);
}

TEST_F(IntcTest, ProgrammedPrioritiesReorderUnitsAndSources) {
  firmware_setup();
  // Master: D, C, B, A; unit C: TIMER3, TIMER2, TIMER1, TIMER0.
  wr(intc, "I_PMST", 0x1F00 | 0xE4);
  // The third byte, unit C, becomes 0xE4, ranks 3, 2, 1, 0, which puts TIMER3 ahead of TIMER0.
  // TIMER4 lies outside those four ranks and still follows them, and RTC comes after all four
  // units.
  wr(intc, "I_PSLV", 0x1B1BE41B);
  for (unsigned s :
       {irq::kEint0, irq::kTimer0, irq::kTimer3, irq::kTimer4, irq::kUrxd1, irq::kUtxd0, irq::kRtc, irq::kWdt})
    intc.raise(s);
  std::vector<unsigned> expected = {irq::kUrxd1,  irq::kUtxd0, irq::kTimer3, irq::kTimer0,
                                    irq::kTimer4, irq::kWdt,   irq::kEint0,  irq::kRtc};
  EXPECT_EQ(drain(), expected);
  EXPECT_EQ(rd(intc, "I_CSLV"), 0x1B1BE41Bu);  // fixed mode: current = programmed
  EXPECT_EQ(rd(intc, "I_CMST"), 0xE4u);
}

TEST_F(IntcTest, RotatingUnitMovesTheServedSourceLast) {
  firmware_setup();
  // 0x171B differs from the default 0x1F1B only in bit 11, the mode bit of unit A.
  wr(intc, "I_PMST", 0x171B);  // unit A rotates, the rest fixed
  intc.raise(irq::kEint0);
  intc.raise(irq::kEint1);
  EXPECT_EQ(intc.take_irq_vector(), 0x20u);  // EINT0
  wr(intc, "I_ISPC", bit(irq::kEint0));
  // EINT0 is now last in unit A: ranks EINT0 3, EINT1 0, EINT2 1, EINT3 2.
  EXPECT_EQ(rd(intc, "I_CSLV"), 0xC61B1B1Bu);
  // EINT1 is still pending from before, so both compete again and only the changed ranks decide.
  intc.raise(irq::kEint0);
  EXPECT_EQ(intc.take_irq_vector(), 0x24u);  // EINT1 wins now
  wr(intc, "I_ISPC", bit(irq::kEint1));
  EXPECT_EQ(intc.take_irq_vector(), 0x20u);
  wr(intc, "I_ISPC", bit(irq::kEint0));
  // Writing the priorities reloads the current order.
  wr(intc, "I_PSLV", 0x1B1B1B1B);
  EXPECT_EQ(rd(intc, "I_CSLV"), 0x1B1B1B1Bu);
}

TEST_F(IntcTest, ClearWritesDropRequestsButLevelsPersist) {
  firmware_setup();
  intc.raise(irq::kTimer4);
  intc.raise(irq::kTimer5);
  // Only the bits written as 1 are cleared, so TIMER4 stays pending.
  wr(intc, "I_ISPC", bit(irq::kTimer5));  // drop a stale request only
  EXPECT_EQ(rd(intc, "INTPND"), bit(irq::kTimer4));
  wr(intc, "I_ISPC", 0xFFFFFFFF);
  EXPECT_EQ(rd(intc, "INTPND"), 0u);

  // A held level renews its request after each acknowledgement, though the in-service bit does
  // clear. Lowering the level withdraws the request with no further acknowledgement.
  intc.set_level(irq::kEint4567, true);
  EXPECT_EQ(intc.take_irq_vector(), 0x30u);
  wr(intc, "I_ISPC", bit(irq::kEint4567));
  EXPECT_TRUE(intc.irq_asserted()) << "the level still requests";
  EXPECT_EQ(rd(intc, "I_ISPR"), 0u);
  intc.set_level(irq::kEint4567, false);
  EXPECT_FALSE(intc.irq_asserted());

  // A request arriving while its own handler runs is the one being served.
  intc.raise(irq::kTick);
  intc.take_irq_vector();
  // Each source has a single pending bit, so the second raise merges with the first and one
  // acknowledgement clears both.
  intc.raise(irq::kTick);
  wr(intc, "I_ISPC", bit(irq::kTick));
  EXPECT_FALSE(intc.irq_asserted());
}

TEST_F(IntcTest, ModesOfIntcon) {
  firmware_setup();
  intc.raise(irq::kTimer0);
  // 5 is binary 101: bit 2 selects non-vectored mode, where taking the interrupt returns slot 0
  // but still marks the source in service.
  wr(intc, "INTCON", 5);  // non-vectored
  EXPECT_TRUE(intc.irq_asserted());
  EXPECT_EQ(intc.take_irq_vector(), 0u);
  EXPECT_EQ(rd(intc, "I_ISPR"), bit(irq::kTimer0));
  wr(intc, "INTCON", 3);  // IRQ line off
  EXPECT_FALSE(intc.irq_asserted());

  // FIQ: INTMOD routes the source, INTCON.F gates it, F_ISPC clears it.
  wr(intc, "I_ISPC", 0xFFFFFFFF);
  wr(intc, "INTMOD", bit(irq::kTimer1));
  wr(intc, "INTCON", 1);
  intc.raise(irq::kTimer1);
  EXPECT_FALSE(intc.fiq_asserted());
  EXPECT_FALSE(intc.irq_asserted());
  // Clearing bit 0 lets the already latched request out as FIQ; F_ISPR shows the source without
  // any take call.
  wr(intc, "INTCON", 0);
  EXPECT_TRUE(intc.fiq_asserted());
  EXPECT_FALSE(intc.irq_asserted());
  EXPECT_EQ(rd(intc, "F_ISPR"), bit(irq::kTimer1));
  wr(intc, "F_ISPC", bit(irq::kTimer1));
  EXPECT_FALSE(intc.fiq_asserted());
}

TEST_F(IntcTest, LineChangesAreReported) {
  firmware_setup();
  // Discards whatever the set-up writes reported, so the counts below start from zero.
  line_changes = 0;
  intc.raise(irq::kTimer4);
  EXPECT_EQ(line_changes, 1);
  intc.raise(irq::kTimer5);  // already asserted
  EXPECT_EQ(line_changes, 1);
  // The count follows changes of the line, not requests: masking drops it, unmasking raises it
  // again for the requests still latched, and clearing both sources in one write drops it once.
  wr(intc, "INTMSK", 0xFFFFFFFF);
  EXPECT_EQ(line_changes, 2);
  wr(intc, "INTMSK", 0);
  EXPECT_EQ(line_changes, 3);
  wr(intc, "I_ISPC", bit(irq::kTimer4) | bit(irq::kTimer5));
  EXPECT_EQ(line_changes, 4);
  EXPECT_FALSE(intc.irq_asserted());
}

TEST_F(IntcTest, ResetDropsEverything) {
  firmware_setup();
  intc.raise(irq::kTimer4);
  // This level is never lowered, so the empty INTPND below shows that reset forgets held levels as
  // well as latched and in-service requests.
  intc.set_level(irq::kEint1, true);
  intc.take_irq_vector();
  intc.reset();
  EXPECT_FALSE(intc.irq_asserted());
  EXPECT_EQ(rd(intc, "INTPND"), 0u);
  EXPECT_EQ(rd(intc, "I_ISPR"), 0u);
  EXPECT_EQ(rd(intc, "INTMSK"), 0x07FFFFFFu);
  EXPECT_EQ(rd(intc, "INTCON"), 7u);
}

}  // namespace
}  // namespace ev40
