// Helpers shared by the bicycle computer's firmware and scenario tests: the
// application's variables by name, the screen read back as text from the
// framebuffer, keys and buttons held for a while, and the settings record
// in the firmware's variables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "devices/at24c04.h"
#include "harness/harness.h"
#include "harness/screen_text.h"
#include "harness/settings_record.h"
#include "harness/soc_regs.h"

namespace ev40::test {

// Key codes of the application's four keys.
inline constexpr unsigned kKeyReset = 0x0;
inline constexpr unsigned kKeyMode2 = 0x1;
inline constexpr unsigned kKeySet = 0x4;
inline constexpr unsigned kKeyMode1 = 0x5;

// Grey levels of the contrast setting.
inline constexpr int kBlack = 15, kDarkGray = 10, kLightGray = 5;

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh temporary file name for this test (removed at TearDown).
inline std::string temp_path(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + stem;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  auto dir = std::filesystem::temp_directory_path() / ("ev40-app-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

class AppTest : public FirmwareTest {
 protected:
  using Frame = ScreenText::Frame;

  void TearDown() override {
    FirmwareTest::TearDown();
    std::error_code ec;
    for (const auto& p : temp_files_) {
      std::filesystem::remove(p, ec);
      std::filesystem::remove(std::filesystem::path(p).parent_path(), ec);  // once empty
    }
  }

  // A board whose EEPROM lives in a file: absent (erased) or with `bytes`.
  std::string use_eeprom_file(const std::vector<uint8_t>* bytes = nullptr) {
    std::string path = temp_path("eeprom.bin");
    std::filesystem::remove(path);
    if (bytes) write_file(path, *bytes);
    temp_files_.push_back(path);
    make_board({});
    std::string err;
    EXPECT_TRUE(board().open_eeprom(path, err)) << err;
    return path;
  }

  // The start-up sequence of main up to and including speed_init, each step
  // called by name, with every interrupt source still masked.
  void init_drivers(bool with_speed_init = true) {
    boot_to_main();
    for (const char* fn : {"sys_init", "uart0_init", "lcd_init", "leds_init", "timers_init", "iic_init", "rtc_init"}) {
      ASSERT_TRUE(call(fn).has_value()) << fn;
    }
    if (with_speed_init) {
      ASSERT_TRUE(call("speed_init").has_value());
    }
  }

  // The record's values as they stand in the firmware's variables.
  Record record_vars() {
    return Record{static_cast<uint16_t>(get("wheelSize")), get("totalDistance"), get("totalTime"),
                  static_cast<uint8_t>(get("contrast")), static_cast<uint8_t>(get("units"))};
  }
  void set_record_vars(const Record& r) {
    set("wheelSize", r.wheel);
    set("totalDistance", r.total_distance);
    set("totalTime", r.total_time);
    set("contrast", r.contrast);
    set("units", r.units);
  }

  // Sets the RTC's time of day as the firmware would (write access on,
  // BCD fields, access off). Call it from the foreground (not inside a
  // handler that is reading the clock).
  void set_clock(unsigned hour, unsigned min, unsigned sec) {
    auto bcd = [](unsigned v) { return (v / 10) << 4 | (v % 10); };
    reg_write(soc::RTCCON, 1);
    reg_write(soc::BCDHOUR, bcd(hour));
    reg_write(soc::BCDMIN, bcd(min));
    reg_write(soc::BCDSEC, bcd(sec));
    reg_write(soc::RTCCON, 0);
  }

  // Application variables by name.
  uint32_t get(const std::string& name) {
    auto s = elf().symbol(name);
    EXPECT_TRUE(s.has_value()) << name;
    if (!s) return 0;
    switch (s->size) {
      case 1:
        return read8(s->addr);
      case 2:
        return read16(s->addr);
      default:
        return read32(s->addr);
    }
  }
  void set(const std::string& name, uint32_t v) {
    auto s = elf().symbol(name);
    ASSERT_TRUE(s.has_value()) << name;
    switch (s->size) {
      case 1:
        write8(s->addr, static_cast<uint8_t>(v));
        break;
      case 2:
        write16(s->addr, static_cast<uint16_t>(v));
        break;
      default:
        write32(s->addr, v);
        break;
    }
  }

  // The framebuffer as grey levels (what the LCD controller scans out).
  Frame frame() {
    Frame f{};
    std::vector<uint8_t> fb = read_bytes(sym("lcd_buffer"), 320 * 240 / 2);
    for (unsigned y = 0; y < 240; ++y) {
      for (unsigned x = 0; x < 320; ++x) {
        uint8_t b = fb[y * 160 + x / 2];
        f[y * 320 + x] = (x % 2 == 0) ? (b >> 4) : (b & 0xF);
      }
    }
    return f;
  }
  static int pixel(const Frame& f, int x, int y) { return f[y * 320 + x]; }

  const ScreenText& reader() {
    if (!reader_) {
      std::string err;
      reader_ = ScreenText::from_elf(elf(), err);
      EXPECT_TRUE(reader_.has_value()) << err;
    }
    return *reader_;
  }
  // `n` characters from (x, y) in normal (1) or double (2) size, in any ink.
  std::string text(const Frame& f, int x, int y, int n, int size) {
    return reader().read_text(f, x, y, n, size, ScreenText::kAnyColour);
  }
  std::string text(int x, int y, int n, int size) { return text(frame(), x, y, n, size); }

  // Label of the upper and lower area (normal size) and the value rows.
  std::string top_label(const Frame& f) { return trim(text(f, 25, 12, 18, 1)); }
  std::string bot_label(const Frame& f) { return trim(text(f, 25, 72, 18, 1)); }

  static std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  // Holds keypad key `code` for `hold`, then lets the board run `after`.
  void press(unsigned code, Picos hold, Picos after = seconds(0.6)) {
    board().set_key(code, true);
    run_for(hold);
    board().set_key(code, false);
    run_for(after);
  }
  void push(Button b, Picos hold, Picos after = seconds(0.3)) {
    board().set_button(b, true);
    run_for(hold);
    board().set_button(b, false);
    run_for(after);
  }

  // Runs until just after the next tick handler has finished (the screen
  // stands still until the next one), or fails after `limit`.
  void next_tick(Picos limit = seconds(8)) {
    uint32_t t0 = static_cast<uint32_t>(get("tick_count"));
    uint32_t e0 = get("elapsedTime");
    Picos end = now() + limit;
    while (now() < end) {
      run_for(seconds(0.01));
      if (get("tick_count") != t0 || get("elapsedTime") != e0) {
        wait_foreground();  // let the redraw (and a save) finish
        return;
      }
    }
    ADD_FAILURE() << "no tick within " << to_seconds(limit) << " s";
  }

  // Runs until no interrupt handler is running (the CPU is back in the
  // foreground's supervisor mode).
  void wait_foreground(Picos limit = seconds(8)) {
    Picos end = now() + limit;
    while (now() < end && (board().cpu().cpsr() & 0x1F) != 0x13) run_for(seconds(0.001));
    EXPECT_EQ(board().cpu().cpsr() & 0x1F, 0x13u) << "still in a handler after " << to_seconds(limit) << " s";
  }

  std::vector<std::string> temp_files_;

 private:
  std::optional<ScreenText> reader_;
};

}  // namespace ev40::test
