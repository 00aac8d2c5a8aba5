// Debian's gdb-multiarch against the GDB stub, on the real firmware: a
// breakpoint in the tick handler, variables read and written, a single
// step, CPSR, a watchpoint on the pulse counter, detach, and the firmware
// running on unharmed afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/loader.h"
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

uint32_t num(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0)); }

TEST_F(GdbTest, GdbMultiarchDebugsTheFirmware) {
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch not installed";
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

  std::string cmd = "timeout 120 gdb-multiarch -nx -batch -ex 'target remote 127.0.0.1:" +
                    std::to_string(stub.port()) + "' -x " + EV40_TEST_DATA "/scenarios/data/gdb_session.gdb " +
                    test::firmware_elf_path() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  server.join();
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

}  // namespace
}  // namespace ev40
