// Runs one of the test programs of this folder on a fresh board: loads its
// ELF as if flashed, powers on and runs until the program reaches `done` or
// `fail`, or a time limit passes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "board/loader.h"
#include "core/elf_image.h"

namespace ev40::test {

class TargetProgram {
 public:
  // A program of this folder by name.
  explicit TargetProgram(const std::string& name, BootMode mode = BootMode::Rom)
      : TargetProgram(std::string(EV40_TARGETS_DIR).append("/").append(name).append(".elf"), mode, Path{}) {}
  // Any ELF by its path.
  struct Path {};
  TargetProgram(const std::string& path, BootMode mode, Path) : path_(path) {
    std::string err;
    elf_ = ElfImage::load(path_, err);
    EXPECT_TRUE(elf_.has_value()) << err;
    board_ = std::make_unique<Board>();
    board_->bus().set_logger(nullptr);
    for (unsigned ch = 0; ch < 2; ++ch)
      board_->uart(ch).add_tx_observer([this, ch](uint8_t b) { uart_[ch].push_back(static_cast<char>(b)); });
    EXPECT_TRUE(load_and_boot(*board_, path_, mode, err)) << err;
  }

  Board& board() { return *board_; }
  // What the program sent on UART0 (UART1) so far.
  const std::string& uart(unsigned ch = 0) const { return uart_[ch]; }

  uint32_t sym(const std::string& name) const {
    auto s = elf_ ? elf_->symbol(name) : std::nullopt;
    EXPECT_TRUE(s.has_value()) << "no symbol " << name << " in " << path_;
    return s ? s->addr : 0;
  }

  // Runs until `done` (true, then 2 ms more for the UART to finish) or
  // `fail` (if the program has one) or the limit (false).
  bool run_to_done(Picos limit = seconds(1)) {
    Cpu& cpu = board_->cpu();
    uint32_t done = sym("done");
    auto fail = elf_ ? elf_->symbol("fail") : std::nullopt;
    cpu.add_breakpoint(done);
    if (fail) cpu.add_breakpoint(fail->addr);
    Picos end = board_->scheduler().now() + limit;
    while (board_->scheduler().now() < end) {
      StopReason why = board_->run_until(end);
      if (why == StopReason::Breakpoint) break;
    }
    cpu.remove_breakpoint(done);
    if (fail) {
      cpu.remove_breakpoint(fail->addr);
      EXPECT_NE(cpu.pc(), fail->addr) << path_ << " ended in fail";
    }
    if (cpu.pc() != done) return false;
    // The program spins at `done`: let the UART send what it still holds.
    Picos settle = board_->scheduler().now() + 2 * kPsPerMs;
    while (board_->scheduler().now() < settle) board_->run_until(settle);
    return true;
  }

  uint32_t word(uint32_t addr) const {
    uint32_t v = 0;
    EXPECT_TRUE(board_->bus().peek(addr, 4, v)) << std::hex << addr;
    return v;
  }

 private:
  std::string path_;
  std::optional<ElfImage> elf_;
  std::unique_ptr<Board> board_;
  std::string uart_[2];
};

}  // namespace ev40::test
