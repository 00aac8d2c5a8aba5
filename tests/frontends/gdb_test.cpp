// Debian's gdb-multiarch against the GDB stub, on the real firmware: a
// breakpoint in the tick handler, variables read and written, a single
// step, CPSR, a watchpoint on the pulse counter, detach, and the firmware
// running on unharmed afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "board/loader.h"
#include "frontends/gdb_process.h"
#include "frontends/gdb_stub.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

using test::free_port;
using test::have_gdb;
using test::run_gdb;
using test::slurp;

class GdbTest : public test::FirmwareTest {
 protected:
  // A short press of a keypad key, then time for the firmware to act on it.
  void press(unsigned key) {
    board().set_key(key, true);
    run_for(seconds(0.2));
    board().set_key(key, false);
    run_for(seconds(0.5));
  }
  uint32_t var(const std::string& name) {
    auto s = elf().symbol(name);
    if (!s) return 0;
    return s->size == 1 ? read8(s->addr) : s->size == 2 ? read16(s->addr) : read32(s->addr);
  }
};

// "@key=value" and "@word a b" lines of gdb's output.
std::map<std::string, std::string> marks(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '@') continue;
    size_t eq = line.find_first_of("= ");
    if (eq == std::string::npos) {
      m[line.substr(1)] = "";
    } else {
      m[line.substr(1, eq - 1)] = line.substr(eq + 1);
    }
  }
  return m;
}

uint32_t num(const std::string& s) {
  return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

TEST_F(GdbTest, GdbMultiarchDebugsTheFirmware) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), test::firmware_elf_path(), BootMode::Rom, err)) << err;
  // Without a settings record the firmware starts in setup; four presses of
  // MODE1 (key 5) step through its pages into normal mode, where pulses count.
  run_for(seconds(1.0));
  for (int i = 0; i < 4; ++i) press(5);
  ASSERT_EQ(var("state"), 1u) << "not in normal mode";
  uint32_t ticks_before = var("tick_count");

  GdbStub stub(board(), 0);
  ASSERT_TRUE(stub.listen(err)) << err;
  stub.set_accept_timeout_ms(60'000);
  stub.set_time_limit(now() + seconds(60));  // a lost debugger cannot run the board for ever
  auto [end, out] =
      test::run_gdb_on_stub(stub, EV40_TEST_DATA "/frontends/data/gdb_session.gdb", test::firmware_elf_path());
  if (std::getenv("EV40_SHOW_GDB")) std::fprintf(stderr, "%s", out.c_str());
  SCOPED_TRACE("gdb output:\n" + out);
  EXPECT_EQ(end, GdbStub::End::Detached);

  auto m = marks(out);
  EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos);
  // The breakpoint is in tick (after its prologue), and tick_count is one
  // of the half-second counts of a 30 s save period.
  ASSERT_TRUE(m.count("pc")) << "breakpoint never reported";
  {
    std::istringstream pcs(m["pc"]);
    std::string pc, tick;
    pcs >> pc >> tick;
    auto t = elf().symbol("tick");
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(num(pc), t->addr);
    EXPECT_LT(num(pc), t->addr + t->size);
  }
  ASSERT_TRUE(m.count("tick_count"));
  EXPECT_LT(num(m["tick_count"]), 60u);
  EXPECT_GE(num(m["tick_count"]), ticks_before);
  EXPECT_EQ(m["written"], "42");  // written through M/X and read back
  // One instruction moved the PC; the handler runs in IRQ mode with IRQs off.
  ASSERT_TRUE(m.count("step"));
  {
    std::istringstream st(m["step"]);
    std::string a, b;
    st >> a >> b;
    EXPECT_NE(num(a), num(b));
  }
  ASSERT_TRUE(m.count("cpsr"));
  EXPECT_EQ(num(m["cpsr"]) & 0x1F, 0x12u) << "not in IRQ mode";
  EXPECT_NE(num(m["cpsr"]) & 0x80, 0u);
  EXPECT_NE(out.find("Hardware watchpoint 2: wheelTick_count"), std::string::npos);
  EXPECT_NE(out.find("New value = "), std::string::npos);
  EXPECT_TRUE(m.count("watch_pc"));
  EXPECT_TRUE(m.count("detached"));

  // Nothing of the debugger is left behind: the firmware runs on.
  EXPECT_FALSE(board().cpu().has_breakpoint(sym("tick")));
  uint32_t t0 = var("tick_count");
  bool led0 = board().led(0);
  int toggles = 0;
  for (int i = 0; i < 40; ++i) {
    run_for(seconds(0.05));
    if (board().led(0) != led0) {
      ++toggles;
      led0 = !led0;
    }
  }
  EXPECT_NE(var("tick_count"), t0);
  EXPECT_GT(toggles, 0);
  EXPECT_EQ(uart_output().find("ERROR FATAL"), std::string::npos) << uart_output();
  EXPECT_NE(board().segments(), 0x75);
}

// ev40sim --gdb: the board waits at reset, time standing still, until the
// debugger continues; after the debugger detaches the run goes on to
// --until and ends normally.
TEST(GdbCommandLine, HaltedAtResetUntilTheDebuggerContinues) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  const std::string elf = test::firmware_elf_path();
  const std::string base = ::testing::TempDir() + "gdbcli." + std::to_string(::getpid());
  const std::string err_path = base + ".err", uart_path = base + ".uart";
  const std::string port = std::to_string(free_port());
  test::SimProcess sim({"--headless", "--until", "3", "--gdb", port, "--uart", uart_path, elf}, err_path, 120);
  ASSERT_TRUE(sim.started());
  sim.wait_listening(30);
  std::string out = run_gdb("-ex 'target remote 127.0.0.1:" + port +
                            "' -ex 'printf \"@pc=%x\\n\", $pc' -ex 'monitor time' -ex 'break main' -ex continue "
                            "-ex 'printf \"@main\\n\"' -ex 'monitor time' -ex detach " +
                            elf);
  int status = sim.wait();
  SCOPED_TRACE("gdb output:\n" + out + "\nev40sim stderr:\n" + slurp(err_path));
  EXPECT_NE(out.find("@pc=0\n"), std::string::npos) << "not halted at reset";
  EXPECT_NE(out.find("emulated time 0.000000000 s"), std::string::npos) << "time ran before the debugger continued";
  EXPECT_NE(out.find("Breakpoint 1, main"), std::string::npos);
  EXPECT_NE(out.find("@main"), std::string::npos);
  EXPECT_EQ(status, 0) << "not a normal exit with status 0";
  // The start-up banner went out after the debugger left.
  EXPECT_FALSE(slurp(uart_path).empty());
  std::remove(err_path.c_str());
  std::remove(uart_path.c_str());
}

// ev40sim --headless --gdb PORT ARGS... in the background, for the stub's
// life-cycle tests; gdb-multiarch runs with the project's command file.
class Debugged {
 public:
  Debugged(const std::string& name, std::vector<std::string> args) {
    dir_ = ::testing::TempDir() + "gdblife." + std::to_string(::getpid()) + "." + name;
    port_ = std::to_string(free_port());
    std::vector<std::string> all = {"--headless", "--gdb", port_, "--uart", uart_path()};
    all.insert(all.end(), args.begin(), args.end());
    sim_ = std::make_unique<test::SimProcess>(all, dir_ + ".err");
  }
  ~Debugged() {
    std::remove((dir_ + ".err").c_str());
    std::remove(uart_path().c_str());
  }
  bool listening() { return sim_->wait_listening(); }
  // gdb with `commands` (-ex ... options) on `elf`, attached first.
  std::string gdb(const std::string& commands, const std::string& elf = test::firmware_elf_path()) {
    return run_gdb("-x " EV40_TEST_DATA "/../tools/gdb/bikecomp.gdb -ex 'target remote 127.0.0.1:" + port_ + "' " +
                   commands + " " + elf);
  }
  int wait() { return sim_->wait(); }
  std::string uart_path() const { return dir_ + ".uart"; }
  std::string stderr_text() const { return sim_->stderr_text(); }
  test::SimProcess& process() { return *sim_; }

 private:
  std::string dir_, port_;
  std::unique_ptr<test::SimProcess> sim_;
};

// Attach, detach, attach again: the stub listens again after each session
// and the run goes on; a kill from gdb ends the process with status 0.
TEST(GdbLifeCycle, ReattachAfterDetachThenKill) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  Debugged d("reattach", {test::firmware_elf_path()});  // no --until: only a kill ends it
  ASSERT_TRUE(d.listening()) << d.stderr_text();
  std::string first = d.gdb("-ex 'printf \"@pc=%x\\n\", $pc' -ex detach");
  EXPECT_NE(first.find("@pc=0\n"), std::string::npos) << first;
  std::string second = d.gdb("-ex 'break isr_tick' -ex continue -ex 'printf \"@tick\\n\"' -ex detach");
  EXPECT_NE(second.find("@tick"), std::string::npos) << second;
  std::string third = d.gdb("-ex 'break isr_tick' -ex continue -ex 'printf \"@tick\\n\"' -ex kill");
  EXPECT_NE(third.find("@tick"), std::string::npos) << third;
  EXPECT_EQ(d.wait(), 0) << d.stderr_text();
  std::string err = d.stderr_text();
  size_t sessions = 0;
  for (size_t at = err.find("debugger connected"); at != std::string::npos; at = err.find("debugger connected", at + 1))
    ++sessions;
  EXPECT_EQ(sessions, 3u) << err;
}

// --gdb-no-wait: the board runs with no debugger (the banner comes out); a
// debugger attaching later finds it where it got to.
TEST(GdbLifeCycle, NoWaitRunsAtOnceAndAcceptsADebuggerLater) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  Debugged d("nowait", {"--gdb-no-wait", test::firmware_elf_path()});
  ASSERT_TRUE(d.listening()) << d.stderr_text();
  auto start = std::chrono::steady_clock::now();
  while (slurp(d.uart_path()).find("S3CEV40") == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    ::usleep(10'000);
  ASSERT_NE(slurp(d.uart_path()).find("S3CEV40"), std::string::npos) << "the board did not run: " << d.stderr_text();
  std::string out = d.gdb("-ex 'monitor time' -ex 'printf \"@pc=%x\\n\", $pc' -ex kill");
  size_t at = out.find("emulated time ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::strtod(out.c_str() + at + 14, nullptr), 0.0) << out;
  EXPECT_EQ(out.find("@pc=0\n"), std::string::npos) << out;
  EXPECT_EQ(d.wait(), 0);
}

// SIGTERM ends a run with --gdb and no --until: while it waits for a
// debugger, and while it runs after a detach.
TEST(GdbLifeCycle, SigtermEndsTheRunWaitingOrRunning) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  for (bool attach_first : {false, true}) {
    Debugged d(attach_first ? "term-running" : "term-waiting", {test::firmware_elf_path()});
    ASSERT_TRUE(d.listening()) << d.stderr_text();
    if (attach_first) d.gdb("-ex detach");
    ASSERT_TRUE(d.process().signal(SIGTERM));
    EXPECT_EQ(d.wait(), 0) << d.stderr_text();
  }
}

// monitor reset halt: pc 0 at once in gdb; monitor help lists the commands;
// info mem shows the board's memory map.
TEST(GdbLifeCycle, MonitorCommandsAndMemoryMap) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  Debugged d("monitor", {"--until", "5", test::firmware_elf_path()});
  ASSERT_TRUE(d.listening()) << d.stderr_text();
  std::string out = d.gdb(
      "-ex 'break main' -ex continue -ex 'printf \"@before=%x\\n\", $pc' -ex 'monitor reset halt' "
      "-ex 'info registers pc' -ex 'monitor help' -ex 'monitor time' -ex 'info mem' -ex kill");
  EXPECT_NE(out.find("@before=c1"), std::string::npos) << out;
  EXPECT_NE(out.find("halted at the reset vector"), std::string::npos) << out;
  EXPECT_NE(out.find("pc             0x0 "), std::string::npos) << out;
  for (const char* cmd :
       {"monitor reset ", "monitor reset halt", "monitor power-cycle", "monitor time", "monitor help"})
    EXPECT_NE(out.find(cmd), std::string::npos) << cmd;
  // The memory map: ROM as flash, the register windows and memories as RAM.
  for (const char* row : {"0x00000000 0x00200000 flash", "0x01e00000 0x01e00040 rw", "0x0c000000 0x0c800000 rw",
                          "0x10000000 0x10002000 rw"})
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  EXPECT_EQ(d.wait(), 0);
}

// The script's stop under a debugger: gdb sees the program exit, as at
// --until.
TEST(GdbLifeCycle, ScriptStopIsReportedAsExit) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  std::string script = ::testing::TempDir() + "gdbstop." + std::to_string(::getpid()) + ".txt";
  std::ofstream(script) << "at 1.5 stop\n";
  Debugged d("stop", {"--script", script, test::firmware_elf_path()});
  ASSERT_TRUE(d.listening()) << d.stderr_text();
  std::string out = d.gdb("-ex continue -ex 'monitor time'");
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  EXPECT_EQ(d.wait(), 0);
  std::remove(script.c_str());
}

// load: the image goes to ROM as a flash programmer writes it and the board
// starts from reset: the next continue prints the new image's banner.
TEST(GdbLifeCycle, LoadProgramsTheRomAndRestartsFromReset) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  std::string elf = slurp(test::firmware_elf_path());
  const std::string old_author = "Equipo bikecomp", new_author = "Nuevo autor xyz";  // same length
  ASSERT_NE(elf.find(old_author), std::string::npos);
  for (size_t at = elf.find(old_author); at != std::string::npos; at = elf.find(old_author, at))
    elf.replace(at, old_author.size(), new_author);
  std::string other = ::testing::TempDir() + "gdbload." + std::to_string(::getpid()) + ".elf";
  std::ofstream(other, std::ios::binary) << elf;
  Debugged d("load", {"--until", "2", test::firmware_elf_path()});
  ASSERT_TRUE(d.listening()) << d.stderr_text();
  // Run the old image to main first, so its copy sits in SDRAM.
  std::string out = d.gdb("-ex 'break main' -ex continue -ex 'delete' -ex load -ex continue", other);
  EXPECT_NE(out.find("Loading section .text"), std::string::npos) << out;
  EXPECT_EQ(d.wait(), 0) << d.stderr_text();
  EXPECT_NE(slurp(d.uart_path()).find("Autor: " + new_author), std::string::npos) << slurp(d.uart_path());
  std::remove(other.c_str());
}

// The start-up code runs from ROM, below the addresses the ELF is linked
// at: with the command file, bt and list work there too.
TEST(GdbLifeCycle, StartUpCodeInRomHasSymbols) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  Debugged d("rom", {"--until", "1", test::firmware_elf_path()});
  ASSERT_TRUE(d.listening()) << d.stderr_text();
  std::string out = d.gdb("-ex bt -ex 'stepi 3' -ex bt -ex list -ex kill");
  EXPECT_NE(out.find("#0  _start () at"), std::string::npos) << out;
  EXPECT_NE(out.find("#0  bootloader () at"), std::string::npos) << out;
  EXPECT_NE(out.find("bootloader.S"), std::string::npos) << out;
  d.wait();
}

// Device registers from gdb-multiarch: after sys_init, INTMSK shows what
// the firmware wrote (all sources masked: bits 0-26); the 7-segment
// register takes a write and reads it back.
TEST(GdbLifeCycle, DeviceRegistersFromGdb) {
  if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  Debugged d("regs", {"--until", "3", test::firmware_elf_path()});
  ASSERT_TRUE(d.listening()) << d.stderr_text();
  std::string out = d.gdb(
      "-ex 'break sys_init' -ex continue -ex finish -ex 'x/xw 0x01E0000C' -ex 'set {int}0x02140000 = 0x06' "
      "-ex 'x/xb 0x02140000' -ex kill");
  EXPECT_NE(out.find("0x1e0000c:\t0x07ffffff"), std::string::npos) << out;
  EXPECT_NE(out.find("0x2140000:\t0x06"), std::string::npos) << out;
  d.wait();
}

}  // namespace
}  // namespace ev40
