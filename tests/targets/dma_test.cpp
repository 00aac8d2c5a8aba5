// The general DMA channels driven by a program: a memory-to-memory copy by
// ZDMA0 and a UART0 transmission fed by BDMA0, each ending in its channel's
// interrupt.
#include <gtest/gtest.h>

#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(Dma, CopyByZdma0AndUartTransmitByBdma0) {
  TargetProgram p("dma");
  ASSERT_TRUE(p.run_to_done(seconds(0.1)));
  // The copy: the pattern the program's table defines, word by word.
  uint32_t copy = p.sym("copy");
  for (uint32_t n = 0; n < 16; ++n) {
    const uint32_t want[4] = {0x01020304u * (n + 1), 0xA5A50000u + n, 0x5A5A0000u + n * 3, 0xFFFF0000u ^ n};
    for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(p.word(copy + 16 * n + 4 * k), want[k]) << "word " << 4 * n + k;
  }
  EXPECT_EQ(p.word(p.sym("copy_ok")), 1u) << "the program's own comparison";
  EXPECT_EQ(p.word(p.sym("count_left")), 0u);
  EXPECT_EQ(p.word(p.sym("zdma_irqs")), 1u);
  EXPECT_EQ(p.word(p.sym("bdma_irqs")), 1u);
  EXPECT_EQ(p.uart(), "sent by BDMA0\r\n");
  EXPECT_TRUE(p.board().bus().misuses().empty());
}

}  // namespace
}  // namespace ev40::test
