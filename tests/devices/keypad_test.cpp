// Keypad model: rows read on the bus, the EINT1 pin, contact bounce.
#include "devices/keypad.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "core/bus.h"
#include "core/scheduler.h"
#include "core/state.h"

namespace ev40 {
namespace {

// Records what the keypad does to PG1.
struct PinLog : Pins {
  Scheduler* sched = nullptr;
  bool pg1_low = false;
  std::vector<std::pair<Picos, bool>> changes;  // (time, low)
  void drive(Port port, unsigned pin, bool high) override {
    if (port == Port::G && pin == 1) set(!high);
  }
  void release(Port port, unsigned pin) override {
    if (port == Port::G && pin == 1) set(false);
  }
  bool level(Port, unsigned) const override { return !pg1_low; }
  bool is_output(Port, unsigned) const override { return false; }
  void on_output_change(std::function<void(Port, unsigned, bool)>) override {}
  void set(bool low) {
    pg1_low = low;
    changes.emplace_back(sched->now(), low);
  }
};

class KeypadTest : public ::testing::Test {
 protected:
  KeypadTest() : bus(sched), keypad(sched, pins, Port::G, 1) {
    pins.sched = &sched;
    bus.map(keypad);
  }
  uint8_t row(uint32_t off) { return static_cast<uint8_t>(bus.read(Keypad::kBase + off, 1)); }

  Scheduler sched;
  PinLog pins;
  Bus bus;
  Keypad keypad;
};

TEST_F(KeypadTest, RowsShowTheKeysDownActiveLow) {
  struct Case {
    std::set<unsigned> keys;
    uint8_t r0, r1, r2, r3;  // rows at 0x1c, 0x1a, 0x16, 0x0e
  } cases[] = {
      {{}, 0x0F, 0x0F, 0x0F, 0x0F},         {{0x0}, 0x07, 0x0F, 0x0F, 0x0F},
      {{0x3}, 0x0E, 0x0F, 0x0F, 0x0F},      {{0x5, 0x0}, 0x07, 0x0B, 0x0F, 0x0F},
      {{0x9, 0xF}, 0x0F, 0x0F, 0x0B, 0x0E}, {{0xC, 0xD, 0xE, 0xF}, 0x0F, 0x0F, 0x0F, 0x00},
      {{0x4, 0xA}, 0x0F, 0x07, 0x0D, 0x0F},
  };
  for (const Case& c : cases) {
    for (unsigned k = 0; k < 16; ++k) keypad.set_key(k, c.keys.count(k) != 0);
    EXPECT_EQ(row(0x1C), c.r0);
    EXPECT_EQ(row(0x1A), c.r1);
    EXPECT_EQ(row(0x16), c.r2);
    EXPECT_EQ(row(0x0E), c.r3);
  }
}

TEST_F(KeypadTest, ASnapshotGivesBackTheRowsAsRead) {
  // Keys held when the snapshot is taken read the same from a keypad
  // restored from it, at every row selection, without any key event after.
  for (unsigned k : {0x1u, 0x6u, 0xBu, 0xCu}) keypad.set_key(k, true);
  StateWriter w;
  keypad.save(w);
  Scheduler sched2;
  PinLog pins2;
  pins2.sched = &sched2;
  Bus bus2(sched2);
  Keypad restored(sched2, pins2, Port::G, 1);
  bus2.map(restored);
  StateReader r(w.buffer());
  ASSERT_TRUE(restored.load(r));
  for (uint32_t off = 0; off < 0x20; ++off) {
    SCOPED_TRACE(off);
    EXPECT_EQ(bus2.read(Keypad::kBase + off, 1), row(off));
  }
  EXPECT_EQ(row(0x1C), 0x0Bu) << "key 1 down";
}

TEST_F(KeypadTest, AddressDecodingOfOtherAccesses) {
  keypad.set_key(0x0, true);
  keypad.set_key(0xF, true);
  EXPECT_EQ(keypad.row_byte(0x0C), 0x06);  // rows 0 and 3 selected together
  EXPECT_EQ(keypad.row_byte(0x1E), 0x0F);  // no row selected
  EXPECT_EQ(keypad.row_byte(0x1D), 0x07);  // A0 is not decoded
  // A word read on this 8-bit bank: bytes at 0x1c..0x1f.
  EXPECT_EQ(bus.read(Keypad::kBase + 0x1C, 4), 0x0F0F0707u);
  bus.write(Keypad::kBase + 0x1C, 0, 1);  // read-only: ignored
  EXPECT_EQ(row(0x1C), 0x07);
  keypad.set_key(16, true);  // no such key
  EXPECT_EQ(row(0x0E), 0x0E);
}

TEST_F(KeypadTest, Eint1IsLowWhileAnyKeyIsDown) {
  keypad.set_key(0x1, true);
  EXPECT_TRUE(pins.pg1_low);
  keypad.set_key(0x8, true);
  keypad.set_key(0x1, false);
  EXPECT_TRUE(pins.pg1_low);
  keypad.set_key(0x8, false);
  EXPECT_FALSE(pins.pg1_low);
  EXPECT_EQ(pins.changes.size(), 2u);  // one falling and one rising edge
}

TEST_F(KeypadTest, BounceChattersThenSettles) {
  keypad.set_bounce(true);
  Picos t0 = sched.now();
  keypad.set_key(0x6, true);
  EXPECT_TRUE(pins.pg1_low);
  sched.run_until(t0 + seconds(0.010));
  EXPECT_TRUE(pins.pg1_low);
  EXPECT_EQ(row(0x1A), 0x0D);
  // Closed, open, closed, open, closed: five levels, the last at 3 ms.
  ASSERT_EQ(pins.changes.size(), 5u);
  EXPECT_EQ(pins.changes.back().first, t0 + seconds(0.003));
  for (size_t i = 0; i < pins.changes.size(); ++i) EXPECT_EQ(pins.changes[i].second, i % 2 == 0);

  pins.changes.clear();
  Picos t1 = sched.now();
  keypad.set_key(0x6, false);
  sched.run_until(t1 + seconds(0.010));
  ASSERT_EQ(pins.changes.size(), 5u);
  EXPECT_EQ(pins.changes.back().first, t1 + seconds(0.0032));
  EXPECT_FALSE(pins.pg1_low);
  EXPECT_EQ(row(0x1A), 0x0F);
  // The same pattern at every press: deterministic.
  pins.changes.clear();
  Picos t2 = sched.now();
  keypad.set_key(0x6, true);
  sched.run_until(t2 + seconds(0.010));
  ASSERT_EQ(pins.changes.size(), 5u);
  EXPECT_EQ(pins.changes.back().first, t2 + seconds(0.003));
}

TEST_F(KeypadTest, ReleaseDuringPressChatterSettlesReleased) {
  keypad.set_bounce(true);
  keypad.set_key(0x2, true);
  sched.run_until(sched.now() + seconds(0.001));
  keypad.set_key(0x2, false);
  sched.run_until(sched.now() + seconds(0.010));
  EXPECT_FALSE(pins.pg1_low);
  EXPECT_EQ(row(0x1C), 0x0F);
  EXPECT_EQ(sched.next_event_time(), kNever);
}

TEST_F(KeypadTest, ResetKeepsHeldKeysAndEndsChatter) {
  keypad.set_bounce(true);
  keypad.set_key(0xB, true);
  sched.run_until(sched.now() + seconds(0.0005));  // contact open in the chatter
  EXPECT_FALSE(pins.pg1_low);
  keypad.reset();
  EXPECT_TRUE(pins.pg1_low);
  EXPECT_EQ(row(0x16), 0x0E);
  EXPECT_EQ(sched.next_event_time(), kNever);
}

// Idle skipping may rely on the rows staying as they read, except while a
// contact chatters (3 ms from a press, 3.2 ms from a release).
TEST_F(KeypadTest, RowsAreStableExceptWhileAContactChatters) {
  const RegDef& rows = *bus.reg_at(keypad, 0x1C);
  auto stable = [&] { return keypad.stable_until(rows) == kNever; };
  EXPECT_TRUE(stable());
  keypad.set_key(0x1, true);  // no bounce: the contact closes at once
  EXPECT_TRUE(stable());
  keypad.set_key(0x1, false);

  keypad.set_bounce(true);
  struct Step {
    const char* what;
    std::function<void()> act;
    bool stable;
  } steps[] = {
      {"pressed", [&] { keypad.set_key(0x6, true); }, false},
      {"2.9 ms later", [&] { sched.run_until(sched.now() + seconds(0.0029)); }, false},
      {"settled at 3 ms", [&] { sched.run_until(sched.now() + seconds(0.0001)); }, true},
      {"a second key pressed", [&] { keypad.set_key(0xF, true); }, false},
      {"the first released", [&] { keypad.set_key(0x6, false); }, false},
      {"both settled", [&] { sched.run_until(sched.now() + seconds(0.0032)); }, true},
      {"released, then reset in the chatter",
       [&] {
         keypad.set_key(0xF, false);
         sched.run_until(sched.now() + seconds(0.0005));
         keypad.reset();
       },
       true},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(stable(), step.stable) << step.what;
  }
}

}  // namespace
}  // namespace ev40
