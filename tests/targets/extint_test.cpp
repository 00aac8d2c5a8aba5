// The shared request of external interrupts 4-7 stays pending in the
// interrupt controller until I_ISPC clears it, after EXTINTPND: a handler
// that forgets the acknowledge is entered again and again, as on the chip.
#include <gtest/gtest.h>

#include "devices/ioports.h"
#include "targets/target_run.h"

namespace ev40::test {
namespace {

TEST(ExternalInterrupts, Eint4567IsLatchedUntilAcknowledgedInIspc) {
  for (bool forget : {false, true}) {
    TargetProgram p("extint");
    Board& b = p.board();
    b.cpu().add_breakpoint(p.sym("waiting"));
    b.run_until(seconds(0.1));
    b.cpu().remove_breakpoint(p.sym("waiting"));
    ASSERT_EQ(b.cpu().pc(), p.sym("waiting"));
    b.bus().poke(p.sym("forget_ispc"), forget ? 1 : 0, 4);
    b.ports().drive(Port::G, 4, false);  // the falling edge
    b.run_until(b.scheduler().now() + seconds(0.001));
    uint32_t entries = p.word(p.sym("entries"));
    if (forget)
      EXPECT_GT(entries, 100u) << "without I_ISPC the request stays: the handler runs again and again";
    else
      EXPECT_EQ(entries, 1u);
  }
}

}  // namespace
}  // namespace ev40::test
