// Clock gates and pin functions seen by a program: a gated UART sends
// nothing and a gated timer does not count, until the clock is back; the
// IIC lines reach the EEPROM only through PF0/PF1 in their IIC function.
// The access report says what the program did wrong.
#include <gtest/gtest.h>

#include "frontends/access_report.h"
#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(ClockGates, GatedBlocksStandStillAndPinsCutTheBus) {
  TargetProgram p("gates");
  ASSERT_TRUE(p.run_to_done(seconds(0.5)));
  auto at = [&](const char* s) { return p.word(p.sym(s)); };
  EXPECT_EQ(at("uart_gated_status") & 6, 0u) << "the byte still waits in the transmitter";
  EXPECT_EQ(p.uart(), "xok") << "the held byte goes once the clock is back";
  EXPECT_EQ(at("timer_gated_a"), 60000u);
  EXPECT_EQ(at("timer_gated_b"), 60000u) << "no count while the timers' clock is off";
  EXPECT_GT(at("timer_on_a") - at("timer_on_b"), 1000u) << "counting with the clock on";
  EXPECT_EQ(at("iic_ports_lrb"), 1u) << "nobody acknowledges while the pins are ports";
  EXPECT_EQ(at("iic_pins_lrb"), 0u) << "the EEPROM acknowledges its address";
  const auto& m = p.board().bus().misuses();
  for (const char* what :
       {"UART0 used while its clock is off (CLKCON)", "PWM timers used while its clock is off (CLKCON)",
        "IIC used while its pins are ports (PCONF)"})
    EXPECT_EQ(m.count(what), 1u) << what << "\n" << format_access_report(p.board().bus());
  EXPECT_EQ(m.size(), 3u) << format_access_report(p.board().bus());
}

}  // namespace
}  // namespace ev40::test
