// A breakpoint never changes the run. The firmware runs a session under
// gdb-multiarch with breakpoints whose commands continue at once; the
// screen, the UART output and the EEPROM at the end are those of the same
// session without a debugger.
//
// The session: a settings record in miles, the right push button held for
// 2.5 s from 2 s (riding), a screenshot at 20 s, the script's stop at
// 20.5 s. Cases: the function that once ended the run in the undefined-
// instruction handler (refreshBot), every function of the image at once,
// and functions in turn, one run each: a sample of them (every 24th by
// address) in the test run; EV40_BP_STRIDE=1 takes every function (about
// 190 runs, for a run by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "frontends/gdb_process.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

using test::slurp;

struct Outputs {
  std::string uart, screen, eeprom;
  int status = -1;
  long hits = -1;   // breakpoint hits gdb counted
  std::string log;  // gdb's and ev40sim's output, for failures
};

// EEPROM bytes 0-23 (a valid record in miles); the rest erased.
constexpr uint8_t kRecord[24] = {0x51, 0x4f, 0x52, 0x4c, 0x49, 0x4e, 0x32, 0x30, 0x31, 0x36, 0xff, 0xff,
                                 0x07, 0xd0, 0x00, 0x12, 0xd6, 0x87, 0x00, 0x00, 0x0e, 0x8d, 0x0f, 0x00};

std::string temp_dir(const std::string& name) {
  std::string d = ::testing::TempDir() + "ev40bp." + std::to_string(::getpid()) + "." + name;
  std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return d;
}

// Runs the session; with `breakpoints` non-empty, under gdb with one
// auto-continuing breakpoint at each address.
Outputs run_session(const std::string& name, const std::vector<uint32_t>& breakpoints) {
  const std::string dir = temp_dir(name);
  {
    std::ofstream e(dir + "/eeprom.bin", std::ios::binary);
    std::string bytes(512, '\xff');
    std::copy(std::begin(kRecord), std::end(kRecord), bytes.begin());
    e << bytes;
    std::ofstream s(dir + "/session.txt");
    s << "at 2 button right for 2.5\nat 20 screenshot " << dir << "/shot.png\nat 20.5 stop\n";
  }
  std::vector<std::string> args = {EV40_FIRMWARE_BIN, "--headless",         "--eeprom", dir + "/eeprom.bin",
                                   "--script",        dir + "/session.txt", "--uart",   dir + "/uart.txt"};
  Outputs out;
  std::string port;
  if (!breakpoints.empty()) {
    port = std::to_string(test::free_port());
    args.insert(args.end(), {"--gdb", port});
  }
  test::SimProcess sim(args, dir + "/stderr.txt");
  if (!breakpoints.empty()) {
    if (!sim.wait_listening()) {
      ADD_FAILURE() << "the stub did not listen: " << sim.stderr_text();
      return out;
    }
    // Breakpoints stay inserted while gdb holds the board: each hit costs a
    // step over it and no reinsertion of all the others.
    std::ofstream g(dir + "/commands.gdb");
    g << "set pagination off\nset confirm off\nset breakpoint always-inserted on\n"
      << "target remote 127.0.0.1:" << port << "\nset $hits = 0\n";
    for (uint32_t a : breakpoints) {
      char line[32];
      std::snprintf(line, sizeof line, "break *0x%08x\n", a);
      g << line << "commands\nsilent\nset $hits = $hits + 1\ncontinue\nend\n";
    }
    g << "continue\nprintf \"@hits=%d\\n\", $hits\n";
    g.close();
    out.log = test::run_gdb("-x " + dir + "/commands.gdb " + test::firmware_elf_path(), 600);
    size_t at = out.log.find("@hits=");
    if (at != std::string::npos) out.hits = std::strtol(out.log.c_str() + at + 6, nullptr, 10);
  }
  out.status = sim.wait();
  out.log += "\nev40sim: " + sim.stderr_text();
  out.uart = slurp(dir + "/uart.txt");
  out.screen = slurp(dir + "/shot.png");
  out.eeprom = slurp(dir + "/eeprom.bin");
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

const Outputs& without_debugger() {
  static const Outputs ref = run_session("reference", {});
  return ref;
}

// The image's functions: name and address, in address order.
std::vector<std::pair<uint32_t, std::string>> functions() {
  std::string err;
  auto elf = ElfImage::load(test::firmware_elf_path(), err);
  EXPECT_TRUE(elf.has_value()) << err;
  std::map<uint32_t, std::string> by_addr;
  if (elf) {
    for (const auto& [name, s] : elf->symbols())
      if (s.is_function && s.size > 0 && !by_addr.count(s.addr & ~1u)) by_addr[s.addr & ~1u] = name;
  }
  return {by_addr.begin(), by_addr.end()};
}

void expect_same_run(const Outputs& got, const std::string& what, bool must_hit = true) {
  const Outputs& ref = without_debugger();
  ASSERT_EQ(ref.status, 0) << ref.log;
  ASSERT_FALSE(ref.screen.empty());
  EXPECT_EQ(ref.uart.find("ERROR FATAL"), std::string::npos) << ref.uart;
  SCOPED_TRACE(what);
  EXPECT_EQ(got.status, 0) << got.log;
  if (must_hit) {
    EXPECT_GT(got.hits, 0) << "no breakpoint was hit: " << got.log;
  }
  EXPECT_GE(got.hits, 0) << "gdb did not finish: " << got.log;
  EXPECT_EQ(got.uart, ref.uart) << "UART output differs";
  EXPECT_TRUE(got.screen == ref.screen) << "the screenshot differs";
  EXPECT_TRUE(got.eeprom == ref.eeprom) << "the EEPROM differs";
}

TEST(BreakpointProperty, AutoContinuingBreakpointInRefreshBotLeavesTheRunAsItWas) {
  if (!test::have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  uint32_t addr = 0;
  for (auto& [a, name] : functions())
    if (name == "refreshBot") addr = a;
  ASSERT_NE(addr, 0u);
  Outputs got = run_session("refreshBot", {addr});
  expect_same_run(got, "break refreshBot");
}

TEST(BreakpointProperty, EveryFunctionAtOnce) {
  if (!test::have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  std::vector<uint32_t> all;
  for (auto& [a, name] : functions()) all.push_back(a);
  ASSERT_GT(all.size(), 100u);
  Outputs got = run_session("all", all);
  expect_same_run(got, std::to_string(all.size()) + " breakpoints at once");
}

TEST(BreakpointProperty, FunctionsInTurn) {
  if (!test::have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  size_t stride = 24;
  if (const char* e = std::getenv("EV40_BP_STRIDE")) stride = std::max(1l, std::strtol(e, nullptr, 10));
  auto fns = functions();
  size_t runs = 0, hit = 0;
  for (size_t i = 0; i < fns.size(); i += stride) {
    const auto& [addr, name] = fns[i];
    Outputs got = run_session(name, {addr});
    // Some functions the session never calls (error paths): same run, no hit.
    expect_same_run(got, "break " + name, false);
    ++runs;
    hit += got.hits > 0;
  }
  EXPECT_GT(hit, 0u);
  std::printf("%zu functions in turn, %zu of them hit\n", runs, hit);
}

}  // namespace
}  // namespace ev40
