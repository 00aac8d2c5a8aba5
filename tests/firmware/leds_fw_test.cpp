// LED driver on the emulated board: the PDATB values it writes, led_status,
// and what the board's LEDs show.
#include <gtest/gtest.h>

#include <optional>

#include "harness/harness.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

constexpr uint32_t LEFT = 0, RIGHT = 1;

class LedsFw : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    boot_to_main();
    call("sys_init");
  }
  // The PDATB values one call writes.
  std::vector<uint32_t> pdatb_writes(const char* fn, std::initializer_list<uint32_t> args) {
    std::vector<uint32_t> out;
    for (auto [addr, v] : writes(recording([&] { call(fn, args); }))) {
      if (addr == PDATB) out.push_back(v);
    }
    return out;
  }
};

TEST_F(LedsFw, InitMakesOutputsAndDarkensBoth) {
  // leds_init changes only the LED pins' function bits of PCONB (bits 9 and
  // 10) and keeps every other pin's: first from the state sys_init leaves
  // (PB0-PB3 SDRAM, PB6 nGCS1, PB8 nGCS3, PB4/5/7 outputs), then from
  // configurations where a fixed value would be wrong.
  struct Case {
    const char* what;
    std::optional<uint32_t> pconb_before;  // none: as sys_init left it
    uint32_t pconb_after;
  } cases[] = {
      {"after sys_init", std::nullopt, 0x14F},
      {"every pin on its function", 0x7FF, 0x1FF},
      {"only the LEDs on a function", 0x600, 0x000},
      {"other pins already outputs", 0x40F, 0x00F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pconb_before) {
      reg_write(PCONB, *c.pconb_before);
    } else {
      EXPECT_EQ(reg_read(PCONB), 0x14Fu) << "sys_init's port B configuration";
    }
    auto w = writes(recording([&] { call("leds_init"); }));
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {PCONB, c.pconb_after}, {PDATB, 0x200}, {PDATB, 0x600}};
    EXPECT_EQ(w, expected);
    EXPECT_EQ(*call("led_status", {LEFT}), 0u);
    EXPECT_EQ(*call("led_status", {RIGHT}), 0u);
    EXPECT_FALSE(board().led(0));
    EXPECT_FALSE(board().led(1));
  }
}

TEST_F(LedsFw, EachOperationWritesTheWholePort) {
  struct Step {
    const char* fn;
    uint32_t led;
    uint32_t pdatb;  // the value written
    bool left_lit, right_lit;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"left on", {{"led_on", LEFT, 0x400, true, false}}},
      {"right on", {{"led_on", RIGHT, 0x200, false, true}}},
      {"toggle twice", {{"led_toggle", LEFT, 0x400, true, false}, {"led_toggle", LEFT, 0x600, false, false}}},
      {"same value again",
       {{"led_off", LEFT, 0x600, false, false},
        {"led_on", RIGHT, 0x200, false, true},
        {"led_on", RIGHT, 0x200, false, true}}},
      {"both lit", {{"led_on", LEFT, 0x400, true, false}, {"led_toggle", RIGHT, 0x000, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    call("leds_init");
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.fn);
      EXPECT_EQ(pdatb_writes(s.fn, {s.led}), std::vector<uint32_t>{s.pdatb});
      EXPECT_EQ(*call("led_status", {LEFT}), s.left_lit ? 1u : 0u);
      EXPECT_EQ(*call("led_status", {RIGHT}), s.right_lit ? 1u : 0u);
      EXPECT_EQ(board().led(0), s.left_lit);
      EXPECT_EQ(board().led(1), s.right_lit);
    }
  }
}

TEST_F(LedsFw, AnUnknownLedChangesNothing) {
  call("leds_init");
  call("led_on", {LEFT});
  for (const char* fn : {"led_on", "led_off", "led_toggle"}) {
    EXPECT_TRUE(pdatb_writes(fn, {2}).empty()) << fn;
    EXPECT_TRUE(pdatb_writes(fn, {255}).empty()) << fn;
  }
  EXPECT_EQ(*call("led_status", {2}), 0u);
  EXPECT_EQ(*call("led_status", {LEFT}), 1u);
  EXPECT_EQ(reg_read(PDATB) & 0x600, 0x400u);
}

}  // namespace
}  // namespace ev40::test
