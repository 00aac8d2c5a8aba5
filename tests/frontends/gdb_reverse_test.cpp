// Reverse execution from gdb-multiarch on the real firmware in normal mode
// (the wheel turning): reverse-continue goes back to the previous
// breakpoint hit with the variables as they were there, reverse-stepi and
// stepi come back to the same registers, and a watchpoint with
// reverse-continue finds the instruction that last wrote the variable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/loader.h"
#include "frontends/gdb_process.h"
#include "frontends/gdb_stub.h"
#include "frontends/script.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

class GdbReverseTest : public test::FirmwareTest {};

// "@word rest of line" lines of gdb's output.
std::map<std::string, std::vector<std::string>> marks(const std::string& out) {
  std::map<std::string, std::vector<std::string>> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '@') continue;
    std::istringstream l(line.substr(1));
    std::string word, v;
    l >> word;
    auto& values = m[word];
    while (l >> v) values.push_back(v);
  }
  return m;
}

uint32_t num(const std::string& s) {
  return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

// Emulated times of "emulated time X s" lines, in order.
std::vector<double> times(const std::string& out) {
  std::vector<double> t;
  for (size_t at = out.find("emulated time "); at != std::string::npos; at = out.find("emulated time ", at + 1))
    t.push_back(std::strtod(out.c_str() + at + 14, nullptr));
  return t;
}

TEST_F(GdbReverseTest, BackToTheLastHitTheSameRegistersAndTheLastWriter) {
  if (!test::have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), test::firmware_elf_path(), BootMode::Rom, err)) << err;
  // Through the setup pages into normal mode, where the wheel's pulses count.
  auto script = parse_script(
      "at 1.0 key 5\nat 1.6 key 4\nat 2.2 key 1\nat 2.8 key 5\nat 3.4 key 1 for 0.4\nat 4.2 key 4\nat 4.8 key 5\n"
      "at 5.4 key 5\nat 6.6 key 5\n",
      "setup", err);
  ASSERT_TRUE(script) << err;
  schedule_script(board(), *script, ScriptHooks{});
  run_for(seconds(7.5));
  GdbStub stub(board(), 0);
  ASSERT_TRUE(stub.listen(err)) << err;
  stub.set_accept_timeout_ms(60'000);
  stub.set_time_limit(now() + seconds(60));
  auto [end, out] =
      test::run_gdb_on_stub(stub, EV40_TEST_DATA "/frontends/data/gdb_reverse.gdb", test::firmware_elf_path(), 240);
  SCOPED_TRACE("gdb output:\n" + out);
  EXPECT_EQ(end, GdbStub::End::Detached);
  auto m = marks(out);
  for (const char* k : {"hit1", "hit2", "hit3", "back", "before", "rstep", "after", "wrote", "written", "twoback"})
    ASSERT_TRUE(m.count(k)) << "no @" << k;
  // Three hits of the half-second tick, one tick apart; back at the second.
  EXPECT_EQ(m["hit2"][0], m["hit1"][0]);
  EXPECT_EQ(num(m["hit2"][1]), num(m["hit1"][1]) + 1);
  EXPECT_EQ(num(m["hit3"][1]), num(m["hit2"][1]) + 1);
  EXPECT_EQ(m["back"], m["hit2"]);
  // One back and one forward: every register as it was.
  EXPECT_EQ(m["after"], m["before"]);
  EXPECT_NE(m["rstep"][0], m["before"][0]);
  // The last writer of wheelTick_count: a byte store, earlier than where the
  // search started; executing it changes the count.
  std::vector<double> t = times(out);
  ASSERT_GE(t.size(), 2u);
  EXPECT_LT(t[1], t[0]);
  size_t at = out.find("@wrote");
  size_t insn = out.find("strb", at);
  EXPECT_TRUE(insn != std::string::npos && insn < out.find("emulated time", at)) << "not a byte store";
  EXPECT_NE(m["written"][1], m["wrote"][1]);
  EXPECT_NE(m["twoback"][0], m["written"][0]);
  EXPECT_NE(out.find("snapshots,"), std::string::npos) << "monitor history";
  EXPECT_TRUE(m.count("detached"));
}

}  // namespace
}  // namespace ev40
