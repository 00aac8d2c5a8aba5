// Test harness: the real firmware image on the emulated board.
//
//   class MyTest : public ev40::test::FirmwareTest {};
//   TEST_F(MyTest, Something) {
//     boot_to_main();                       // reset from ROM, stop at `main`
//     call("sys_init");                     // run a firmware function to its return
//     EXPECT_EQ(read32("INTMSK_addr"), ...);
//     EXPECT_EQ(read8(sym("wheelTick")), 1);
//     recording([&] { call("port_init"); });// device accesses with their time
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/elf_image.h"

namespace ev40::test {

// Path of the firmware ELF built by this build tree.
std::string firmware_elf_path();

// The ELF, loaded once per test binary.
const ElfImage& firmware_elf();

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Board& board() { return *board_; }
  const ElfImage& elf() { return firmware_elf(); }
  // Recreate the board with other options (EEPROM file, strict mode).
  void make_board(BoardOptions opts);
  // Fixtures that read the IIC bus trace set this in their constructor:
  // every board they get records it.
  bool trace_iic_ = false;

  // Loads the image into ROM, powers on and runs the real start-up code
  // until `main` is about to execute (fails the test if it is not reached
  // within 1 s of emulated time).
  void boot_to_main();
  // Loads the image into SDRAM by its run addresses and starts at `main`
  // (as --boot ram), stopped at its first instruction.
  void boot_ram();

  // Address of a symbol (function or variable); fails the test if missing.
  uint32_t sym(const std::string& name);

  // Calls a firmware function with up to four word arguments in the current
  // processor mode, running the board (interrupts included) until it
  // returns or `limit` of emulated time passes (then the test fails and
  // nullopt comes back). Returns r0.
  std::optional<uint32_t> call(const std::string& fn, std::initializer_list<uint32_t> args = {},
                               Picos limit = seconds(10));

  // Runs the board for `dt` of emulated time from where it stands.
  void run_for(Picos dt);
  // Runs until the PC reaches `addr` (breakpoint) or `limit` passes.
  bool run_to(uint32_t addr, Picos limit = seconds(10));
  Picos now() { return board_->scheduler().now(); }

  // Memory (SDRAM/ROM/SRAM, no device side effects) by address.
  uint32_t read32(uint32_t addr);
  uint16_t read16(uint32_t addr);
  uint8_t read8(uint32_t addr);
  void write32(uint32_t addr, uint32_t v);
  void write16(uint32_t addr, uint16_t v);
  void write8(uint32_t addr, uint8_t v);
  std::vector<uint8_t> read_bytes(uint32_t addr, size_t n);
  void write_bytes(uint32_t addr, const std::vector<uint8_t>& bytes);
  // Device registers through the bus, with their side effects (like the CPU).
  uint32_t reg_read(uint32_t addr, unsigned width = 4);
  void reg_write(uint32_t addr, uint32_t v, unsigned width = 4);

  // UART0: bytes the board sent so far; clears on request.
  const std::string& uart_output() const { return uart_; }
  void clear_uart() { uart_.clear(); }
  void uart_input(const std::string& bytes);

  // Device accesses (not RAM) made by the CPU while `fn` runs.
  template <typename F>
  std::vector<BusAccess> recording(F&& fn) {
    std::vector<BusAccess> log;
    board_->bus().set_tracer([&](const BusAccess& a) { log.push_back(a); });
    fn();
    board_->bus().set_tracer(nullptr);
    return log;
  }
  // Only the writes of a recording, as (address, value) pairs.
  static std::vector<std::pair<uint32_t, uint32_t>> writes(const std::vector<BusAccess>& log);

 private:
  std::unique_ptr<Board> board_;
  std::string uart_;
};

}  // namespace ev40::test
