// Debian's gdb-multiarch against the GDB stub, on the real firmware: a
// breakpoint in the tick handler, variables read and written, a single
// step, CPSR, a watchpoint on the pulse counter, detach, and the firmware
// running on unharmed afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "board/loader.h"
#include "frontends/gdb_stub.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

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

// tools/deps.sh installs gdb-multiarch for the tests; CI must not skip.
bool have_gdb() {
  bool found = std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0;
  if (!found && std::getenv("CI")) ADD_FAILURE() << "gdb-multiarch is not installed";
  return found;
}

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
  GdbStub::End end = GdbStub::End::Error;
  std::thread server([&] { end = stub.run(); });

  std::string cmd = "timeout 120 gdb-multiarch -nx -batch -ex 'target remote 127.0.0.1:" + std::to_string(stub.port()) +
                    "' -x " + EV40_TEST_DATA "/frontends/data/gdb_session.gdb " + test::firmware_elf_path() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  server.join();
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

// A port nobody listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string run_gdb(const std::string& args) {
  std::string out;
  std::string cmd = "timeout 120 gdb-multiarch -nx -batch " + args + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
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
  const std::string sim = EV40SIM_PATH;
  std::vector<std::string> argv_s = {"timeout", "120", sim,      "--headless", "--until", "3",
                                     "--gdb",   port,  "--uart", uart_path,    elf};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "timeout", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Wait (bounded) for the stub to listen.
  auto start = std::chrono::steady_clock::now();
  while (slurp(err_path).find("listening") == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    ::usleep(10'000);
  }
  std::string out = run_gdb("-ex 'target remote 127.0.0.1:" + port +
                            "' -ex 'printf \"@pc=%x\\n\", $pc' -ex 'monitor time' -ex 'break main' -ex continue "
                            "-ex 'printf \"@main\\n\"' -ex 'monitor time' -ex detach " +
                            elf);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  SCOPED_TRACE("gdb output:\n" + out + "\nev40sim stderr:\n" + slurp(err_path));
  EXPECT_NE(out.find("@pc=0\n"), std::string::npos) << "not halted at reset";
  EXPECT_NE(out.find("emulated time 0.000000000 s"), std::string::npos) << "time ran before the debugger continued";
  EXPECT_NE(out.find("Breakpoint 1, main"), std::string::npos);
  EXPECT_NE(out.find("@main"), std::string::npos);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The start-up banner went out after the debugger left.
  EXPECT_FALSE(slurp(uart_path).empty());
  std::remove(err_path.c_str());
  std::remove(uart_path.c_str());
}

}  // namespace
}  // namespace ev40
