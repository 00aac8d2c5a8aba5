// FIQ: entry with its banked registers, priority over IRQ, the F bit.
#include <gtest/gtest.h>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(Fiq, TakenWithBankedRegistersHoldingOffIrqAndMaskedByTheFBit) {
  TargetProgram p("fiq");
  ASSERT_TRUE(p.run_to_done(seconds(1)));
  auto at = [&](const char* s, unsigned i = 0) { return p.word(p.sym(s) + 4 * i); };
  EXPECT_GE(at("fiq_count"), 20u);
  EXPECT_GT(at("irq_count"), 16u);
  // Timer 0 requests an IRQ about every third FIQ handler; none entered.
  EXPECT_EQ(at("irq_in_fiq"), 0u);
  // First entry: SPSR_fiq holds the supervisor's CPSR with both interrupts
  // on; FIQ mode with I and F set; r14_fiq within the waiting loop.
  EXPECT_EQ(at("first_fiq", 0) & 0xFF, 0x13u);
  EXPECT_EQ(at("first_fiq", 1) & 0xFF, 0xD1u);
  EXPECT_GE(at("first_fiq", 2), p.sym("test_main"));
  EXPECT_LT(at("first_fiq", 2), p.sym("fiq_handler"));
  // The interrupted code's r8-r12 are its own, whatever the handler did.
  const uint32_t markers[] = {0x88, 0x99, 0xAA, 0xBB, 0xCC};
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(at("res_regs", i), markers[i]) << "r" << 8 + i;
  // 5 ms with F set: no FIQ; cleared: the one waiting is taken at once.
  EXPECT_EQ(at("res_masking", 1), at("res_masking", 0));
  EXPECT_EQ(at("res_masking", 2), at("res_masking", 1) + 1);
}

}  // namespace
}  // namespace ev40::test
