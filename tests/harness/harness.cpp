/*
 * Runs firmware on an emulated board for tests, and lets a test drive it and look inside. Each
 * test gets a fresh board, which one of the boot methods fills from the ELF file; after that the
 * test can run to an address, run for a span of time or call a firmware function by name. Symbol
 * names are resolved from a separately loaded ELF image that all tests share. Serial output
 * gathers in one string from the moment the board is made. Failed lookups and memory accesses are
 * recorded as test failures, and the test goes on.
 */
#include "harness/harness.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "board/firmware_call.h"
#include "board/loader.h"
#include "devices/iic.h"

namespace ev40::test {

namespace {
// A whole test run can go on another core: EV40_CPU=interp (or check) in
// the environment, as for ev40sim.
const bool g_cpu_from_env = [] {
  CpuKind kind;
  const char* e = std::getenv("EV40_CPU");
  // Unset and empty both leave the default core as it is.
  if (!e || !*e) return false;
  if (!cpu_kind_from_name(e, kind)) {
    std::fprintf(stderr, "harness: EV40_CPU='%s' is none of mgba, interp, jit, check, jit-check\n", e);
    std::abort();
  }
  // A core that cannot be had would silently be our interpreter.
  std::string why;
  if (!cpu_kind_ready(kind, why)) {
    std::fprintf(stderr, "harness: EV40_CPU='%s': %s\n", e, why.c_str());
    std::abort();
  }
  Cpu::set_default_kind(kind);
  return true;
}();
}  // namespace

std::string firmware_elf_path() {
  if (const char* p = std::getenv("EV40_FIRMWARE_ELF")) return p;
  return EV40_FIRMWARE_ELF;
}

// Loaded on the first call and kept for the whole process, so a later change of the path doesn't
// reach it, while the boot methods ask for the path each time.
const ElfImage& firmware_elf() {
  static std::optional<ElfImage> elf = [] {
    std::string err;
    auto e = ElfImage::load(firmware_elf_path(), err);
    if (!e) {
      std::fprintf(stderr, "harness: %s\n", err.c_str());
      std::abort();
    }
    return e;
  }();
  return *elf;
}

void FirmwareTest::SetUp() {
  make_board({});
}

void FirmwareTest::TearDown() {
  board_.reset();
}

// The old board is destroyed before the new one is built, so references into it end here. The IIC
// trace setting is applied only at this point.
void FirmwareTest::make_board(BoardOptions opts) {
  board_.reset();
  board_ = std::make_unique<Board>(opts);
  // As for ev40sim, the environment can switch idle skipping off for a
  // whole test run, to compare results and times.
  if (const char* e = std::getenv("EV40_NO_IDLE_SKIP"); e && *e && std::string_view(e) != "0")
    board_->cpu().set_idle_skip(false);
  board_->bus().set_logger(nullptr);
  board_->iic().set_trace(trace_iic_);
  uart_.clear();
  // The observer holds this fixture's address, so the board must not outlive the fixture.
  board_->uart(0).add_tx_observer([this](uint8_t b) { uart_.push_back(static_cast<char>(b)); });
}

uint32_t FirmwareTest::sym(const std::string& name) {
  auto s = elf().symbol(name);
  EXPECT_TRUE(s.has_value()) << "no symbol " << name << " in the firmware";
  return s ? s->addr : 0;
}

void FirmwareTest::boot_to_main() {
  std::string err;
  ASSERT_TRUE(load_and_boot(*board_, firmware_elf_path(), BootMode::Rom, err)) << err;
  ASSERT_TRUE(run_to(sym("main"), seconds(1))) << "main not reached after reset";
}

void FirmwareTest::boot_ram() {
  std::string err;
  ASSERT_TRUE(load_and_boot(*board_, firmware_elf_path(), BootMode::Ram, err)) << err;
}

// A requested stop is resumed towards the same end time; other stops end the run. A zero limit
// runs nothing and gives false.
bool FirmwareTest::run_to(uint32_t addr, Picos limit) {
  Cpu& cpu = board_->cpu();
  bool had = cpu.has_breakpoint(addr);
  cpu.add_breakpoint(addr);
  Picos end = now() + limit;
  StopReason why = StopReason::None;
  while (now() < end) {
    why = board_->run_until(end);
    if (why != StopReason::Requested) break;
  }
  // A breakpoint the test had set itself stays.
  if (!had) cpu.remove_breakpoint(addr);
  // Stopping at some other breakpoint doesn't count as arriving.
  return why == StopReason::Breakpoint && cpu.pc() == addr;
}

// An unknown function and a failed call both give an empty result, with the failure already
// recorded.
std::optional<uint32_t> FirmwareTest::call(const std::string& fn, std::initializer_list<uint32_t> args, Picos limit) {
  uint32_t addr = sym(fn);
  if (!addr) return std::nullopt;
  EXPECT_LE(args.size(), 4u) << "call takes up to four arguments";
  std::vector<uint32_t> words(args);
  CallOutcome out = call_function(*board_, addr, words, limit);
  if (!out.r0) ADD_FAILURE() << fn << ": " << out.error;
  return out.r0;
}

void FirmwareTest::run_for(Picos dt) {
  // Fixed once, so resumed stops don't lengthen the run. A fault or breakpoint returns early
  // without recording a failure.
  Picos end = now() + dt;
  while (now() < end) {
    StopReason why = board_->run_until(end);
    if (why == StopReason::Fault || why == StopReason::Breakpoint) break;
  }
}

uint32_t FirmwareTest::read32(uint32_t addr) {
  uint32_t v = 0;
  EXPECT_TRUE(board_->bus().peek(addr, 4, v)) << "no memory at 0x" << std::hex << addr;
  return v;
}
uint16_t FirmwareTest::read16(uint32_t addr) {
  uint32_t v = 0;
  EXPECT_TRUE(board_->bus().peek(addr, 2, v)) << "no memory at 0x" << std::hex << addr;
  return static_cast<uint16_t>(v);
}
uint8_t FirmwareTest::read8(uint32_t addr) {
  uint32_t v = 0;
  EXPECT_TRUE(board_->bus().peek(addr, 1, v)) << "no memory at 0x" << std::hex << addr;
  return static_cast<uint8_t>(v);
}
void FirmwareTest::write32(uint32_t addr, uint32_t v) {
  EXPECT_TRUE(board_->bus().poke(addr, v, 4));
}
void FirmwareTest::write16(uint32_t addr, uint16_t v) {
  EXPECT_TRUE(board_->bus().poke(addr, v, 2));
}
void FirmwareTest::write8(uint32_t addr, uint8_t v) {
  EXPECT_TRUE(board_->bus().poke(addr, v, 1));
}

std::vector<uint8_t> FirmwareTest::read_bytes(uint32_t addr, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = read8(addr + static_cast<uint32_t>(i));
  return out;
}

void FirmwareTest::write_bytes(uint32_t addr, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) write8(addr + static_cast<uint32_t>(i), bytes[i]);
}

uint32_t FirmwareTest::reg_read(uint32_t addr, unsigned width) {
  return board_->bus().read(addr, width);
}
void FirmwareTest::reg_write(uint32_t addr, uint32_t v, unsigned width) {
  board_->bus().write(addr, v, width);
}

void FirmwareTest::uart_input(const std::string& bytes) {
  for (char c : bytes) board_->uart(0).receive(static_cast<uint8_t>(c));
}

// Keeps log order and repeats: a read, then 5 and 6 written to 0x20, gives (0x20, 5), (0x20, 6).
std::vector<std::pair<uint32_t, uint32_t>> FirmwareTest::writes(const std::vector<BusAccess>& log) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const BusAccess& a : log) {
    if (a.write) out.emplace_back(a.addr, a.value);
  }
  return out;
}

}  // namespace ev40::test
