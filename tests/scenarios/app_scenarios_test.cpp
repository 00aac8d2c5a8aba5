// Whole-board runs of the bicycle computer: the real image started from
// reset, driven through the keypad and the push buttons, and checked on what
// a user sees: the screen read back as text, the LED, the UART and the
// EEPROM file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "devices/lcd.h"
#include "frontends/png.h"
#include "frontends/script.h"
#include "harness/soc_regs.h"
#include "scenarios/app_helpers.h"

namespace ev40::test {
namespace {

constexpr Picos kShort = seconds(0.2);

// A value in thousandths as the screens lay it out: four double cells of
// integer part, ".", two decimals, then the unit in four normal cells.
std::string fixed3(uint32_t v, std::string unit) {
  std::string ip = std::to_string(v / 1000);
  while (ip.size() < 4) ip.insert(ip.begin(), ' ');
  char dec[8];
  std::snprintf(dec, sizeof dec, "%02u", (v % 1000) / 10);
  unit.resize(4, ' ');
  return ip + "." + dec + unit;
}

uint32_t to_miles(uint32_t v) {
  return v * 621 / 1000;
}

class Scenario : public AppTest {
 protected:
  // The figures at (x, y) in the layout of fixed3.
  std::string shown_fixed3(const Frame& f, int x, int y) { return text(f, x, y, 4, 2) + text(f, x + 64, y + 12, 7, 1); }
  // The speed page: its first cell carries the trend arrow, so from the second.
  std::string shown_speed(const Frame& f) { return text(f, 41, 30, 3, 2) + text(f, 89, 42, 7, 1); }

  // Boots from reset and runs until the start-up sequence is over and the
  // first ticks have drawn the screen.
  void power_up(Picos settle = seconds(1.2)) {
    boot_to_main();
    run_for(settle);
  }

  // Runs to the next tick and on until tick_count is even (no blink phase),
  // then returns the screen.
  Frame steady_frame() {
    next_tick();
    for (int i = 0; i < 3 && (get("tick_count") & 1); ++i) next_tick();
    EXPECT_EQ(get("tick_count") & 1, 0u);
    return frame();
  }

  // Short presses in a row; each is over well before the next.
  void tap(unsigned code, int times = 1) {
    for (int i = 0; i < times; ++i) press(code, seconds(0.06), seconds(0.16));
  }

  std::string build_time() {
    size_t at = uart_output().find(" a las ");
    EXPECT_NE(at, std::string::npos) << uart_output();
    return at == std::string::npos ? "00:00:00" : uart_output().substr(at + 7, 8);
  }
};

// ---------------------------------------------------------------------------

TEST_F(Scenario, FirstStartWithAnErasedEepromWalksTheSetupPages) {
  use_eeprom_file();
  power_up();
  EXPECT_NE(uart_output().find("Programa compilado el dia: "), std::string::npos) << uart_output();

  Frame f = steady_frame();
  EXPECT_EQ(get("state"), 0u);
  EXPECT_EQ(text(f, 25, 30, 8, 2), " Units  ");
  EXPECT_EQ(text(f, 25, 90, 6, 2), "  Km/H");
  // The frame and the middle line in black.
  for (auto [x, y] : {std::pair{15, 5}, {180, 140}, {15, 140}, {180, 5}, {100, 5}, {15, 70}, {100, 70}, {100, 71}})
    EXPECT_EQ(pixel(f, x, y), kBlack) << x << "," << y;
  EXPECT_EQ(pixel(f, 100, 72), 0);

  struct Page {
    const char* title;
    int x;              // of the value
    std::string value;  // in double cells; empty for the clock
  } pages[] = {{"Wheel L.", 45, "2000mm"}, {"Contrast", 25, " High "}, {" Clock  ", 25, ""}};
  for (const Page& p : pages) {
    SCOPED_TRACE(p.title);
    press(kKeyMode1, kShort);
    f = steady_frame();
    EXPECT_EQ(text(f, 25, 30, 8, 2), p.title);
    if (!p.value.empty()) {
      EXPECT_EQ(text(f, p.x, 90, static_cast<int>(p.value.size()), 2), p.value);
    } else {
      std::string t = text(f, 25, 90, 8, 2);
      EXPECT_TRUE(std::regex_match(t, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"))) << t;
    }
  }
  press(kKeyMode1, kShort);
  f = steady_frame();
  EXPECT_EQ(get("state"), 1u);
  EXPECT_EQ(top_label(f), "Speed");
  EXPECT_EQ(bot_label(f), "Trip Distance");
}

TEST_F(Scenario, EditingEverySetupPage) {
  use_eeprom_file();
  power_up();

  // Units: to miles and back.
  tap(kKeySet);
  tap(kKeyMode2);
  EXPECT_EQ(get("units"), 0u);
  EXPECT_EQ(text(steady_frame(), 25, 90, 6, 2), "  MPH ");
  tap(kKeyReset);
  EXPECT_EQ(get("units"), 1u);
  EXPECT_EQ(text(steady_frame(), 25, 90, 6, 2), "  Km/H");
  tap(kKeySet);
  tap(kKeyMode1);

  // Wheel circumference digit by digit.
  ASSERT_EQ(text(steady_frame(), 25, 30, 8, 2), "Wheel L.");
  tap(kKeySet);
  tap(kKeyMode2);
  EXPECT_EQ(get("wheelSize"), 3000u);
  EXPECT_EQ(text(steady_frame(), 45, 90, 6, 2), "3000mm");
  tap(kKeyMode2, 6);
  EXPECT_EQ(get("wheelSize"), 9000u);
  tap(kKeyMode2);
  EXPECT_EQ(get("wheelSize"), 0u);
  EXPECT_EQ(text(steady_frame(), 45, 90, 6, 2), "0000mm");
  tap(kKeyMode2, 2);
  tap(kKeyMode1, 3);  // thousands -> hundreds -> tens -> units
  EXPECT_EQ(get("wheelDigit"), 0u);
  tap(kKeyReset);
  EXPECT_EQ(get("wheelSize"), 2009u);
  tap(kKeyMode2);
  EXPECT_EQ(get("wheelSize"), 2000u);
  // The units digit blinks on odd ticks only; "mm" always shows.
  for (int i = 0; i < 4; ++i) {
    next_tick();
    Frame f = frame();
    bool odd = get("tick_count") & 1;
    EXPECT_EQ(text(f, 45, 90, 6, 2), odd ? "200 mm" : "2000mm") << get("tick_count");
  }
  tap(kKeySet);  // browse: nothing blinks
  for (int i = 0; i < 2; ++i) {
    next_tick();
    EXPECT_EQ(text(45, 90, 6, 2), "2000mm");
  }
  tap(kKeyMode1);

  // Contrast 15 -> 5 -> 10 -> 15, the whole screen in the new grey.
  tap(kKeySet);
  struct Step {
    uint8_t level;
    const char* name;
  } steps[] = {{5, " Low  "}, {10, "Medium"}, {15, " High "}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    tap(kKeyMode2);
    EXPECT_EQ(get("contrast"), s.level);
    Frame f = steady_frame();
    EXPECT_EQ(text(f, 25, 30, 8, 2), "Contrast");
    EXPECT_EQ(text(f, 25, 90, 6, 2), s.name);
    int inked = 0;
    for (uint8_t p : f) {
      ASSERT_TRUE(p == 0 || p == s.level) << int(p);
      inked += p != 0;
    }
    EXPECT_GT(inked, 1000);
  }
  tap(kKeySet);
  // The clock page takes the time from the RTC: a fixed time rather than
  // the build's time of day, so every run takes the same steps.
  wait_foreground();
  set_clock(21, 47, 5);
  tap(kKeyMode1);

  // Clock: each field wraps both ways; leaving edit mode sets the clock.
  ASSERT_EQ(text(steady_frame(), 25, 30, 8, 2), " Clock  ");
  tap(kKeySet);
  ASSERT_EQ(get("hsetup"), 21u);
  tap(kKeyMode2, 2);
  EXPECT_EQ(get("hsetup"), 23u);
  tap(kKeyMode2);
  EXPECT_EQ(get("hsetup"), 0u);
  tap(kKeyReset);
  EXPECT_EQ(get("hsetup"), 23u);
  tap(kKeyMode1);  // minutes
  ASSERT_EQ(get("msetup"), 47u);
  tap(kKeyMode2, 12);
  EXPECT_EQ(get("msetup"), 59u);
  tap(kKeyMode2);
  EXPECT_EQ(get("msetup"), 0u);
  tap(kKeyReset);
  EXPECT_EQ(get("msetup"), 59u);
  const uint32_t mins = get("msetup");
  tap(kKeyMode1);  // seconds
  tap(kKeyReset, 2);
  const uint32_t secs = get("ssetup");
  // The minutes blink on odd ticks, the rest stays.
  tap(kKeyMode1, 2);  // seconds -> hours -> minutes
  char hh_mm_ss[16], hh_blank_ss[16];
  std::snprintf(hh_mm_ss, sizeof hh_mm_ss, "23:%02u:%02u", mins, secs);
  std::snprintf(hh_blank_ss, sizeof hh_blank_ss, "23:  :%02u", secs);
  for (int i = 0; i < 4; ++i) {
    next_tick();
    bool odd = get("tick_count") & 1;
    EXPECT_EQ(text(25, 90, 8, 2), odd ? hh_blank_ss : hh_mm_ss);
  }
  tap(kKeySet);
  reg_write(soc::RTCCON, 1);
  uint32_t hour = reg_read(soc::BCDHOUR), min = reg_read(soc::BCDMIN);
  reg_write(soc::RTCCON, 0);
  EXPECT_EQ(hour, 0x23u);
  EXPECT_EQ(min, (mins / 10) << 4 | (mins % 10));
}

TEST_F(Scenario, RidingAtTheDefaultSpeed) {
  auto rec = record_image({});
  use_eeprom_file(&rec);
  power_up();
  ASSERT_EQ(get("state"), 1u);

  // Ten km/h with the 2000 mm wheel: 4 or 5 pulses per 3-second window.
  int windows = 0;
  uint32_t last_dist = 0;
  for (int i = 0; i < 24; ++i) {
    next_tick();
    const uint32_t cur = get("currentSpeed"), avg = get("avgSpeed");
    Frame f = frame();
    ASSERT_EQ(top_label(f), "Speed");
    if (get("elapsedTime") >= 3) {
      EXPECT_TRUE(cur == 9600 || cur == 12000) << cur;
      EXPECT_EQ(shown_speed(f), fixed3(cur, "Km/h").substr(1));
      windows++;
    }
    // The trend arrow against the average.
    bool up = static_cast<int32_t>(cur - avg) > 0;
    EXPECT_EQ(reader().char_at(f, 24, up ? 30 : 38, 1, kBlack), std::optional<uint8_t>(up ? 0x80 : 0x81));
    const uint32_t dist = get("currentDistance");
    EXPECT_GE(dist, last_dist);
    last_dist = dist;
    EXPECT_EQ(bot_label(f), "Trip Distance");
    EXPECT_EQ(shown_fixed3(f, 25, 90), fixed3(dist / 1000, "Km"));
  }
  EXPECT_GT(windows, 15);
  EXPECT_GT(last_dist, 20'000u);

  // Trip time, average and maximum on their pages.
  press(kKeyMode1, kShort);
  Frame f = steady_frame();
  EXPECT_EQ(bot_label(f), "Trip Time");
  char t[16];
  const uint32_t e = get("elapsedTime");
  std::snprintf(t, sizeof t, "%02u:%02u", e / 3600, e / 60 % 60);
  EXPECT_EQ(text(f, 25, 90, 5, 2), t);
  std::snprintf(t, sizeof t, ":%02u", e % 60);
  EXPECT_EQ(text(f, 105, 102, 3, 1), t);
  press(kKeyMode1, kShort);
  f = steady_frame();
  EXPECT_EQ(bot_label(f), "Average Trip Speed");
  const uint32_t avg = get("avgSpeed");
  EXPECT_GT(avg, 8000u);
  EXPECT_LT(avg, 12500u);
  EXPECT_EQ(shown_fixed3(f, 25, 90), fixed3(avg, "Km/h"));
  press(kKeyMode1, kShort);
  f = steady_frame();
  EXPECT_EQ(bot_label(f), "Max Speed");
  EXPECT_EQ(get("maxSpeed"), 12000u);
  EXPECT_EQ(shown_fixed3(f, 25, 90), fixed3(12000, "Km/h"));

  // The right button raises the speed: held 2 s it steps about ten times.
  push(Button::Right, seconds(2.0));
  for (int i = 0; i < 8; ++i) next_tick();
  const uint32_t fast = get("currentSpeed");
  EXPECT_GT(fast, 15000u);
  EXPECT_EQ(shown_speed(frame()), fixed3(fast, "Km/h").substr(1));
  EXPECT_GT(get("maxSpeed"), 15000u);
}

TEST_F(Scenario, RidingInMiles) {
  Record r;
  r.units = 0;
  r.total_distance = 12'345'678;
  auto rec = record_image(r);
  use_eeprom_file(&rec);
  power_up();
  for (int i = 0; i < 12; ++i) {
    next_tick();
    Frame f = frame();
    EXPECT_EQ(shown_speed(f), fixed3(to_miles(get("currentSpeed")), "MPH").substr(1));
    EXPECT_EQ(shown_fixed3(f, 25, 90), fixed3(to_miles(get("currentDistance") / 1000), "Mi"));
  }
  EXPECT_EQ(get("currentSpeed") == 9600 || get("currentSpeed") == 12000, true);
  press(kKeyMode2, kShort);
  press(kKeyMode2, kShort);
  Frame f = steady_frame();
  EXPECT_EQ(top_label(f), "Total Distance");
  EXPECT_EQ(shown_fixed3(f, 25, 30), fixed3(to_miles(get("totalDistance") / 1000), "Mi"));
  EXPECT_EQ(text(f, 25, 30, 4, 2), "   7");  // 12.3 km are 7.6 miles
}

TEST_F(Scenario, NormalModeKeys) {
  Record r;
  r.total_distance = 5'000'000;
  r.total_time = 7200;
  auto rec = record_image(r);
  use_eeprom_file(&rec);
  power_up(seconds(4));

  // MODE2 cycles the upper area, MODE1 the lower one, each on a cleared
  // screen: the first tick after the key finds it blank.
  auto page_key = [&](unsigned key) {
    board().set_key(key, true);
    run_for(kShort);
    board().set_key(key, false);
    EXPECT_TRUE(run_to(sym("tick"), seconds(1)));
    Frame at_tick = frame();
    EXPECT_TRUE(std::all_of(at_tick.begin(), at_tick.end(), [](uint8_t p) { return p == 0; }));
    return steady_frame();
  };
  const char* tops[] = {"Total Time", "Total Distance", "Time", "Speed"};
  for (const char* want : tops) {
    Frame f = page_key(kKeyMode2);
    EXPECT_EQ(top_label(f), want);
    EXPECT_EQ(bot_label(f), "Trip Distance");
  }
  const char* bots[] = {"Trip Time", "Average Trip Speed", "Max Speed", "Trip Distance"};
  for (const char* want : bots) {
    Frame f = page_key(kKeyMode1);
    EXPECT_EQ(top_label(f), "Speed");
    EXPECT_EQ(bot_label(f), want);
  }

  // RESET: 3.499 s does nothing; 3.5 s zeroes trip and totals, and the
  // screen is not cleared (the old figures stand until the next tick). The
  // handler sees a press a few microseconds after the contact closes, so a
  // long press is held a millisecond beyond the threshold.
  press(kKeyReset, seconds(3.499));
  EXPECT_GT(get("totalDistance"), 5'000'000u);
  EXPECT_GT(get("totalTime"), 7200u);
  EXPECT_GT(get("currentDistance"), 0u);
  EXPECT_GT(get("elapsedTime"), 0u);
  const uint32_t max_before = get("maxSpeed");
  wait_foreground();
  Frame before = frame();
  board().set_key(kKeyReset, true);
  run_for(seconds(3.501));
  board().set_key(kKeyReset, false);
  ASSERT_TRUE(run_to(sym("tick"), seconds(1)));
  EXPECT_EQ(get("totalDistance"), 0u);
  EXPECT_EQ(get("totalTime"), 0u);
  EXPECT_EQ(get("currentDistance"), 0u);
  EXPECT_EQ(get("elapsedTime"), 0u);
  EXPECT_EQ(get("maxSpeed"), max_before);
  EXPECT_TRUE(frame() == before) << "the long RESET press redrew or cleared the screen";
  Frame f = steady_frame();
  EXPECT_EQ(shown_fixed3(f, 25, 90), fixed3(get("currentDistance") / 1000, "Km"));

  // SET: 7 s is a time-out and does nothing; 3.5 s enters setup.
  press(kKeySet, seconds(7));
  EXPECT_EQ(get("state"), 1u);
  EXPECT_EQ(top_label(steady_frame()), "Speed");
  press(kKeySet, seconds(3.501));
  EXPECT_EQ(get("state"), 0u);
  f = steady_frame();
  EXPECT_EQ(text(f, 25, 30, 8, 2), " Units  ");
  EXPECT_EQ(text(f, 25, 90, 6, 2), "  Km/H");
  EXPECT_EQ(top_label(f), "");
  EXPECT_EQ(bot_label(f), "");
}

TEST_F(Scenario, SettingsSurviveAPowerCycle) {
  std::vector<uint8_t> blank(512, 0xFF);
  blank[10] = 0x12;
  blank[11] = 0x34;
  const std::string path = use_eeprom_file(&blank);
  power_up();

  // Setup: miles, a 2100 mm wheel, medium contrast; then normal mode.
  tap(kKeySet);
  tap(kKeyMode2);  // miles
  tap(kKeySet);
  tap(kKeyMode1);
  tap(kKeySet);
  tap(kKeyMode1);  // hundreds
  tap(kKeyMode2);  // 2100
  tap(kKeySet);
  tap(kKeyMode1);
  tap(kKeySet);
  tap(kKeyReset);  // 15 -> 10
  tap(kKeySet);
  tap(kKeyMode1);  // clock page
  tap(kKeyMode1);  // normal mode
  ASSERT_EQ(get("state"), 1u);
  ASSERT_LT(get("tick_count"), 60u) << "setup took too long for the first save";
  EXPECT_EQ(read_file(path), blank) << "nothing is saved in setup mode";

  // The first save comes within 30 s.
  const Picos entered = now();
  while (get("tick_count") != 59 && now() - entered < seconds(31)) run_for(seconds(0.1));
  ASSERT_TRUE(run_to(sym("saveData"), seconds(1)));
  EXPECT_LT(now() - entered, seconds(30.5));
  Record saved;
  saved.wheel = static_cast<uint16_t>(get("wheelSize"));
  saved.total_distance = get("totalDistance");
  saved.total_time = get("totalTime");
  saved.contrast = static_cast<uint8_t>(get("contrast"));
  saved.units = static_cast<uint8_t>(get("units"));
  wait_foreground();
  EXPECT_EQ(saved.wheel, 2100);
  EXPECT_EQ(saved.contrast, 10);
  EXPECT_EQ(saved.units, 0);
  EXPECT_GT(saved.total_distance, 0u);
  EXPECT_GT(saved.total_time, 0u);
  // The record, and its checked copy with the commit byte.
  std::vector<uint8_t> want = saved_image(saved, blank);
  std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), 512u);
  EXPECT_EQ(file, want);

  // A power cycle starts in normal mode with what was saved.
  run_for(seconds(1));
  board().power_cycle();
  clear_uart();
  run_for(seconds(1.5));
  EXPECT_NE(uart_output().find("Programa compilado el dia: "), std::string::npos);
  EXPECT_EQ(get("state"), 1u);
  EXPECT_EQ(get("wheelSize"), 2100u);
  EXPECT_EQ(get("contrast"), 10u);
  EXPECT_EQ(get("units"), 0u);
  EXPECT_EQ(get("totalDistance"), saved.total_distance);
  EXPECT_EQ(get("totalTime"), saved.total_time);
  EXPECT_EQ(get("currentDistance"), 0u);
  Frame f = steady_frame();
  EXPECT_EQ(top_label(f), "Speed");
  EXPECT_EQ(bot_label(f), "Trip Distance");
  EXPECT_EQ(text(f, 113, 42, 3, 1), "MPH");
  for (uint8_t p : f) ASSERT_TRUE(p == 0 || p == kDarkGray);
}

TEST_F(Scenario, ClockAndTimePages) {
  auto rec = record_image({});
  use_eeprom_file(&rec);
  boot_to_main();
  ASSERT_TRUE(run_to(sym("speed_init"), seconds(2)));
  const Picos set_at = now();
  run_for(seconds(2));
  const std::string bt = build_time();
  const int build_s = std::stoi(bt.substr(0, 2)) * 3600 + std::stoi(bt.substr(3, 2)) * 60 + std::stoi(bt.substr(6, 2));

  // Trip time: one second every two ticks.
  press(kKeyMode1, kShort);
  for (int i = 0; i < 6; ++i) {
    next_tick();
    Frame f = frame();
    const uint32_t e = get("elapsedTime");
    char want[16];
    std::snprintf(want, sizeof want, "%02u:%02u:%02u", e / 3600, e / 60 % 60, e % 60);
    EXPECT_EQ(text(f, 25, 90, 5, 2) + text(f, 105, 102, 3, 1), want);
  }

  // The clock page: the build time of day plus the seconds since it was set.
  for (int i = 0; i < 3; ++i) press(kKeyMode2, kShort);
  for (int i = 0; i < 5; ++i) {
    Frame f = steady_frame();
    ASSERT_EQ(top_label(f), "Time");
    std::string shown = text(f, 25, 30, 5, 2) + text(f, 105, 42, 3, 1);
    ASSERT_TRUE(std::regex_match(shown, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}"))) << shown;
    const int shown_s =
        std::stoi(shown.substr(0, 2)) * 3600 + std::stoi(shown.substr(3, 2)) * 60 + std::stoi(shown.substr(6, 2));
    const int since = static_cast<int>(to_seconds(now() - set_at));
    const int want = (build_s + since) % 86400;
    EXPECT_LE(std::abs(shown_s - want), 1) << shown << " build " << bt << " +" << since << " s";
    next_tick();
  }
}

TEST_F(Scenario, LongPressesCollapseTicksAndSetupCountsNoPulses) {
  // With a valid record the loop's first pass counts one pulse before the
  // wheel timer has fired.
  auto rec = record_image({});
  use_eeprom_file(&rec);
  boot_to_main();
  ASSERT_TRUE(run_to(sym("startWheelEmulator"), seconds(2)));
  run_for(seconds(0.05));
  EXPECT_EQ(get("wheelTick_count"), 1u);
  EXPECT_TRUE(board().led(0));
  run_for(seconds(2));

  // A key held 4 s: one tick when it is let go, however many fell meanwhile.
  wait_foreground();
  const uint32_t ticks = get("tick_count"), elapsed = get("elapsedTime");
  board().set_key(0x2, true);  // a key without an action
  run_for(seconds(4));
  EXPECT_EQ(get("tick_count"), ticks);
  board().set_key(0x2, false);
  const Picos released = now();
  ASSERT_TRUE(run_to(sym("tick"), seconds(1)));
  EXPECT_LT(now() - released, seconds(0.15)) << "the collapsed tick comes as soon as the key handler returns";
  wait_foreground();
  EXPECT_EQ(get("tick_count"), ticks == 59 ? 0u : ticks + 1);
  EXPECT_LE(get("elapsedTime"), elapsed + 1);

  // In setup mode every pulse toggles the LED and none is counted.
  press(kKeySet, seconds(3.6));
  ASSERT_EQ(get("state"), 0u);
  const uint32_t count = get("wheelTick_count");
  int toggles = 0;
  bool led = board().led(0);
  for (int i = 0; i < 100; ++i) {
    run_for(seconds(0.05));
    if (board().led(0) != led) ++toggles;
    led = board().led(0);
    ASSERT_EQ(get("wheelTick_count"), count);
  }
  EXPECT_GE(toggles, 6);  // one pulse every 0.72 s
  EXPECT_LE(toggles, 7);
}

// The same inputs give the same screen, UART bytes and EEPROM file.
TEST_F(Scenario, RunsAreReproducible) {
  const char* script_text =
      "at 2 key 4 for 0.1\n"    // units: edit
      "at 2.5 key 1 for 0.1\n"  // miles
      "at 3 key 4 for 0.1\n"
      "at 3.5 key 5 for 0.1\n"  // wheel
      "at 4 key 5 for 0.1\n"    // contrast
      "at 4.5 key 5 for 0.1\n"  // clock
      "at 5 key 5 for 0.1\n"    // normal mode
      "at 8 button right for 1.5\n"
      "at 15 key 1 for 0.2\n"
      "at 20 key 5 for 0.3\n"
      "at 26 button left for 0.1\n"
      "at 38 key 0 for 3.6\n";
  std::string err;
  auto script = parse_script(script_text, "ride", err);
  ASSERT_TRUE(script.has_value()) << err;

  struct Outcome {
    std::vector<uint8_t> png, eeprom;
    std::string uart;
    LcdController::Frame framebuffer;
  };
  auto run_once = [&](int n) {
    Outcome o;
    const std::string path = use_eeprom_file();
    boot_to_main();
    schedule_script(
        board(), *script, [](const std::string&) {}, [] {});
    run_for(seconds(45));
    const std::string png = temp_path("shot" + std::to_string(n) + ".png");
    temp_files_.push_back(png);
    std::string perr;
    EXPECT_TRUE(write_png(png, board().lcd().frame(), perr)) << perr;
    o.png = read_file(png);
    o.eeprom = read_file(path);
    o.uart = uart_output();
    o.framebuffer = frame();
    return o;
  };
  Outcome a = run_once(1);
  Outcome b = run_once(2);
  EXPECT_FALSE(a.png.empty());
  EXPECT_TRUE(a.png == b.png);
  EXPECT_TRUE(a.framebuffer == b.framebuffer);
  EXPECT_EQ(a.uart, b.uart);
  EXPECT_TRUE(a.eeprom == b.eeprom);
  EXPECT_EQ(std::string(a.eeprom.begin(), a.eeprom.begin() + 10), "QORLIN2016");
  EXPECT_EQ(a.eeprom[23], 0) << "miles saved";
}

// A tap that begins and ends while the tick handler is busy with a save
// leaves a keypad request behind with no key down by the time it is served.
// The key handler must not wait for a press that is over: the ticks go on.
TEST_F(Scenario, ATapSwallowedByASaveFreezesNothing) {
  auto rec = record_image({});
  use_eeprom_file(&rec);
  power_up();
  while (get("tick_count") != 59) run_for(seconds(0.1));
  ASSERT_TRUE(run_to(sym("saveData"), seconds(1)));
  const uint32_t top = get("topDisplay");
  board().set_key(kKeyMode2, true);
  run_for(seconds(0.04));
  board().set_key(kKeyMode2, false);
  run_for(seconds(0.04));
  ASSERT_EQ(board().cpu().cpsr() & 0x1F, 0x12u) << "the save is over already: the tap did not fall inside it";
  const uint32_t elapsed = get("elapsedTime");
  run_for(seconds(3));
  EXPECT_GE(get("elapsedTime"), elapsed + 2) << "the ticks stopped";
  EXPECT_EQ(get("topDisplay"), top) << "a press nobody saw changed the page";
  // And the next press works as ever.
  press(kKeyMode2, kShort);
  EXPECT_EQ(get("topDisplay"), (top + 1) % 4);
}

// main brings the board up in its fixed order and opens the application's
// interrupt sources only once the state is set and the display is on.
TEST_F(Scenario, StartUpOrder) {
  auto rec = record_image({});
  use_eeprom_file(&rec);
  boot_to_main();
  using soc::INTMSK, soc::BIT_KEYPAD, soc::BIT_TICK, soc::BIT_TIMER4, soc::BIT_GLOBAL;
  const char* order[] = {"sys_init",    "uart0_init", "lcd_init",          "leds_init", "timers_init",
                         "iic_init",    "rtc_init",   "speed_init",        "lcd_clear", "lcd_on",
                         "keypad_open", "rtc_open",   "startWheelEmulator"};
  for (const char* fn : order) {
    SCOPED_TRACE(fn);
    ASSERT_TRUE(run_to(sym(fn), seconds(3))) << "not called next";
    const uint32_t mask = reg_read(INTMSK);
    const bool opened_so_far = std::string(fn) == "rtc_open" || std::string(fn) == "startWheelEmulator";
    EXPECT_EQ((mask & BIT_KEYPAD) == 0, opened_so_far);
    EXPECT_EQ((mask & BIT_TICK) == 0, std::string(fn) == "startWheelEmulator");
    EXPECT_NE(mask & BIT_TIMER4, 0u);
    if (std::string(fn) == "keypad_open") {
      EXPECT_NE(mask & BIT_GLOBAL, 0u) << "a source opened before the display is on";
      EXPECT_EQ(get("state"), 1u);
    }
  }
  run_for(seconds(0.1));
  EXPECT_EQ(reg_read(INTMSK) & (BIT_KEYPAD | BIT_TICK | BIT_TIMER4 | BIT_GLOBAL), 0u);
}

// ---------------------------------------------------------------------------
// Interrupt-side budget: the IRQ stack's deepest use and the time the tick
// handler takes, measured on the real image.
// ---------------------------------------------------------------------------

class Budget : public Scenario {
 protected:
  static constexpr uint32_t kIrqTop = 0x0C7FFF00;     // IRQSTACK
  static constexpr uint32_t kIrqBottom = 0x0C7FF500;  // FIQSTACK: the IRQ stack's lower end
  static constexpr uint32_t kPattern = 0xA5C3E1F0;

  void paint_irq_stack() {
    for (uint32_t a = kIrqBottom; a < kIrqTop; a += 4) write32(a, kPattern);
  }
  // Bytes of the IRQ stack ever written since it was painted.
  uint32_t irq_stack_used() {
    uint32_t a = kIrqBottom;
    while (a < kIrqTop && read32(a) == kPattern) a += 4;
    return kIrqTop - a;
  }
  // Last instruction of a handler (its exception return).
  uint32_t last_insn(const std::string& fn) {
    auto s = elf().symbol(fn);
    EXPECT_TRUE(s.has_value()) << fn;
    return s ? s->addr + s->size - 4 : 0;
  }
  // MCLK cycles from the entry of isr_tick to its return, for the next tick.
  // (Runs without a breakpoint up to shortly before the tick is due: the
  // core is much faster without one.)
  uint64_t next_tick_cycles() {
    const uint32_t entry = sym("isr_tick"), exit = last_insn("isr_tick");
    if (last_entry_ && now() < last_entry_ + seconds(0.49)) run_for(last_entry_ + seconds(0.49) - now());
    EXPECT_TRUE(run_to(entry, seconds(2)));
    const Picos t0 = last_entry_ = now();
    EXPECT_TRUE(run_to(exit, seconds(2)));
    return (now() - t0) / board().scheduler().cycle_period();
  }

 private:
  Picos last_entry_ = 0;
};

TEST_F(Budget, IrqStackDepthAndTickHandlerTime) {
  auto rec = record_image({});
  use_eeprom_file(&rec);
  boot_to_main();
  // The handler's return is its last word (no literal pool after it).
  ASSERT_EQ(read32(last_insn("isr_tick")) & 0x0FFFFFFF, 0x08FD900Fu & 0x0FFFFFFF)
      << std::hex << read32(last_insn("isr_tick"));
  ASSERT_EQ(board().cpu().banked_reg(0x12, 13), kIrqTop) << "the IRQ stack is not where this test paints";
  paint_irq_stack();
  run_for(seconds(1.2));
  // Totals of over 100 000 hours take the time pages' longest path.
  set("totalTime", 0xFFFFF000u);
  set("totalDistance", 0xFFF00000u);
  set("elapsedTime", 0xFFFFF000u);

  // Every normal page pair, timed; the heaviest is the worst case.
  uint64_t typical = 0, worst = 0, save = 0;
  for (int page = 0; page < 4; ++page) {
    for (int i = 0; i < 2; ++i) {
      uint64_t c = next_tick_cycles();
      if (get("tick_count") != 0) worst = std::max(worst, c);
      if (page == 0 && i == 1) typical = c;
    }
    press(kKeyMode2, kShort);
    press(kKeyMode1, kShort);
  }
  // A tick that saves the record.
  while (get("tick_count") != 59) run_for(seconds(0.25));
  save = next_tick_cycles();
  EXPECT_EQ(get("tick_count"), 0u);
  const uint32_t normal_depth = irq_stack_used();

  // Setup: every page, edit mode, the clock commit.
  press(kKeySet, seconds(3.6));
  for (int page = 0; page < 4; ++page) {
    tap(kKeySet);
    tap(kKeyMode2);
    tap(kKeyMode1);
    worst = std::max(worst, next_tick_cycles());
    tap(kKeySet);
    if (page < 3) tap(kKeyMode1);
  }
  const uint32_t depth = irq_stack_used();
  const uint32_t size = kIrqTop - kIrqBottom;
  std::printf("[ figures  ] tick handler: %llu cycles typical, %llu worst without a save, %llu with a save (%.1f ms)\n",
              static_cast<unsigned long long>(typical), static_cast<unsigned long long>(worst),
              static_cast<unsigned long long>(save), save / 64e3);
  std::printf("[ figures  ] IRQ stack: %u bytes deepest (%u after the normal pages and a save) of %u\n", depth,
              normal_depth, size);
  RecordProperty("tick_cycles_typical", std::to_string(typical));
  RecordProperty("tick_cycles_worst", std::to_string(worst));
  RecordProperty("tick_cycles_save", std::to_string(save));
  RecordProperty("irq_stack_bytes", std::to_string(depth));
  EXPECT_GT(depth, 0u);
  EXPECT_LE(depth * 4, size * 3) << "less than a quarter of the IRQ stack left";
  EXPECT_LT(worst, 64'000'000u / 10) << "a redraw takes over 50 ms";
}

}  // namespace
}  // namespace ev40::test
