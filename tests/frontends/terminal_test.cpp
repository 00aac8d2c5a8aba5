// The terminal view driven through tmux, as a user without a display would
// use it: a 100 x 40 pane, keys typed with send-keys, the screen read back
// with capture-pane. The braille picture is decoded dot for dot and read as
// text with the firmware's own font, so "legible" means the text can be
// read back exactly. The session is recorded and replayed headless to the
// same screenshots. Runs in real time (about 40 s); skipped without tmux.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "board/board.h"
#include "board/loader.h"
#include "devices/lcd.h"
#include "frontends/png.h"
#include "frontends/terminal_view.h"
#include "harness/harness.h"
#include "harness/screen_text.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;
using Frame = LcdController::Frame;

std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The emulator under test (EV40SIM overrides the one of this build tree).
std::string sim_path() {
  const char* e = std::getenv("EV40SIM");
  return e && *e ? e : EV40SIM_PATH;
}

std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Code points of a UTF-8 line.
std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out += cp;
    i += 1 + extra;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    v.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("ev40-term-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "replay");
    socket_ = "ev40-term-" + std::to_string(getpid());
    auto font = test::ScreenText::from_elf(test::firmware_elf(), err_);
    ASSERT_TRUE(font) << err_;
    text_.emplace(*font);
  }
  void TearDown() override {
    if (!socket_.empty()) run(tmux("kill-server") + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string tmux(const std::string& args) { return "tmux -L " + socket_ + " " + args; }

  void start(const std::string& args, int cols = 100, int rows = 40) {
    std::string cmd = "cd " + quote(dir_.string()) + " && env -u DISPLAY -u WAYLAND_DISPLAY " + quote(sim_path()) +
                      " " + args + " " + quote(test::firmware_elf_path()) + " 2>stderr.txt";
    int st = 0;
    std::string out = run(tmux("-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " +
                               std::to_string(rows) + " -s ev40 " + quote("TERM=xterm-256color; " + cmd)) +
                              " 2>&1",
                          &st);
    ASSERT_EQ(st, 0) << out;
  }
  std::string capture() { return run(tmux("capture-pane -p -t ev40")); }
  bool alive() {
    int st = 0;
    run(tmux("has-session -t ev40") + " 2>/dev/null", &st);
    return st == 0;
  }
  void send(const std::string& keys) { run(tmux("send-keys -t ev40 -l " + quote(keys))); }
  void send_key(const std::string& name) { run(tmux("send-keys -t ev40 " + name)); }

  // Emulated time on the status line, or -1.
  double shown_time(const std::string& screen) {
    std::smatch m;
    static const std::regex re(R"(ev40sim +([0-9]+\.[0-9]) s)");
    return std::regex_search(screen, m, re) ? std::stod(m[1]) : -1;
  }
  // Waits (in real time, with a generous limit) until the board shows time `t`.
  std::string wait_until(double t) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(t) + 60);
    std::string screen;
    while (std::chrono::steady_clock::now() < limit) {
      screen = capture();
      if (shown_time(screen) >= t) return screen;
      if (!alive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the board did not reach " << t << " s; screen:\n" << screen << slurp(dir_ / "stderr.txt");
    return screen;
  }
  std::string wait_for(double dt) { return wait_until(shown_time(capture()) + dt); }

  // The LCD part of the view as the pane shows it.
  struct Shown {
    LcdView view;
    std::vector<std::u32string> rows;
    Frame frame{};  // decoded: every dot set is a black pixel
  };
  Shown lcd_of(const std::string& screen) {
    Shown s;
    auto lines = lines_of(screen);
    std::smatch m;
    static const std::regex crop(R"(LCD x ([0-9]+)-([0-9]+) y ([0-9]+)-([0-9]+))"), scaled(R"(LCD 1:([0-9]))");
    if (std::regex_search(screen, m, crop)) {
      s.view.x = std::stoi(m[1]), s.view.w = std::stoi(m[2]) - s.view.x + 1;
      s.view.y = std::stoi(m[3]), s.view.h = std::stoi(m[4]) - s.view.y + 1;
    } else if (std::regex_search(screen, m, scaled)) {
      s.view.dot = std::stoi(m[1]);
    }
    static const int bit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
    for (int r = 0; r < s.view.rows() && r + 1 < static_cast<int>(lines.size()); ++r) {
      std::u32string row = decode(lines[r + 1]);
      row.resize(static_cast<size_t>(s.view.columns()), U' ');
      while (!row.empty() && row.back() == U' ') row.pop_back();
      for (size_t c = 0; c < row.size(); ++c) {
        if (row[c] < 0x2800 || row[c] > 0x28FF) continue;
        unsigned bits = row[c] - 0x2800;
        for (int dy = 0; dy < 4; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            if (bits & bit[dy][dx]) {
              int x = s.view.x + static_cast<int>(c) * 2 + dx, y = s.view.y + r * 4 + dy;
              if (s.view.dot == 1 && x < 320 && y < 240) s.frame[y * 320 + x] = 15;
            }
      }
      s.rows.push_back(row);
    }
    return s;
  }
  std::vector<std::u32string> expected_rows(const Frame& f, const LcdView& v) {
    std::vector<std::u32string> rows;
    for (auto& line : render_braille(f, v, 0)) {
      std::u32string r = decode(line);
      while (!r.empty() && r.back() == U' ') r.pop_back();
      rows.push_back(r);
    }
    return rows;
  }
  bool has_text(const Frame& f, const std::string& t, int size) {
    return text_->find(f, t, size, test::ScreenText::kAnyColour).has_value();
  }
  // The integer part of the speed on the speed page (upper area); below
  // 1000 it fills the last three of the four double-size cells from x 25
  // (the trend arrow overlaps the first).
  int speed_shown(const Frame& f) {
    std::string s = text_->read_text(f, 41, 30, 3, 2, test::ScreenText::kAnyColour);
    return std::atoi(s.c_str());
  }

  fs::path dir_;
  std::string socket_;
  std::string err_;
  std::optional<test::ScreenText> text_;
};

TEST_F(TerminalTest, LegibleIn100x40AndDrivenFromTheKeyboard) {
  // What the units page looks like: a headless board with an erased EEPROM.
  Board ref;
  ASSERT_TRUE(load_and_boot(ref, test::firmware_elf_path(), BootMode::Rom, err_)) << err_;
  ref.run_until(seconds(2.0));
  Frame units = ref.lcd().frame();
  ASSERT_TRUE(has_text(units, " Units  ", 2));

  start("--uart uart.txt --record session.txt");
  std::string screen = wait_until(2.0);
  auto lines = lines_of(screen);
  for (auto& l : lines) EXPECT_LE(decode(l).size(), 100u) << l;
  Shown shown = lcd_of(screen);
  EXPECT_EQ(shown.view.dot, 1) << "pixels merged at 100 x 40:\n" << screen;
  // Dot for dot the LCD, and the text reads back with the firmware's font.
  EXPECT_EQ(shown.rows, expected_rows(units, shown.view)) << screen;
  EXPECT_TRUE(has_text(shown.frame, " Units  ", 2)) << screen;
  EXPECT_TRUE(has_text(shown.frame, "  Km/H", 2)) << screen;
  EXPECT_NE(screen.find("keypad"), std::string::npos) << "no key map on screen";
  send("s");  // screenshot 1: the units page

  // MODE1 (key 5) four times: through the setup pages back to normal mode.
  for (int i = 0; i < 4; ++i) {
    wait_for(0.2);
    send("5");
    wait_for(0.6);
  }
  // The first measurement after setup counts only part of its 3 s.
  screen = wait_for(6.5);
  shown = lcd_of(screen);
  EXPECT_TRUE(has_text(shown.frame, "Speed", 1)) << screen;
  EXPECT_TRUE(has_text(shown.frame, "Trip Distance", 1)) << screen;
  int slow = speed_shown(shown.frame);
  EXPECT_GE(slow, 8) << screen;
  EXPECT_LE(slow, 12) << screen;

  // Right push button held 4 s ('>'): the wheel emulator speeds up.
  send(">");
  screen = wait_for(0.5);
  EXPECT_NE(screen.find("right"), std::string::npos) << "held button not shown:\n" << screen;
  screen = wait_for(3.5 + 6.5);
  shown = lcd_of(screen);
  int fast = speed_shown(shown.frame);
  EXPECT_GE(fast, 35) << screen;
  send("s");  // screenshot 2: the speed page

  // Left arrow held 4 s (Shift+Left): back down.
  send_key("S-Left");
  screen = wait_for(4.0 + 6.5);
  int slower = speed_shown(lcd_of(screen).frame);
  EXPECT_LE(slower, 20) << screen;

  // SET (key 4) held 4 s, typed as the hold prefix and the key: setup again.
  send("h");
  screen = wait_for(0.2);
  EXPECT_NE(screen.find("held for 4 s"), std::string::npos) << screen;
  send("4");
  screen = wait_for(4.0 + 1.5);
  shown = lcd_of(screen);
  EXPECT_EQ(shown.rows, expected_rows(units, shown.view)) << screen;
  send("s");  // screenshot 3: the units page again
  wait_for(0.3);
  send("q");
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(alive()) << "q did not end the run";

  // The recording replays headless to the same screenshots.
  std::string script = slurp(dir_ / "session.txt");
  EXPECT_NE(script.find("button right for 4.0"), std::string::npos) << script;
  EXPECT_NE(script.find("key 4 for 4.0"), std::string::npos) << script;
  EXPECT_NE(script.find(" stop"), std::string::npos) << script;
  int st = 0;
  std::string out = run("cd " + quote((dir_ / "replay").string()) + " && " + quote(sim_path()) +
                            " --headless --script ../session.txt " + quote(test::firmware_elf_path()) + " 2>&1",
                        &st);
  ASSERT_EQ(st, 0) << out;
  for (const char* shot : {"ev40sim-0001.png", "ev40sim-0002.png", "ev40sim-0003.png"}) {
    ASSERT_TRUE(fs::exists(dir_ / shot)) << shot << "\n" << script;
    EXPECT_EQ(slurp(dir_ / shot), slurp(dir_ / "replay" / shot)) << shot << " differs in the replay";
  }
  // And the live units page is the headless one, byte for byte.
  ASSERT_TRUE(write_png((dir_ / "units.png").string(), units, err_)) << err_;
  EXPECT_EQ(slurp(dir_ / "ev40sim-0001.png"), slurp(dir_ / "units.png"));
  EXPECT_EQ(slurp(dir_ / "ev40sim-0001.png"), slurp(dir_ / "ev40sim-0003.png"));
}

TEST_F(TerminalTest, StatusLineAndUartFitTheTerminalsWidth) {
  // The banner's last line, as the UART sends it: 37 characters.
  const std::string title = "Ciclocomputador para la placa S3CEV40";
  for (int cols : {200, 80}) {
    SCOPED_TRACE(std::to_string(cols) + " columns");
    start("--record session.txt", cols, 44);  // UART0 to the view
    std::string screen = wait_until(2.0);
    send("s");  // a message on the status line
    screen = wait_for(0.3);
    for (auto& l : lines_of(screen)) EXPECT_LE(decode(l).size(), static_cast<size_t>(cols)) << l;
    auto lines = lines_of(screen);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("saved ev40sim-"), std::string::npos) << "message cut from the status line:\n" << screen;
    if (cols == 200) {
      // Beside the LCD, the UART's line whole, not its first 17 characters.
      EXPECT_NE(screen.find(title), std::string::npos) << screen;
    } else {
      // Narrower: the latest characters of the line that fit.
      EXPECT_NE(screen.find("S3CEV40"), std::string::npos) << screen;
    }
    send("q");
    for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(alive()) << "q did not end the run";
    fs::remove(dir_ / "ev40sim-0001.png");
  }
}

}  // namespace
}  // namespace ev40
