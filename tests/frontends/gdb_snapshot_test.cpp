// `monitor snapshot save/restore NAME` from gdb-multiarch on the real
// firmware: restoring goes back to the saved moment (PC and variables),
// and the run from there repeats itself exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "board/loader.h"
#include "frontends/gdb_process.h"
#include "frontends/gdb_stub.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

// Boots the firmware, runs it for a second and hands the board to a gdb command file through the
// stub. What gdb prints comes back as text, which marks() turns into pairs of numbers that the
// test compares with one another, so no address or count is fixed here.
class GdbSnapshotTest : public test::FirmwareTest {};

// "@word a b" lines of gdb's output.
std::map<std::string, std::pair<uint32_t, uint32_t>> marks(const std::string& out) {
  std::map<std::string, std::pair<uint32_t, uint32_t>> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '@') continue;
    std::istringstream l(line.substr(1));
    std::string word, a, b;
    l >> word >> a >> b;
    // Base 0 takes decimal and 0x-prefixed hex alike: "@saved 0x10 3" is stored as {16, 3}. A
    // missing field reads as 0, and a repeated word keeps its last line.
    m[word] = {static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 0)),
               static_cast<uint32_t>(std::strtoul(b.c_str(), nullptr, 0))};
  }
  return m;
}

TEST_F(GdbSnapshotTest, RestoreGoesBackToTheSavedMomentAndTheRunRepeats) {
  if (!test::have_gdb()) GTEST_SKIP() << "gdb-multiarch not installed";
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), test::firmware_elf_path(), BootMode::Rom, err)) << err;
  run_for(seconds(1.0));
  GdbStub stub(board(), 0);
  ASSERT_TRUE(stub.listen(err)) << err;
  stub.set_accept_timeout_ms(60'000);
  // Counted from the board's present time, so the second already run does not shorten it.
  stub.set_time_limit(now() + seconds(60));
  auto [end, out] =
      test::run_gdb_on_stub(stub, EV40_TEST_DATA "/frontends/data/gdb_snapshot.gdb", test::firmware_elf_path());
  SCOPED_TRACE("gdb output:\n" + out);
  EXPECT_EQ(end, GdbStub::End::Detached);
  auto m = marks(out);
  // Checked before any lookup: operator[] would insert {0, 0} for a missing word, and two missing
  // marks would then compare equal.
  ASSERT_TRUE(m.count("saved") && m.count("later") && m.count("restored") && m.count("again"));
  EXPECT_EQ(m["later"].first, m["saved"].first) << "the same breakpoint";
  EXPECT_NE(m["later"].second, m["saved"].second) << "a later tick";
  EXPECT_EQ(m["restored"], m["saved"]) << "back at the saved moment";
  EXPECT_EQ(m["again"], m["later"]) << "the run from there repeats";
  // These replies carry no @ mark, so they are looked for in the raw output.
  EXPECT_NE(out.find("snapshot first-tick saved at"), std::string::npos);
  EXPECT_NE(out.find("first-tick ("), std::string::npos) << "listed";
  EXPECT_NE(out.find("no snapshot named nothing-of-that-name"), std::string::npos);
  EXPECT_TRUE(m.count("detached"));
}

}  // namespace
}  // namespace ev40
