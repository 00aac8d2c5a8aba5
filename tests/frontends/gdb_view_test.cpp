// The board shown while it is debugged: the GDB stub's continues run in the
// interactive session's own turns (paced, drawn, taking input), the status
// line says "halted" while the debugger holds the board, and inputs made
// meanwhile are logged for reverse execution. Then the same with the real
// terminal view under tmux and Debian's gdb-multiarch, and --gdb-no-wait
// with a debugger attaching once the board has passed 5 s.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/loader.h"
#include "frontends/gdb_process.h"
#include "frontends/gdb_stub.h"
#include "frontends/interactive.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

namespace fs = std::filesystem;
using test::free_port;
using test::have_gdb;
using test::run_gdb;
using test::slurp;

// Every look at this clock finds it 1 ms later: a maximum-speed session
// runs a few slices a turn, the same ones on every run.
class StepClock final : public WallClock {
 public:
  time_point now() override { return t_ += std::chrono::milliseconds(1); }
  void sleep_until(time_point t) override {
    if (t > t_) t_ = t;
  }

 private:
  time_point t_{};
};

std::string hex_of(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class DebuggedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(load_and_boot(board_, test::firmware_elf_path(), BootMode::Rom, err)) << err;
    opts_.pacing = Pacing::Max;
    opts_.clock = &clock_;
    opts_.gdb = &stub_;
    opts_.uart_on_stdout = false;
    session_ = std::make_unique<Session>(board_, opts_);
    ASSERT_TRUE(session_->start(err)) << err;
    // The stub's continues in the session's turns, as serve_debugger()
    // sets them up for the window and the terminal view.
    stub_.set_runner([this](Picos end, const GdbStub::RunHooks& hooks) {
      return session_->run_for_debugger(end, hooks, [this] { turn(); });
    });
    stub_.set_time_limit(seconds(10));  // a run that misses its stop ends here
  }
  // One turn of a front end: what it shows, the user's input, the run.
  void turn() {
    statuses_.push_back(session_->status());
    if (on_turn_) on_turn_();
    session_->advance(std::chrono::milliseconds(15));
  }
  uint32_t addr(const char* name) {
    auto s = test::firmware_elf().symbol(name);
    EXPECT_TRUE(s) << name;
    return s ? s->addr & ~1u : 0;
  }
  std::string monitor(const std::string& cmd) { return unhex(stub_.handle_packet("qRcmd," + hex_of(cmd))); }

  Board board_;
  StepClock clock_;
  GdbStub stub_{board_, 0};
  InteractiveOptions opts_;
  std::unique_ptr<Session> session_;
  std::vector<std::string> statuses_;
  std::function<void()> on_turn_;
};

// A continue runs in the session's turns; a key tapped there reaches the
// firmware (its keypad interrupt handler is the breakpoint), and the status
// line reads "halted" only once the debugger holds the board. The key was
// logged: back to the start of the history and forward again, the replay
// presses it at the same instant and the breakpoint is hit at the same
// instruction (without it the run would go on to the time limit).
TEST_F(DebuggedSession, ContinuesInTheSessionsTurnsAndLogsItsInputs) {
  const uint32_t keypad = addr("isr_keypad");
  char z[40];
  std::snprintf(z, sizeof z, "Z0,%x,4", keypad);
  ASSERT_EQ(stub_.handle_packet(z), "OK");
  bool pressed = false;
  on_turn_ = [&] {
    if (!pressed && session_->now() >= seconds(2)) {
      session_->tap_key(5, seconds(0.2));
      pressed = true;
    }
  };
  EXPECT_EQ(stub_.handle_packet("c"), "T05");
  ASSERT_TRUE(pressed) << "stopped in the keypad handler before the key was pressed";
  EXPECT_EQ(board_.cpu().pc(), keypad);
  const uint64_t at_key = board_.cpu().instructions();
  const Picos when = board_.scheduler().now();
  EXPECT_GT(when, seconds(2));
  EXPECT_LT(when, seconds(2.1)) << "the press is handled within its debounce";
  EXPECT_EQ(session_->debugger(), Session::Debugger::Halted);
  EXPECT_TRUE(contains(session_->status(), "halted by the debugger")) << session_->status();
  ASSERT_GT(statuses_.size(), 10u) << "the run went in turns of the front end";
  for (const std::string& s : statuses_) {
    ASSERT_FALSE(contains(s, "halted")) << s;
    ASSERT_TRUE(contains(s, "running at max speed  [debugger]")) << s;
  }
  EXPECT_TRUE(contains(monitor("history"), " 1 inputs")) << monitor("history");

  EXPECT_EQ(stub_.handle_packet("bc"), "T05replaylog:begin;");
  EXPECT_LT(board_.cpu().instructions(), at_key);
  const size_t turns = statuses_.size();
  EXPECT_EQ(stub_.handle_packet("c"), "T05");
  EXPECT_EQ(board_.cpu().pc(), keypad);
  EXPECT_EQ(board_.cpu().instructions(), at_key) << "the replayed key reached the firmware at the same instant";
  EXPECT_EQ(board_.scheduler().now(), when);
  // Replayed from the history up to the stop; at most the one turn that
  // finds the board at its breakpoint runs live.
  EXPECT_LE(statuses_.size(), turns + 1);
}

// While the debugger holds the board, the session's own reset, power cycle
// and restore state are refused (the debugger's view and history would no
// longer follow); save state is a read and works. A pause while the
// debugger runs the board does not keep its Ctrl-C from halting it.
TEST_F(DebuggedSession, OwnControlsStayConsistentWithTheDebugger) {
  bool interrupt = false;
  stub_.set_interrupt_check([&] { return interrupt; });
  int turns = 0;
  on_turn_ = [&] {
    if (++turns == 20) session_->set_paused(true);
    if (turns == 40) interrupt = true;  // the debugger's Ctrl-C, while paused
  };
  EXPECT_EQ(stub_.handle_packet("c"), "T02");
  EXPECT_EQ(turns, 40);
  session_->set_paused(false);
  const Picos t = board_.scheduler().now();
  ASSERT_GT(t, 0u);
  session_->save_state();
  EXPECT_TRUE(contains(session_->message(), "state saved")) << session_->message();
  session_->reset();
  EXPECT_TRUE(contains(session_->message(), "the debugger holds the board")) << session_->message();
  session_->power_cycle();
  EXPECT_TRUE(contains(session_->message(), "the debugger holds the board")) << session_->message();
  session_->restore_state();
  EXPECT_TRUE(contains(session_->message(), "while a debugger is attached")) << session_->message();
  EXPECT_EQ(board_.scheduler().now(), t) << "nothing ran";
  EXPECT_NE(board_.cpu().pc(), 0u) << "not reset";
  // A key pressed while halted is held until the run goes on (and logged).
  session_->tap_key(3, seconds(0.2));
  EXPECT_TRUE(session_->key_down(3));
  session_->advance(std::chrono::milliseconds(15));
  EXPECT_EQ(board_.scheduler().now(), t) << "the debugger holds the board";
}

// --- ev40sim as a process ---

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// gdb's `shell` command that waits (bounded) for a file.
std::string gdb_wait_for(const fs::path& file) {
  return "-ex " + quote("shell for i in $(seq 1200); do [ -e " + file.string() + " ] && break; sleep 0.05; done");
}

// Polls (bounded by `seconds` of wall time) until `done` is true.
template <class F>
bool eventually(F done, int seconds = 60) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The terminal view (tmux, no display) with --gdb: the view shows the board
// halted at reset and waiting, then halted at the debugger's breakpoint;
// after `continue` the board runs on screen, a key typed into the view
// reaches the firmware (the debugger's next breakpoint is its keypad
// handler) and is logged; `kill` ends the run with status 0.
TEST(TerminalUnderDebugger, ShowsTheBoardHaltedAndRunningAndTakesKeys) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const fs::path dir = fs::temp_directory_path() / ("ev40-gdbview-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string sock = "ev40-gdbview-" + std::to_string(::getpid());
  auto tmux = [&](const std::string& args) { return "tmux -L " + sock + " " + args; };
  const std::string port = std::to_string(free_port());
  const std::string cmd = "cd " + quote(dir.string()) + " && env -u DISPLAY -u WAYLAND_DISPLAY " + quote(EV40SIM_PATH) +
                          " --gdb " + port + " --until 60 --uart uart.txt " + quote(test::firmware_elf_path()) +
                          " 2>stderr.txt; echo $? >rc.txt";
  shell(tmux("-f /dev/null new-session -d -x 120 -y 50 -s ev40 " + quote("TERM=xterm-256color; " + cmd)));
  auto screen = [&] { return shell(tmux("capture-pane -p -t ev40")); };
  auto status_line = [&] {
    std::string s = screen();
    return s.substr(0, s.find('\n'));
  };
  auto shown_time = [](const std::string& line) {  // " ev40sim  12.3 s  x1.00  ..."
    size_t at = line.find("ev40sim ");
    if (at == std::string::npos) return -1.0;
    char* end = nullptr;
    double t = std::strtod(line.c_str() + at + 8, &end);
    return end && std::string_view(end).starts_with(" s") ? t : -1.0;
  };

  std::string waiting;
  EXPECT_TRUE(eventually([&] { return contains(waiting = status_line(), "waiting for a debugger"); }))
      << waiting << slurp((dir / "stderr.txt").string());
  EXPECT_TRUE(contains(waiting, "0.0 s  x0.00  halted")) << waiting;

  // gdb in batch mode, in step with the test through files.
  std::string gdb_out;
  std::thread gdb([&] {
    gdb_out =
        run_gdb("-ex " + quote("target remote 127.0.0.1:" + port) + " -ex 'break main' -ex continue -ex 'shell touch " +
                    (dir / "at-main").string() + "' " + gdb_wait_for(dir / "go") +
                    " -ex delete -ex 'break isr_keypad' -ex continue -ex 'info symbol $pc' "
                    "-ex 'monitor history' -ex 'shell touch " +
                    (dir / "at-key").string() + "' " + gdb_wait_for(dir / "go2") + " -ex kill " +
                    quote(test::firmware_elf_path()),
                180);
  });
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "at-main"); }));
  std::string at_main;
  EXPECT_TRUE(eventually([&] { return contains(at_main = status_line(), "halted by the debugger"); })) << at_main;
  const double t_main = shown_time(at_main);
  EXPECT_GE(t_main, 0.0) << at_main;
  shell("touch " + quote((dir / "go").string()));

  // Running: the normal status, the time going on, the LCD drawn.
  std::string running;
  EXPECT_TRUE(eventually([&] {
    running = status_line();
    return contains(running, "  running  [debugger]") && shown_time(running) >= t_main + 1.5;
  })) << running;
  EXPECT_FALSE(contains(running, "halted")) << running;
  std::string picture = screen();
  size_t braille = 0;  // characters U+2801-U+28FF: UTF-8 E2 A0-A3 xx, not the blank E2 A0 80
  for (size_t i = 0; i + 2 < picture.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(picture[i + k]); };
    if (b(0) == 0xE2 && (b(1) & 0xFC) == 0xA0 && !(b(1) == 0xA0 && b(2) == 0x80)) ++braille;
  }
  EXPECT_GT(braille, 50u) << "the LCD is drawn while the debugger runs the board:\n" << picture;
  shell(tmux("send-keys -t ev40 5"));

  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "at-key"); }));
  std::string at_key;
  EXPECT_TRUE(eventually([&] { return contains(at_key = status_line(), "halted by the debugger"); })) << at_key;
  EXPECT_GE(shown_time(at_key), shown_time(running)) << at_key;
  shell("touch " + quote((dir / "go2").string()));
  gdb.join();
  EXPECT_TRUE(contains(gdb_out, "isr_keypad in section")) << gdb_out;
  EXPECT_TRUE(contains(gdb_out, " 1 inputs")) << "the key was logged for reverse execution:\n" << gdb_out;
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "rc.txt") && !slurp((dir / "rc.txt").string()).empty(); }));
  EXPECT_EQ(slurp((dir / "rc.txt").string()), "0\n") << slurp((dir / "stderr.txt").string());
  shell(tmux("kill-server") + " 2>/dev/null");
  fs::remove_all(dir);
}

// --gdb-no-wait: the board runs with no debugger; one attaching once the
// board has passed 5 s (a script's screenshot at 5 s marks it) finds the
// clock there. gdb is started first and only connects when the mark is
// there, so what separates the mark from the halt is the connection, not
// gdb's start-up; in real time the board runs 1 s in 1 s of wall time at
// most, and connecting takes well under that.
TEST(GdbNoWait, ADebuggerAttachingAtFiveSecondsSeesTheClockNearFiveSeconds) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  const fs::path dir = fs::temp_directory_path() / ("ev40-nowait-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path mark = dir / "five.png";
  {
    std::ofstream script(dir / "mark.txt");
    script << "at 5 screenshot " << mark.string() << "\n";
  }
  const std::string port = std::to_string(free_port());
  test::SimProcess sim(
      {"--headless", "--gdb", port, "--gdb-no-wait", "--speed", "realtime", "--until", "60", "--script",
       (dir / "mark.txt").string(), "--uart", (dir / "uart.txt").string(), test::firmware_elf_path()},
      (dir / "stderr.txt").string());
  ASSERT_TRUE(sim.wait_listening()) << sim.stderr_text();
  std::string out = run_gdb(gdb_wait_for(mark) + " -ex " + quote("target remote 127.0.0.1:" + port) +
                            " -ex 'monitor time' -ex kill " + quote(test::firmware_elf_path()));
  EXPECT_TRUE(fs::exists(mark)) << "the board did not reach 5 s: " << sim.stderr_text();
  EXPECT_TRUE(contains(slurp((dir / "uart.txt").string()), "S3CEV40")) << "it ran before any debugger";
  size_t at = out.find("emulated time ");
  ASSERT_NE(at, std::string::npos) << out;
  double t = std::strtod(out.c_str() + at + 14, nullptr);
  EXPECT_GE(t, 5.0) << out;
  EXPECT_LT(t, 6.0) << out;
  EXPECT_EQ(sim.wait(), 0) << sim.stderr_text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ev40
