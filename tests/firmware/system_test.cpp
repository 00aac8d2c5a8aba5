// System initialisation: the registers sys_init writes and their order, the
// fallback entries of the handler table, the port pins, the start-up banner,
// and the interrupt-disable pairs.
#include <cstdint>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devices/intc.h"
#include "dispatch_fixture.h"
#include "harness/harness.h"
#include "harness/soc_regs.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Runs the firmware's start-up routines on the emulated board and judges them by what they leave
// behind: recorded bus writes, register values, handler table words and UART text. Tests of
// sys_init and port_init first boot to main and then call the routine again, so the recording
// holds that call alone. The banner test instead reads the output of the boot itself and compares
// it with macros parsed from the generated header. The last test drives the interrupt-disable pair
// directly and checks the CPSR after each step.
constexpr unsigned kSrcTick = 20;
constexpr uint32_t kSvcMode = 0x13;

// Shared by two tests: the whole log of port_init, and the middle part of the sys_init log. The
// comparison is by position, so reordering entries here changes what both tests demand.
const Writes kPortInitWrites = {
    {PDATA, 0xFFFFFFFF}, {PCONA, 0xFE},                         //
    {PDATB, 0xFFFFFFFF}, {PCONB, 0x14F},                        //
    {PDATC, 0xFFFFFFFF}, {PCONC, 0x5FF555FF},  {PUPC, 0x94FB},  //
    {PDATD, 0xFFFFFFFF}, {PCOND, 0xAAAA},      {PUPD, 0xFF},    //
    {PDATE, 0xFFFFFFFF}, {PCONE, 0x255A9},     {PUPE, 0x1FB},   //
    {PDATF, 0xFFFFFFFF}, {PCONF, 0x251A},      {PUPF, 0x74},    //
    {PDATG, 0xFFFFFFFF}, {PCONG, 0xF5FF},      {PUPG, 0x30},    //
    {SPUCR, 7},          {EXTINT, 0x22000220},                  //
};

// The banner texts of this build, from the header the firmware build
// generates next to the image.
struct BuildInfo {
  std::string author, title, epoch;
};

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Finds the header from the image's own directory: out/fw.elf leads to out/generated/build_info.h.
// A macro that is not found yields an empty string, which the banner test relies on for the epoch.
BuildInfo build_info() {
  std::string elf = firmware_elf_path();
  const std::string path = elf.substr(0, elf.find_last_of('/')) + "/generated/build_info.h";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  BuildInfo info;
  std::smatch m;
  const auto field = [&](const char* name) {
    // The group takes either a plain character or a backslash with its follower, so an escaped
    // quote inside the text does not end the match.
    const std::regex re(std::string("#define ") + name + " \"((?:[^\"\\\\]|\\\\.)*)\"");
    return std::regex_search(text, m, re) ? unescape(m[1].str()) : std::string();
  };
  info.author = field("EV40_AUTHOR");
  info.title = field("EV40_TITLE");
  info.epoch = field("EV40_SOURCE_DATE_EPOCH_TEXT");
  return info;
}

class SystemTest : public DispatchFixture {};

TEST_F(SystemTest, SysInitWritesEveryRegisterInOrder) {
  boot_to_main();
  auto rec = recording([&] { ASSERT_TRUE(call("sys_init").has_value()); });
  Writes regs;
  std::string sent;
  // UART data bytes are split off from the register writes; otherwise the banner's characters
  // would break the exact comparison of regs.
  for (const auto& w : writes(rec)) {
    if (w.first == UTXH0) {
      sent += static_cast<char>(w.second & 0xFF);
    } else {
      regs.push_back(w);
    }
  }
  Writes expected = {
      {WTCON, 0},   {INTMSK, 0xFFFFFFFF},    {LOCKTIME, 0xFFF},    {PLLCON, 0x38021}, {CLKCON, 0x7FF8},
      {CLKSLOW, 8}, {SBUSCON, 0x8000001B},   {SYSCFG, 0},          {I_PMST, 0x1F1B},  {I_PSLV, 0x1B1B1B1B},
      {INTMOD, 0},  {EXTINTPND, 0xFFFFFFFF}, {I_ISPC, 0xFFFFFFFF}, {INTCON, 1},
  };
  expected.insert(expected.end(), kPortInitWrites.begin(), kPortInitWrites.end());
  const Writes uart_init = {{UFCON0, 1}, {UMCON0, 0}, {ULCON0, 3}, {UBRDIV0, 0x22}, {UCON0, 5}};
  expected.insert(expected.end(), uart_init.begin(), uart_init.end());
  EXPECT_EQ(regs, expected);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the date that follows varies with the build.
  EXPECT_EQ(sent.rfind("\nPrograma compilado el dia: ", 0), 0u) << "banner last, after uart0_init: " << sent;
}

TEST_F(SystemTest, SysInitLeavesSourcesMaskedVectoredModeAndSupervisorWithIrqOnly) {
  boot_to_main();
  ASSERT_TRUE(call("sys_init").has_value());
  EXPECT_EQ(board().intc().mask() & 0x07FFFFFFu, 0x07FFFFFFu);
  EXPECT_EQ(reg_read(INTMOD), 0u);
  EXPECT_EQ(reg_read(INTCON), 1u);
  // In the CPSR the low five bits hold the mode, bit 7 disables IRQ and bit 6 disables FIQ; a set
  // bit means disabled.
  const uint32_t cpsr = board().cpu().cpsr();
  EXPECT_EQ(cpsr & 0x1F, kSvcMode);
  EXPECT_EQ(cpsr & 0x80, 0u) << "IRQ enabled";
  EXPECT_EQ(cpsr & 0x40, 0x40u) << "FIQ disabled";
  // Port pins as the board needs them.
  EXPECT_EQ(reg_read(PCONG), 0xF5FFu);
  EXPECT_EQ(reg_read(EXTINT), 0x22000220u);
}

TEST_F(SystemTest, SysInitFillsElevenFallbackEntriesAndLeavesTheRestAlone) {
  boot_to_main();
  constexpr uint32_t kUnwritten = 0xDEADBEEF;
  // The marker covers all 34 words, offsets 0x00 to 0x84, so an entry that sys_init skips can be
  // told from one it writes.
  for (uint32_t i = 0; i < 34; ++i) write32(kIsrTable + 4 * i, kUnwritten);
  ASSERT_TRUE(call("sys_init").has_value());

  const std::vector<std::pair<uint32_t, std::string>> fallbacks = {
      {0x04, "isr_UNDEF_dummy"}, {0x08, "isr_SWI_dummy"},  {0x0C, "isr_PABORT_dummy"}, {0x10, "isr_DABORT_dummy"},
      {0x18, "isr_IRQ_dummy"},   {0x1C, "isr_FIQ_dummy"},  {0x20, "isr_ADC_dummy"},    {0x24, "isr_RTC_dummy"},
      {0x84, "isr_USB_dummy"},   {0x70, "isr_TICK_dummy"}, {0x54, "isr_TIMER0_dummy"},
  };
  std::vector<bool> written(34, false);
  for (const auto& [off, fn] : fallbacks) {
    EXPECT_EQ(read32(kIsrTable + off), sym(fn)) << fn;
    // Byte offset to word index: 0x84 / 4 = 33, the last slot.
    written[off / 4] = true;
  }
  for (uint32_t i = 0; i < 34; ++i) {
    if (written[i]) continue;
    EXPECT_EQ(read32(kIsrTable + 4 * i), kUnwritten) << "entry 0x" << std::hex << 4 * i;
  }
  // Both exist for the drivers that close their sources.
  EXPECT_NE(sym("isr_PB_dummy"), sym("isr_KEYPAD_dummy"));
}

TEST_F(SystemTest, PortInitWritesDataThenConfigurationThenPullUps) {
  boot_to_main();
  auto rec = recording([&] { ASSERT_TRUE(call("port_init").has_value()); });
  EXPECT_EQ(writes(rec), kPortInitWrites);
}

TEST_F(SystemTest, BannerIsTheFirstOutputAfterReset) {
  const BuildInfo info = build_info();
  boot_to_main();
  run_for(seconds(0.5));
  const std::string out = uart_output();

  const std::regex re(
      "\nPrograma compilado el dia: ((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4})"
      " a las ([0-2][0-9]:[0-5][0-9]:[0-6][0-9])\nAutor: ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, re)) << out;
  EXPECT_EQ(m.position(0), 0) << "something was sent before the banner";
  // Group 2 is the month alone, nested inside the date, so the time is group 3.
  const std::string date = m[1].str(), time = m[3].str();
  // Equality over the whole output also proves that nothing follows the title within the half
  // second.
  EXPECT_EQ(out, "\nPrograma compilado el dia: " + date + " a las " + time + "\nAutor: " + info.author + "\n" +
                     info.title + "\n");
  if (!info.epoch.empty()) {
    // The build tools spell SOURCE_DATE_EPOCH in UTC.
    const std::time_t t = static_cast<std::time_t>(std::stoll(info.epoch));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char d[16], h[16];
    // %e pads a one-digit day with a space, as the compiler's __DATE__ does; %d would give "05"
    // and never match.
    std::strftime(d, sizeof d, "%b %e %Y", &tm);
    std::strftime(h, sizeof h, "%H:%M:%S", &tm);
    EXPECT_EQ(date, d);
    EXPECT_EQ(time, h);
  }
}

TEST_F(SystemTest, InterruptDisablePairsNestAndRestoreTheOuterState) {
  prepare_foreground();
  Cpu& cpu = board().cpu();
  ASSERT_EQ(cpu.cpsr() & 0xC0, 0x40u) << "IRQ enabled, FIQ disabled after sys_init";
  // Start with both enabled at the core (the FIQ line stays off in INTCON),
  // so that both bits must be set and restored.
  cpu.set_cpsr(cpu.cpsr() & ~0x40u);
  // Taken after the FIQ bit is cleared, because this exact value must come back from the first
  // disable and again after the last restore.
  const uint32_t before = cpu.cpsr();

  const auto outer = call("sys_int_disable");
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(*outer, before);
  EXPECT_EQ(cpu.cpsr() & 0xC0, 0xC0u);
  const auto inner = call("sys_int_disable");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner & 0xC0, 0xC0u) << "the inner pair saves the disabled state";

  // A request that arrives inside the sections waits.
  open_source(kSrcTick, poke_handler(0, kSrcTick, 1u << kSrcTick));
  // Raised after both disables, so the request can only stay pending; the empty log after a
  // millisecond of running shows that it did.
  board().intc().raise(kSrcTick);
  cpu.set_pc(kSpin);
  run_for(seconds(0.001));
  EXPECT_TRUE(handler_log().empty());

  // The inner value was saved with both bits already set, so writing it back must not open
  // interrupts. Pairs have to be undone in reverse order for this to hold.
  ASSERT_TRUE(call("sys_int_restore", {*inner}).has_value());
  EXPECT_EQ(cpu.cpsr() & 0xC0, 0xC0u) << "still disabled after the inner INT_ENABLE";
  EXPECT_TRUE(handler_log().empty());

  ASSERT_TRUE(call("sys_int_restore", {*outer}).has_value());
  EXPECT_EQ(cpu.cpsr(), before) << "the outer INT_ENABLE restores the state from before";
  // No run_for comes between the restore and this check, so the handler must have run before the
  // call came back.
  EXPECT_EQ(handler_log(), std::vector<uint32_t>{kSrcTick}) << "the waiting request is served once enabled";
}

}  // namespace
}  // namespace ev40::test
