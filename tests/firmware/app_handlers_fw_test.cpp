// The application's interrupt handlers on the running firmware: each one
// acknowledges its own source after its work, so requests that arrive while
// it works (a bouncing key, a tick during a long press) are dropped with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/keypad.h"
#include "harness/soc_regs.h"
#include "scenarios/app_helpers.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

class AppHandlers : public AppTest {
 protected:
  // The whole firmware from reset, in its main loop with every source open.
  void SetUp() override {
    AppTest::SetUp();
    boot_to_main();
    ASSERT_TRUE(run_to(sym("startWheelEmulator"), seconds(3)));
    run_for(seconds(0.3));
    wait_foreground();
  }
  // Writes of `bit` to I_ISPC made by the code of function `fn`.
  std::vector<Picos> acks_by(const std::vector<BusAccess>& log, const std::string& fn, uint32_t bit) {
    auto s = elf().symbol(fn);
    EXPECT_TRUE(s.has_value()) << fn;
    std::vector<Picos> t;
    if (!s) return t;
    for (const BusAccess& a : log)
      if (a.write && a.addr == I_ISPC && a.value == bit && a.pc >= s->addr && a.pc < s->addr + s->size)
        t.push_back(a.time);
    return t;
  }
  static bool acked(const std::vector<BusAccess>& log, uint32_t bit) {
    for (const BusAccess& a : log)
      if (a.write && a.addr == I_ISPC && (a.value & bit)) return true;
    return false;
  }
};

TEST_F(AppHandlers, KeyHandlerAcknowledgesOnceThePressIsRead) {
  board().keypad().set_bounce(true);
  constexpr unsigned kKeyWithoutAction = 0x2;
  // Press: the handler runs and reaches its work before any acknowledge.
  auto log = recording([&] {
    board().set_key(kKeyWithoutAction, true);
    ASSERT_TRUE(run_to(sym("switchState"), seconds(0.5)));
  });
  EXPECT_FALSE(acked(log, BIT_KEYPAD)) << "acknowledged before the key was read";

  // Hold, release: the bounces of both edges fall inside the handler's work.
  Picos released = 0;
  log = recording([&] {
    run_for(seconds(0.3));
    board().set_key(kKeyWithoutAction, false);
    released = now();
    run_for(seconds(0.4));
  });
  const std::vector<Picos> acks = acks_by(log, "isr_keypad", BIT_KEYPAD);
  ASSERT_EQ(acks.size(), 1u) << "one press, one handler run";
  EXPECT_GT(acks[0], released) << "acknowledged while the key was still down";
  wait_foreground(seconds(0.1));
  EXPECT_EQ(reg_read(INTPND) & BIT_KEYPAD, 0u) << "a bounce left a request for a press that is over";
}

TEST_F(AppHandlers, TickHandlerAcknowledgesAfterTheTick) {
  ASSERT_TRUE(run_to(sym("isr_tick"), seconds(1)));
  auto log = recording([&] { ASSERT_TRUE(run_to(sym("tick"), seconds(0.01))); });
  EXPECT_FALSE(acked(log, BIT_TICK)) << "acknowledged before the tick's work";
  log = recording([&] { wait_foreground(seconds(0.5)); });
  EXPECT_EQ(acks_by(log, "isr_tick", BIT_TICK).size(), 1u);
}

}  // namespace
}  // namespace ev40::test
