// Each UART reaches the board's serial connectors only through its TxD and
// RxD pins in their UART function (UART0: PE1/PE2 in PCONE, UART1:
// PC12/PC13 in PCONC); a firmware that forgets the port set-up sends
// nothing, and the access report says why.
#include <gtest/gtest.h>

#include "frontends/access_report.h"
#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(UartPins, BytesSentWhileThePinsArePortsNeverLeaveTheChip) {
  TargetProgram p("uart_pins");
  ASSERT_TRUE(p.run_to_done(seconds(0.1)));
  EXPECT_EQ(p.uart(0), "ok");
  EXPECT_EQ(p.uart(1), "ok");
  const auto& m = p.board().bus().misuses();
  ASSERT_EQ(m.size(), 2u);
  const std::string report = format_access_report(p.board().bus());
  for (const char* line :
       {"UART0 used while its pins are ports (PCONE)", "UART1 used while its pins are ports (PCONC)"}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(m.count(line), 1u);
    EXPECT_EQ(m.at(line).count, 2u);  // "h" and "i"
    EXPECT_NE(report.find(std::string("# ") + line + ": 2 times"), std::string::npos);
  }
}

}  // namespace
}  // namespace ev40::test
