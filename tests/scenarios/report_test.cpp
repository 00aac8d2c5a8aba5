// The access report: empty for our firmware over a whole ride, and naming
// the registers a tiny test image touches that no model implements, from
// the library and from the command line (with --strict).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/loader.h"
#include "frontends/access_report.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + name + "." + std::to_string(::getpid());
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entry lines of a report (not the comments, nor log lines around it).
std::vector<std::string> entries(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0x", 0) == 0) out.push_back(line);
  }
  return out;
}

class ReportTest : public test::FirmwareTest {
 protected:
  void press(unsigned key, double hold = 0.2) {
    board().set_key(key, true);
    run_for(seconds(hold));
    board().set_key(key, false);
    run_for(seconds(0.5));
  }
  void button(Button b) {
    board().set_button(b, true);
    run_for(seconds(0.1));
    board().set_button(b, false);
    run_for(seconds(0.4));
  }

  // In the SoC's register space, one address inside a model's window that
  // its table leaves out, and one address where there is no model at all.
  void find_unimplemented(uint32_t& in_model, uint32_t& nowhere) {
    in_model = nowhere = 0;
    Bus& bus = board().bus();
    for (uint32_t a = 0x01C00000; a < 0x02000000 && !(in_model && nowhere); a += 4) {
      Device* d = bus.device_at(a);
      if (!d && !nowhere) nowhere = a;
      if (d && !in_model && !bus.reg_at(*d, a - d->base())) in_model = a;
    }
  }

  // A few ARM words: read `r`, write `w` twice, spin.
  static std::vector<uint32_t> test_image(uint32_t r, uint32_t w) {
    return {
        0xEA000000,  // 0x00 b 0x08 (the reset vector)
        0xE1A00000,  // 0x04 nop
        0xE59F0010,  // 0x08 ldr r0, [pc, #16]   (r)
        0xE5901000,  // 0x0c ldr r1, [r0]
        0xE59F200C,  // 0x10 ldr r2, [pc, #12]   (w)
        0xE5821000,  // 0x14 str r1, [r2]
        0xE5821000,  // 0x18 str r1, [r2]
        0xEAFFFFFE,  // 0x1c b .
        r,           // 0x20
        w,           // 0x24
    };
  }
  static std::string write_bin(const std::vector<uint32_t>& words) {
    std::string path = temp_path("report-image.bin");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    for (uint32_t w : words) {
      uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
      std::fwrite(b, 1, 4, f);
    }
    std::fclose(f);
    return path;
  }
};

TEST_F(ReportTest, AWholeRideTouchesOnlyModelledRegisters) {
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), test::firmware_elf_path(), BootMode::Rom, err)) << err;
  run_for(seconds(1));
  // Setup (no settings record yet): edit the units and the wheel, browse
  // through to normal mode; then pages, speed steps and a save at 30 s.
  press(4);                              // SET: edit
  press(1);                              // MODE2: change the units
  press(4);                              // SET: browse
  for (int i = 0; i < 4; ++i) press(5);  // MODE1 to normal mode
  press(1);
  press(5);
  button(Button::Right);
  button(Button::Right);
  button(Button::Left);
  if (now() < seconds(36)) run_for(seconds(36) - now());
  press(0, 3.6);  // RESET held: zero trip and totals
  std::string report = format_access_report(board().bus());
  EXPECT_TRUE(board().bus().unknown_accesses().empty()) << report;
  EXPECT_TRUE(entries(report).empty()) << report;
  EXPECT_NE(report.find("# 0 addresses"), std::string::npos) << report;
}

TEST_F(ReportTest, ListsWhatATestImageTouches) {
  uint32_t in_model, nowhere;
  find_unimplemented(in_model, nowhere);
  ASSERT_NE(in_model, 0u);
  ASSERT_NE(nowhere, 0u);
  std::string bin = write_bin(test_image(nowhere, in_model));
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), bin, BootMode::Rom, err)) << err;
  run_for(seconds(0.001));

  const auto& u = board().bus().unknown_accesses();
  ASSERT_EQ(u.size(), 2u) << format_access_report(board().bus());
  ASSERT_TRUE(u.count(nowhere));
  ASSERT_TRUE(u.count(in_model));
  EXPECT_EQ(u.at(nowhere).first_pc, 0x0Cu);
  EXPECT_EQ(u.at(nowhere).count, 1u);
  EXPECT_FALSE(u.at(nowhere).write);
  EXPECT_EQ(u.at(in_model).first_pc, 0x14u);
  EXPECT_EQ(u.at(in_model).count, 2u);
  EXPECT_TRUE(u.at(in_model).write);

  std::string report = format_access_report(board().bus());
  auto lines = entries(report);
  ASSERT_EQ(lines.size(), 2u) << report;
  char want[64];
  // Address order; the model's name and offset where there is a model.
  uint32_t first = std::min(nowhere, in_model), second = std::max(nowhere, in_model);
  std::snprintf(want, sizeof want, "0x%08x", first);
  EXPECT_EQ(lines[0].rfind(want, 0), 0u) << report;
  std::snprintf(want, sizeof want, "0x%08x", second);
  EXPECT_EQ(lines[1].rfind(want, 0), 0u) << report;
  Device* d = board().bus().device_at(in_model);
  const std::string& model_line = in_model < nowhere ? lines[0] : lines[1];
  const std::string& none_line = in_model < nowhere ? lines[1] : lines[0];
  EXPECT_NE(model_line.find(d->name() + "+0x"), std::string::npos) << model_line;
  EXPECT_NE(model_line.find("write"), std::string::npos) << model_line;
  EXPECT_NE(model_line.find("0x00000014"), std::string::npos) << model_line;
  EXPECT_NE(none_line.find(" - "), std::string::npos) << none_line;
  EXPECT_NE(none_line.find("read"), std::string::npos) << none_line;
  EXPECT_NE(report.find("# 2 addresses"), std::string::npos);

  std::string file = temp_path("report.txt");
  ASSERT_TRUE(write_access_report(board().bus(), file, err)) << err;
  EXPECT_EQ(slurp(file), report);
  EXPECT_FALSE(write_access_report(board().bus(), "/nonexistent-dir/r.txt", err));
  EXPECT_NE(err.find("/nonexistent-dir/r.txt"), std::string::npos);
  std::remove(file.c_str());

  // Strict mode stops at the first one.
  BoardOptions strict;
  strict.strict = true;
  make_board(strict);
  ASSERT_TRUE(load_and_boot(board(), bin, BootMode::Rom, err)) << err;
  EXPECT_EQ(board().run_until(now() + seconds(0.001)), StopReason::Fault);
  ASSERT_EQ(board().bus().unknown_accesses().size(), 1u);
  const UnknownAccess& a = board().bus().unknown_accesses().begin()->second;
  EXPECT_EQ(a.addr, nowhere);
  std::string line = describe_unknown_access(board().bus(), a);
  std::snprintf(want, sizeof want, "read of unimplemented address 0x%08x", nowhere);
  EXPECT_EQ(line.rfind(want, 0), 0u) << line;
  EXPECT_NE(line.find("at pc 0x0000000c"), std::string::npos) << line;
  std::remove(bin.c_str());
}

// The same from the command line: --report FILE, --report - and --strict.
// Blocks of the chip that are not modelled are named, so a firmware's
// author sees what ev40sim leaves out.
TEST_F(ReportTest, NamesTheBlocksThatAreNotModelled) {
  const uint32_t iis = 0x01D18000, sio = 0x01D14004;
  std::string bin = write_bin(test_image(iis, sio));
  std::string err;
  ASSERT_TRUE(load_and_boot(board(), bin, BootMode::Rom, err)) << err;
  run_for(seconds(0.001));
  std::string report = format_access_report(board().bus());
  EXPECT_NE(report.find("0x01d18000  IIS+0x000 (not modelled)"), std::string::npos) << report;
  EXPECT_NE(report.find("0x01d14004  SIO+0x004 (not modelled)"), std::string::npos) << report;
  const auto& u = board().bus().unknown_accesses();
  ASSERT_TRUE(u.count(iis));
  EXPECT_NE(describe_unknown_access(board().bus(), u.at(iis)).find("(IIS, not modelled)"), std::string::npos);
}

TEST_F(ReportTest, CommandLine) {
  uint32_t in_model, nowhere;
  find_unimplemented(in_model, nowhere);
  std::string bin = write_bin(test_image(nowhere, in_model));
  std::string file = temp_path("cli-report.txt");
  std::string out = temp_path("cli-stderr.txt");
  std::string sim = EV40SIM_PATH;
  auto run = [&](const std::string& args, const std::string& to_stdout = "/dev/null") {
    std::string cmd = "timeout 60 " + sim + " --headless --until 0.01 --uart /dev/null " + args + " " + bin + " >" +
                      to_stdout + " 2>" + out;
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  EXPECT_EQ(run("--report " + file), 0) << slurp(out);
  EXPECT_EQ(entries(slurp(file)).size(), 2u) << slurp(file);
  // "-" is standard output.
  EXPECT_EQ(run("--report -", file), 0) << slurp(out);
  EXPECT_EQ(entries(slurp(file)).size(), 2u) << slurp(file);
  // Strict: the run stops on an error (status 4) with a one-line reason
  // naming the address.
  int rc = run("--strict");
  EXPECT_EQ(rc, 4);
  char want[16];
  std::snprintf(want, sizeof want, "0x%08x", nowhere);
  EXPECT_NE(slurp(out).find(want), std::string::npos) << slurp(out);
  std::remove(file.c_str());
  std::remove(out.c_str());
  std::remove(bin.c_str());
}

}  // namespace
}  // namespace ev40
