// Script times: every time and hold is a plain number of seconds within the
// longest run the clock can hold (200 days, 17 280 000 s), and a hold or an
// expectation's deadline may not end past it; anything else is refused with
// its line.
#include <gtest/gtest.h>

#include <string>

#include "frontends/script.h"

namespace ev40 {
namespace {

TEST(ScriptTimes, CheckedAgainstTheLongestRun) {
  constexpr Picos kDay = 86400 * kPsPerSecond;
  struct Case {
    std::string line;
    const char* refused;  // part of the reason, or nullptr when accepted
    Picos at, hold;
  } cases[] = {
      {"at 1.5 key 4 for 4.0", nullptr, 1'500'000'000'000, 4 * kPsPerSecond},
      {"at 0 stop", nullptr, 0, 0},
      {"at 17280000 stop", nullptr, 200 * kDay, 0},
      {"at 17279999.5 key 5", nullptr, 200 * kDay - 500'000'000'000, 200'000'000'000},
      {"at 10000000 key 5 for 7280000", nullptr, 10'000'000 * kPsPerSecond, 7'280'000 * kPsPerSecond},
      {"at 17280000.001 stop", "bad time '17280000.001'", 0, 0},
      {"at 20000000 stop", "bad time '20000000'", 0, 0},
      {"at 1e30 stop", "bad time '1e30'", 0, 0},
      {"at nan stop", "bad time 'nan'", 0, 0},
      {"at inf stop", "bad time 'inf'", 0, 0},
      {"at -1 stop", "bad time '-1'", 0, 0},
      {"at 1.2.3 stop", "bad time '1.2.3'", 0, 0},
      {"at . stop", "bad time '.'", 0, 0},
      {"at 99999999999999999999999999999 stop", "bad time", 0, 0},
      {"at 1 key 5 for nan", "bad duration 'nan'", 0, 0},
      {"at 1 key 5 for 1e30", "bad duration '1e30'", 0, 0},
      // The release would wrap around the clock and come before the press.
      {"at 10000000 key 5 for 10000000", "the time runs past the end of the clock (17280000 s, the longest run)", 0, 0},
      {"at 17280000 button left", "the time runs past the end of the clock", 0, 0},
      {"at 17000000 expect uart \"x\" within 1000000", "the time runs past the end of the clock", 0, 0},
      {"at 1 fault iic stuck", nullptr, kPsPerSecond, kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string err;
    auto s = parse_script("# times\n" + c.line + "\n", "t.script", err);
    if (c.refused) {
      ASSERT_FALSE(s);
      EXPECT_EQ(err.rfind("t.script:2: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.refused), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(s) << err;
      ASSERT_EQ(s->actions.size(), 1u);
      EXPECT_EQ(s->actions[0].at, c.at);
      EXPECT_EQ(s->actions[0].hold, c.hold);
      EXPECT_LE(s->end(), kMaxRunTime);
    }
  }
}

}  // namespace
}  // namespace ev40
