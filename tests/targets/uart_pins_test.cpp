// UART0 reaches the board's serial connector only through PE1 (TxD0) and
// PE2 (RxD0) in their UART function; a firmware that forgets PCONE sends
// nothing, and the access report says why.
#include <gtest/gtest.h>

#include "frontends/access_report.h"
#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(UartPins, BytesSentWhileThePinsArePortsNeverLeaveTheChip) {
  TargetProgram p("uart_pins");
  ASSERT_TRUE(p.run_to_done(seconds(0.1)));
  EXPECT_EQ(p.uart(), "ok");
  const auto& m = p.board().bus().misuses();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "UART0 used while its pins are ports (PCONE)");
  EXPECT_EQ(m.begin()->second.count, 2u);
  EXPECT_NE(format_access_report(p.board().bus()).find("# UART0 used while its pins are ports (PCONE): 2 times"),
            std::string::npos);
}

}  // namespace
}  // namespace ev40::test
