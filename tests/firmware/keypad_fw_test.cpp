// Keypad driver on the emulated board: scan priorities, timed reads with
// debouncing, time-outs, and the keypad interrupt.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "devices/keypad.h"
#include "firmware/irq_stubs.h"
#include "frontends/script.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

constexpr uint32_t pISR_KEYPAD = 0x0C7FFF80;
constexpr uint32_t KEYPAD_FAILURE = 0xFF, KEYPAD_TIMEOUT = 0xFE;

class KeypadFw : public StubbedFirmwareTest {
 protected:
  static constexpr uint32_t kMs = kData + 0x100;  // the uint16 *ms of keypad_getchartime
  void SetUp() override {
    StubbedFirmwareTest::SetUp();
    boot_to_main();
    call("sys_init");
    go_idle();
    call("timers_init");
  }
  // Key `code` goes down `at` seconds from now and up `hold` seconds later.
  void press(unsigned code, double at, double hold) {
    Picos t = now() + seconds(at);
    board().scheduler().schedule_at(t, [this, code](Picos) { board().set_key(code, true); });
    board().scheduler().schedule_at(t + seconds(hold), [this, code](Picos) { board().set_key(code, false); });
  }
};

TEST_F(KeypadFw, ScanNamesTheLowestKeyDown) {
  struct Case {
    std::set<unsigned> keys;
    uint32_t expected;
  } cases[] = {{{}, KEYPAD_FAILURE}, {{0x5, 0x0}, 0x0}, {{0x9, 0xF}, 0x9}, {{0xF}, 0xF},
               {{0x3, 0xC}, 0x3},    {{0x7, 0x4}, 0x4}, {{0xA, 0xB}, 0xA}};
  for (const Case& c : cases) {
    for (unsigned k = 0; k < 16; ++k) board().set_key(k, c.keys.count(k) != 0);
    EXPECT_EQ(*call("keypad_scan"), c.expected);
  }
  // With no key down a row reads 0x0f: the upper bits low are no key.
  for (unsigned k = 0; k < 16; ++k) board().set_key(k, false);
  EXPECT_EQ(reg_read(KEYPAD_ADDR + 0x1C, 1), 0x0Fu);
  EXPECT_EQ(*call("keypad_scan"), KEYPAD_FAILURE);
}

TEST_F(KeypadFw, StatusOfOneKey) {
  board().set_key(0x5, true);
  EXPECT_EQ(*call("keypad_status", {0x5}), 1u);
  EXPECT_EQ(*call("keypad_status", {0x4}), 0u);
  EXPECT_EQ(*call("keypad_status", {0x6}), 0u);
  for (uint32_t code : {16u, KEYPAD_FAILURE}) {
    auto log = recording([&] { EXPECT_EQ(*call("keypad_status", {code}), 0u); });
    EXPECT_TRUE(log.empty()) << code;  // no read of the keypad
  }
}

TEST_F(KeypadFw, GetchartimeGivesTheKeyAndHowLongItWasHeld) {
  struct Case {
    const char* what;
    std::vector<std::tuple<unsigned, double, double>> presses;  // key, at, hold
    uint32_t result;
    std::optional<double> ms;  // nullopt: *ms not written
    double returns_at;         // s from the call
  } cases[] = {
      {"2 s press", {{0x7, 0.005, 2.0}}, 0x7, 2000, 2.105},
      {"second key after the debounce", {{0x3, 0.005, 1.0}, {0x8, 0.5, 1.0}}, 0x3, 1495, 1.6},
      {"held beyond the stopwatch", {{0xC, 0.005, 7.0}}, KEYPAD_TIMEOUT, std::nullopt, 6.5585},
      {"over within the debounce", {{0x1, 0.005, 0.020}}, KEYPAD_FAILURE, 30, 0.135},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write16(kMs, 0xBEEF);
    Picos t0 = now();
    for (auto [key, at, hold] : c.presses) press(key, at, hold);
    EXPECT_EQ(*call("keypad_getchartime", {kMs}), c.result);
    if (c.ms) {
      EXPECT_NEAR(read16(kMs), *c.ms, 3);
    } else {
      EXPECT_EQ(read16(kMs), 0xBEEF);
    }
    EXPECT_NEAR(to_seconds(now() - t0), c.returns_at, 0.004);
    run_for(seconds(1));  // every key up again
  }
}

TEST_F(KeypadFw, WaitKeydownIgnoresOtherKeys) {
  Picos t0 = now();
  press(0x4, 0.010, 0.2);
  press(0x3, 0.400, 0.6);
  call("keypad_wait_keydown", {0x3});
  EXPECT_NEAR(to_seconds(now() - t0), 0.430, 0.003);
  EXPECT_TRUE(board().keypad().key_down(0x3));
}

TEST_F(KeypadFw, TimeoutGetcharCountsMilliseconds) {
  Picos t0 = now();
  EXPECT_EQ(*call("keypad_timeout_getchar", {50}), KEYPAD_TIMEOUT);
  EXPECT_NEAR(to_seconds(now() - t0), 0.050, 0.001);

  press(0x2, 0.020, 0.1);
  EXPECT_EQ(*call("keypad_timeout_getchar", {50}), 0x2u);
  run_for(seconds(0.5));

  t0 = now();
  EXPECT_EQ(*call("keypad_timeout_getchar", {0}, seconds(0.01)), KEYPAD_TIMEOUT);
  EXPECT_LT(now() - t0, seconds(0.001));
}

// A key pressed while the source was still masked leaves a request
// pending. keypad_open installs the handler, drops that request in I_ISPC
// and only then unmasks: the stale press never reaches the handler.
TEST_F(KeypadFw, OpenDropsAStaleRequestBeforeUnmasking) {
  constexpr uint32_t kCount = kData;
  board().set_key(0x3, true);
  run_for(seconds(0.01));
  board().set_key(0x3, false);
  run_for(seconds(0.01));
  ASSERT_NE(reg_read(INTPND) & BIT_KEYPAD, 0u) << "the press is pending while masked";
  ASSERT_NE(reg_read(INTMSK) & BIT_KEYPAD, 0u);

  const uint32_t h = make_handler(BIT_KEYPAD, kCount);
  const uint32_t masked = reg_read(INTMSK);
  auto log = recording([&] { call("keypad_open", {h}); });
  run_for(seconds(0.01));
  EXPECT_EQ(read32(kCount), 0u) << "the stale request was served";
  EXPECT_EQ(read32(pISR_KEYPAD), h);
  EXPECT_EQ(reg_read(INTMSK) & (BIT_GLOBAL | BIT_KEYPAD), 0u);

  // The order of the register writes: I_ISPC first, then INTMSK (its
  // read-modify-write keeps the other sources masked).
  const auto w = writes(log);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{I_ISPC, BIT_KEYPAD},
                                                               {INTMSK, masked & ~(BIT_GLOBAL | BIT_KEYPAD)}};
  EXPECT_EQ(w, expected);

  // A fresh press is served.
  press(0x3, 0.01, 0.05);
  run_for(seconds(0.2));
  EXPECT_EQ(read32(kCount), 1u);
}

TEST_F(KeypadFw, InterruptReachesTheHandlerAndABouncingPressReadsOnce) {
  // A key handler as the application's: read the press, count, acknowledge.
  constexpr uint32_t kCount = kData, kKey = kData + 4;
  uint32_t h = make_handler(BIT_KEYPAD, kCount, sym("keypad_getchartime"), kMs, kKey);
  call("keypad_open", {h});
  EXPECT_EQ(read32(pISR_KEYPAD), h);
  EXPECT_EQ(reg_read(INTMSK) & (BIT_GLOBAL | BIT_KEYPAD), 0u);

  board().keypad().set_bounce(true);
  press(0x9, 0.1, 0.5);
  press(0x6, 1.0, 0.25);
  run_for(seconds(2));
  EXPECT_EQ(read32(kCount), 2u);
  EXPECT_EQ(read32(kKey), 0x6u);
  EXPECT_NEAR(read16(kMs), 250, 5);

  call("keypad_close");
  EXPECT_EQ(read32(pISR_KEYPAD), sym("isr_KEYPAD_dummy"));
  EXPECT_NE(reg_read(INTMSK) & BIT_KEYPAD, 0u);
  press(0x9, 0.1, 0.2);
  run_for(seconds(1));
  EXPECT_EQ(read32(kCount), 2u);
  EXPECT_EQ(uart_output().find("ERROR FATAL"), std::string::npos);
}

TEST_F(KeypadFw, ScriptedKeyPressesReachTheKeyHandler) {
  constexpr uint32_t kCount = kData, kKey = kData + 4;
  call("keypad_open", {make_handler(BIT_KEYPAD, kCount, sym("keypad_getchartime"), kMs, kKey)});
  ASSERT_LT(now(), seconds(2));
  std::string err;
  auto script = parse_script("at 2 key B for 0.4\nat 3 key 4\n", "keys.script", err);
  ASSERT_TRUE(script) << err;
  schedule_script(board(), *script, nullptr, nullptr);
  run_for(seconds(2.5) - now());
  EXPECT_EQ(read32(kCount), 1u);
  EXPECT_EQ(read32(kKey), 0xBu);
  EXPECT_NEAR(read16(kMs), 400, 3);
  run_for(seconds(4) - now());
  EXPECT_EQ(read32(kCount), 2u);
  EXPECT_EQ(read32(kKey), 0x4u);
  EXPECT_NEAR(read16(kMs), 200, 3);  // the default hold
}

}  // namespace
}  // namespace ev40::test
