// The interactive front ends' parts without a display: the session's timed
// inputs and their recording, the terminal's key parsing and braille
// picture, and the progress line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "board/board.h"
#include "frontends/interactive.h"
#include "frontends/progress.h"
#include "frontends/recorder.h"
#include "frontends/script.h"
#include "frontends/terminal_view.h"
#include "harness/temp_files.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::temp_dir;

// Feeds the recorder actions out of time order, then reads its text back through parse_script and
// compares the parsed actions, so the recorder's format and the parser must stay in step.
TEST(Recorder, WritesActionsInTimeOrderAsAScriptThatParsesBack) {
  fs::path dir = temp_dir("ev40-rec");
  Recorder rec;
  std::string err;
  ASSERT_TRUE(rec.open((dir / "s.txt").string(), err)) << err;
  // A long press is recorded at its release, after actions that began later.
  rec.screenshot(seconds(2.5), "a.png");
  // Held from 1.25 s to 5.25 s, so it is reported after the 2.5 s screenshot yet must come out
  // ahead of it, as the first entry of `want`.
  rec.key(seconds(1.25), 4, seconds(4.0));
  rec.button(seconds(3.001), Button::Right, seconds(0.2));
  rec.power_cycle(seconds(9));
  rec.reset(seconds(9));  // same time: kept in the order they happened
  rec.stop(seconds(12.5));
  std::string text = slurp(dir / "s.txt");
  // Checked with `rec` still alive: once stop() returns, the file on disk must already hold the
  // whole text.
  EXPECT_EQ(text, rec.text());
  auto script = parse_script(text, "s.txt", err);
  ASSERT_TRUE(script) << err << "\n" << text;
  using K = ScriptAction::Kind;
  ASSERT_EQ(script->actions.size(), 6u);
  // Kind, start, hold, code. The zeros of the kinds without a hold are fillers that the loop below
  // does not compare; Button::Right parses back as code 1.
  const std::vector<std::tuple<K, Picos, Picos, unsigned>> want = {{K::Key, seconds(1.25), seconds(4.0), 4},
                                                                   {K::Screenshot, seconds(2.5), 0, 0},
                                                                   {K::Button, seconds(3.001), seconds(0.2), 1},
                                                                   {K::PowerCycle, seconds(9), 0, 0},
                                                                   {K::Reset, seconds(9), 0, 0},
                                                                   {K::Stop, seconds(12.5), 0, 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    const ScriptAction& a = script->actions[i];
    EXPECT_EQ(a.kind, std::get<0>(want[i])) << i;
    EXPECT_EQ(a.at, std::get<1>(want[i])) << i;
    if (a.kind == K::Key || a.kind == K::Button) {
      EXPECT_EQ(a.hold, std::get<2>(want[i])) << i;
      EXPECT_EQ(a.code, std::get<3>(want[i])) << i;
    }
  }
  EXPECT_EQ(script->actions[1].file, "a.png");
  // No temporary file may stay beside the finished script.
  EXPECT_FALSE(fs::exists(dir / "s.txt.tmp"));
  fs::remove_all(dir);
}

TEST(Recorder, RefusesAPathItCannotWrite) {
  Recorder rec;
  std::string err;
  // The parent directory does not exist, so open() has to fail, name the path in the error and
  // leave the recorder inactive.
  EXPECT_FALSE(rec.open("/nonexistent-dir/x/s.txt", err));
  EXPECT_NE(err.find("/nonexistent-dir/x/s.txt"), std::string::npos) << err;
  EXPECT_FALSE(rec.active());
}

// A started session on a powered board, recording into a directory of its own. The tests drive
// time through run_to and read the script back after finish(). session_ is declared after board_,
// so it is destroyed first.
class SessionTest : public ::testing::Test {
 protected:
  // The options are filled in before the session is built from them. A failed start() is a fatal
  // failure here, so gtest skips the test body.
  void SetUp() override {
    dir_ = temp_dir("ev40-session");
    opts_.pacing = Pacing::Max;
    opts_.record_path = (dir_ / "s.txt").string();
    opts_.shot_prefix = (dir_ / "shot-").string();
    board_.power_on();  // no image: the core runs the empty ROM, which is all we need
    session_ = std::make_unique<Session>(board_, opts_);
    std::string err;
    ASSERT_TRUE(session_->start(err)) << err;
  }
  void TearDown() override {
    // The session goes before its directory, which holds the script it records to.
    session_.reset();
    fs::remove_all(dir_);
  }
  // Loops because one advance() may end before the target; `t` is also passed as the limit, so the
  // clock stops on it and does not overshoot. Does nothing if `t` has already passed, and would
  // loop forever on a paused session, whose time stands still.
  void run_to(double t) {
    while (session_->now() < seconds(t)) session_->advance(std::chrono::seconds(1), seconds(t));
  }
  Board board_;
  InteractiveOptions opts_;
  std::unique_ptr<Session> session_;
  fs::path dir_;
};

TEST_F(SessionTest, TimedAndHeldInputsAreReleasedAndRecordedOnWholeMilliseconds) {
  run_to(0.5);
  session_->tap_key(4, seconds(0.2));
  // The second tap must not lengthen the first: the key still goes up at 0.5 + 0.2 = 0.7 s, and
  // the script shows a single press of 0.2 s.
  session_->tap_key(4, seconds(3));  // already down: ignored
  EXPECT_TRUE(session_->key_down(4));
  run_to(0.6);
  EXPECT_TRUE(session_->key_down(4));
  run_to(0.7);
  EXPECT_FALSE(session_->key_down(4)) << "released at 0.7 s, not at the next slice";
  session_->set_button(Button::Left, true);
  run_to(1.0);
  session_->set_button(Button::Left, false);
  EXPECT_FALSE(session_->button_down(Button::Left));
  // Pressed and released between two slices: the board sees a press of
  // 50 ms, longer than the firmware's 30 ms debounce.
  session_->set_key(0xA, true);
  // No time passes between the two calls, so the release is put off to 1.0 + 0.05 = 1.05 s and
  // key_down() stays true until then.
  session_->set_key(0xA, false);
  EXPECT_TRUE(session_->key_down(0xA));
  run_to(1.049);
  EXPECT_TRUE(session_->key_down(0xA)) << "released before 50 ms";
  run_to(1.05);
  EXPECT_FALSE(session_->key_down(0xA));
  run_to(1.1);
  std::string shot = session_->screenshot();
  EXPECT_TRUE(fs::exists(shot)) << session_->message();
  // Never released by the test: finish() at 2.0 s has to close the press itself, recording 2.0 -
  // 1.1 = 0.9 s.
  session_->set_key(1, true);  // still down at the end
  run_to(2.0);
  session_->finish();
  std::string text = slurp(dir_ / "s.txt");
  EXPECT_NE(text.find("at 0.500000 key 4 for 0.200000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("at 0.700000 button left for 0.300000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("at 1.000000 key A for 0.050000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("at 1.100000 screenshot " + shot + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("at 1.100000 key 1 for 0.900000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("at 2.000000 stop\n"), std::string::npos) << text;
}

TEST_F(SessionTest, ShortPressesLastFiftyMillisecondsAndPausedOnesWaitForTheResume) {
  // Button and key taps of these lengths (emulated ms between press and
  // release) give the board presses of these lengths.
  struct Case {
    // held_ms is when the release is asked for, board_ms when it takes effect: the larger of
    // held_ms and 50.
    int held_ms, board_ms;
  } cases[] = {{0, 50}, {10, 50}, {49, 50}, {50, 50}, {80, 80}};
  for (const Case& c : cases) {
    // Leaves 100 ms between cases, so that the presses stay separate entries in the script.
    run_to(to_seconds(session_->now()) + 0.1);
    Picos t0 = session_->now();
    session_->set_button(Button::Right, true);
    run_to(to_seconds(t0) + c.held_ms / 1000.0);
    session_->set_button(Button::Right, false);
    // Stretched presses are also checked 1 ms before their end. For 49 ms that is the current
    // time, so run_to returns at once; at 50 and 80 ms the release takes effect immediately and
    // there is no such wait to check.
    if (c.board_ms > c.held_ms) {
      run_to(to_seconds(t0) + (c.board_ms - 1) / 1000.0);
      EXPECT_TRUE(session_->button_down(Button::Right)) << c.held_ms << " ms: released early";
    }
    run_to(to_seconds(t0) + c.board_ms / 1000.0);
    EXPECT_FALSE(session_->button_down(Button::Right)) << c.held_ms << " ms: not released at " << c.board_ms;
  }
  // Pressed and released while paused: nothing happens until the resume,
  // then the board sees a 50 ms press starting at the paused time.
  run_to(to_seconds(session_->now()) + 0.1);
  Picos paused_at = session_->now();
  session_->set_paused(true);
  session_->set_key(5, true);
  // Real time goes by between press and release, but emulated time does not, so the press counts
  // as 0 ms long and gets the 50 ms minimum.
  session_->advance(std::chrono::milliseconds(20));
  session_->set_key(5, false);
  session_->advance(std::chrono::milliseconds(20));
  EXPECT_EQ(session_->now(), paused_at);
  EXPECT_TRUE(session_->key_down(5));
  session_->set_paused(false);
  run_to(to_seconds(paused_at) + 0.049);
  EXPECT_TRUE(session_->key_down(5));
  run_to(to_seconds(paused_at) + 0.05);
  EXPECT_FALSE(session_->key_down(5));
  session_->finish();
  std::string text = slurp(dir_ / "s.txt");
  char line[64];
  // The script gives times in seconds with six decimals, so the expected line is built with the
  // same precision.
  std::snprintf(line, sizeof line, "at %.6f key 5 for 0.050000\n", to_seconds(paused_at));
  EXPECT_NE(text.find(line), std::string::npos) << text;
  size_t fifty = 0;
  // Counts the matches: four of the five cases end up at 50 ms, and the 80 ms one keeps its
  // length.
  for (size_t at = text.find("button right for 0.050000\n"); at != std::string::npos;
       at = text.find("button right for 0.050000\n", at + 1))
    ++fifty;
  EXPECT_EQ(fifty, 4u) << "0, 10, 49 and 50 ms recorded as 50 ms\n" << text;
  EXPECT_NE(text.find("button right for 0.080000"), std::string::npos) << text;
}

TEST_F(SessionTest, StatusMessagesFadeAfterAFewSeconds) {
  session_->reset();
  // Taken after reset() has set its message, so `given` plus kMessageShown and 1 ms is surely past
  // the end. message_at() takes the time as an argument, which spares the test a real wait.
  auto given = Session::Clock::now();
  EXPECT_EQ(session_->message_at(given), "reset");
  EXPECT_EQ(session_->message_at(given + std::chrono::seconds(3)), "reset");
  EXPECT_EQ(session_->message_at(given + Session::kMessageShown + std::chrono::milliseconds(1)), "");
  // A new message shows for its own few seconds.
  session_->set_message("saved x.png");
  EXPECT_EQ(session_->message_at(Session::Clock::now() + std::chrono::seconds(3)), "saved x.png");
}

TEST_F(SessionTest, PauseStopsTimeAndUntilEndsTheRun) {
  run_to(0.2);
  session_->set_paused(true);
  session_->advance(std::chrono::milliseconds(50));
  EXPECT_EQ(session_->now(), seconds(0.2));
  EXPECT_NE(session_->status().find("paused"), std::string::npos);
  session_->set_paused(false);
  // `until` is a point in emulated time, not a duration: the run ends at 0.5 s, though advance()
  // is offered a whole second.
  opts_.until = seconds(0.5);
  Session limited(board_, opts_);
  while (!limited.over()) limited.advance(std::chrono::seconds(1));
  EXPECT_EQ(limited.now(), seconds(0.5));
}

TEST_F(SessionTest, TerminalKeysMapToTapsAndHolds) {
  TerminalView view(*session_, -1, -1);
  struct Case {
    std::string typed;
    int key;     // keypad code, or -1
    int button;  // 0 left, 1 right, or -1
    double hold;
  };
  // Plain keys tap for 0.2 s; shifted ones (E, $ on the 4 key, >) hold for 4 s, as does a key
  // after `h`. In the last `h` case the unmapped x does not use up the prefix, which still applies
  // to the arrow. Arrows come in the forms ESC [ and ESC O, with 1;2 marking Shift.
  const std::vector<Case> cases = {
      {"7", 7, -1, 0.2},  {"c", 0xC, -1, 0.2},    {"E", 0xE, -1, 4.0},       {"$", 4, -1, 4.0},
      {"h0", 0, -1, 4.0}, {"\x1b[D", -1, 0, 0.2}, {"\x1b[1;2C", -1, 1, 4.0}, {"hx\x1bOC", -1, 1, 4.0},
      {">", -1, 1, 4.0},  {",", -1, 0, 0.2},
  };
  for (const Case& c : cases) {
    run_to(to_seconds(session_->now()) + 0.001);
    Picos t0 = session_->now();
    // Escape sequences may arrive split over reads.
    view.input(c.typed.substr(0, c.typed.size() / 2));
    // ESC [ D is split into ESC and [ D, so the parser must keep a lone ESC pending. For one
    // character 1 / 2 = 0, and the first call gets an empty string.
    view.input(c.typed.substr(c.typed.size() / 2));
    bool down = c.key >= 0 ? session_->key_down(static_cast<unsigned>(c.key))
                           : session_->button_down(c.button ? Button::Right : Button::Left);
    ASSERT_TRUE(down) << "typed " << c.typed;
    // Brackets the release: still down 1 ms before the hold ends, up at its end.
    run_to(to_seconds(t0 + seconds(c.hold)) - 0.001);
    down = c.key >= 0 ? session_->key_down(static_cast<unsigned>(c.key))
                      : session_->button_down(c.button ? Button::Right : Button::Left);
    EXPECT_TRUE(down) << "typed " << c.typed << ": released early";
    run_to(to_seconds(t0 + seconds(c.hold)));
    down = c.key >= 0 ? session_->key_down(static_cast<unsigned>(c.key))
                      : session_->button_down(c.button ? Button::Right : Button::Left);
    EXPECT_FALSE(down) << "typed " << c.typed << ": not released after " << c.hold << " s";
  }
  view.input("q");
  EXPECT_TRUE(session_->over());
}

TEST(Braille, DotsFollowThePixelsOfTheirBlock) {
  using Frame = std::array<uint8_t, 320 * 240>;
  // First text row of the picture. A braille character takes three bytes in UTF-8, hence substr(0,
  // 3) below; a cell without dots is a plain one-byte space.
  auto first = [](const Frame& f, const LcdView& v) {
    std::string row = render_braille(f, v, 0)[0];
    return row;
  };
  Frame f{};
  LcdView v;
  // A cell is 2 dots wide and 4 high: 320 / 2 = 160 columns, 240 / 4 = 60 rows.
  EXPECT_EQ(v.columns(), 160);
  EXPECT_EQ(v.rows(), 60);
  EXPECT_EQ(first(f, v).substr(0, 1), " ");
  f[0] = 15;  // dot 1
  EXPECT_EQ(first(f, v).substr(0, 3), "\u2801");
  // Frames are indexed y * 320 + x, so this is x 1, y 3. Dot 8 is bit 0x80, and with dot 1 (0x01)
  // gives U+2800 + 0x81. The threshold lies between the shades 2 and 5 used here.
  f[3 * 320 + 1] = 5;  // dot 8 (bottom right), light grey still counts
  EXPECT_EQ(first(f, v).substr(0, 3), "\u2881");
  f[1 * 320 + 0] = 2;  // too light to be a dot
  EXPECT_EQ(first(f, v).substr(0, 3), "\u2881");
  // Two pixels a dot: the 4 x 8 block of the first cell.
  Frame g{};
  // At two pixels a dot, x 3 / 2 = 1 and y 7 / 2 = 3, which is dot 8 again. One dark pixel of the
  // four is enough to set it.
  g[7 * 320 + 3] = 15;
  LcdView half;
  half.dot = 2;
  EXPECT_EQ(half.columns(), 80);
  EXPECT_EQ(half.rows(), 30);
  EXPECT_EQ(first(g, half).substr(0, 3), "\u2880");
  // A cropped view starts at its own corner.
  LcdView crop{10, 4, 30, 20, 1};
  Frame h{};
  // Pixel x 10, y 4 is the view's origin, so it becomes dot 1 of the first cell; the 30 x 20 view
  // makes 30 / 2 = 15 columns and 20 / 4 = 5 rows.
  h[4 * 320 + 10] = 15;
  EXPECT_EQ(first(h, crop).substr(0, 3), "\u2801");
  EXPECT_EQ(crop.columns(), 15);
  EXPECT_EQ(crop.rows(), 5);
}

TEST(Progress, QuietAtFirstThenOneLineRewrittenInPlaceAndCleared) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end stays open in this process, so a blocking read would hang on the empty pipe;
  // non-blocking, it returns -1 and drain() ends.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  {
    Progress quiet(seconds(10), fds[1], true, std::chrono::seconds(30));
    quiet.update(seconds(5));
    EXPECT_EQ(drain(), "") << "shown before the quiet time";
    // With no quiet time set, the `false` alone has to keep this one silent.
    Progress off(seconds(10), fds[1], false, std::chrono::seconds(0));
    off.update(seconds(5));
    EXPECT_EQ(drain(), "");
  }
  Progress p(seconds(10), fds[1], true, std::chrono::seconds(0));
  p.update(seconds(5));
  std::string line = drain();
  EXPECT_EQ(line.substr(0, 1), "\r");
  EXPECT_NE(line.find("5.0 s of 10.0 s"), std::string::npos) << line;
  EXPECT_NE(line.find("50%"), std::string::npos) << line;
  p.update(seconds(6));
  EXPECT_EQ(drain(), "") << "refreshed more than four times a second";
  // Just over the 250 ms minimum between two refreshes; the same update then gets through.
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  p.update(seconds(6));
  EXPECT_NE(drain().find("6.0 s of 10.0 s"), std::string::npos);
  p.finish();
  std::string cleared = drain();
  // Clearing returns to the line start, overwrites the text with spaces and returns again, so
  // later output begins in column 0.
  EXPECT_EQ(cleared.front(), '\r');
  EXPECT_EQ(cleared.back(), '\r');
  EXPECT_EQ(cleared.find_first_not_of(" \r"), std::string::npos);
  close(fds[0]);
  close(fds[1]);
  // A total of 0 leaves nothing to take a percentage of; the text must still give the emulated
  // time.
  EXPECT_NE(Progress::format(seconds(3), 0, 1.0).find("3.0 s emulated"), std::string::npos);
}

}  // namespace
}  // namespace ev40
