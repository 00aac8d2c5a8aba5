// Fixture for tests that take interrupts: a foreground spin loop, test
// interrupt handlers written as machine code into unused SDRAM, and a log
// of the handlers that ran.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "harness/harness.h"
#include "harness/soc_regs.h"

namespace ev40::test {

class DispatchFixture : public FirmwareTest {
 protected:
  static constexpr uint32_t kImageStart = 0x0C100000;
  static constexpr uint32_t kIsrTable = soc::ISR_STARTADDRESS;
  static constexpr uint32_t kIntmsk = soc::INTMSK, kIspc = soc::I_ISPC;
  static constexpr uint32_t kGlobal = soc::BIT_GLOBAL;

  // Scratch SDRAM below the image (unused by the firmware).
  static constexpr uint32_t kSpin = 0x0C000100;      // "b .": the interrupted foreground
  static constexpr uint32_t kLogIndex = 0x0C000400;  // next free word of the log
  static constexpr uint32_t kLog = 0x0C000404;       // ids written by the test handlers
  static constexpr uint32_t kHandlers = 0x0C000800;  // test handlers, 0x100 apart
  static constexpr uint32_t kBranchSelf = 0xEAFFFFFE;

  static uint32_t isr_entry(unsigned source) { return kIsrTable + 0x20 + 4 * source; }

  // Writes test handler number n and returns its address. Built as an IRQ
  // handler:
  //   push {r0-r2}; append `id` to the log; I_ISPC := ack_bit;
  //   if (next != 0) *entry = next;      (rewrites a handler-table entry)
  //   pop {r0-r2}; subs pc, lr, #4
  uint32_t poke_handler(unsigned n, uint32_t id, uint32_t ack_bit, uint32_t entry = 0, uint32_t next = 0) {
    static constexpr std::array<uint32_t, 15> kCode = {
        0xE92D0007, 0xE59F0030, 0xE5901000, 0xE59F202C, 0xE4812004, 0xE5801000, 0xE59F0024, 0xE59F1024,
        0xE5801000, 0xE59F0020, 0xE59F1020, 0xE3510000, 0x15801000, 0xE8BD0007, 0xE25EF004,
    };
    const uint32_t h = kHandlers + 0x100 * n;
    for (size_t i = 0; i < kCode.size(); ++i) write32(h + 4 * i, kCode[i]);
    const uint32_t lit = h + 4 * kCode.size();
    write32(lit + 0x00, kLogIndex);
    write32(lit + 0x04, id);
    write32(lit + 0x08, kIspc);
    write32(lit + 0x0C, ack_bit);
    write32(lit + 0x10, entry);
    write32(lit + 0x14, next);
    if (read32(kLogIndex) < kLog || read32(kLogIndex) > kLog + 0x3F0) write32(kLogIndex, kLog);
    return h;
  }

  std::vector<uint32_t> handler_log() {
    std::vector<uint32_t> ids;
    for (uint32_t a = kLog; a < read32(kLogIndex); a += 4) ids.push_back(read32(a));
    return ids;
  }

  // Boots, runs sys_init, and leaves the foreground spinning at kSpin in
  // supervisor mode with IRQ enabled; the banner has gone out, UART output and
  // the log are cleared.
  void prepare_foreground() {
    boot_to_main();
    ASSERT_TRUE(call("sys_init").has_value());
    write32(kSpin, kBranchSelf);
    write32(kLogIndex, kLog);
    board().cpu().set_pc(kSpin);
    run_for(seconds(0.01));  // the banner leaves the transmit FIFO
    clear_uart();
  }

  // Opens a source the way the drivers do.
  void open_source(unsigned source, uint32_t handler) {
    write32(isr_entry(source), handler);
    reg_write(kIspc, 1u << source);
    reg_write(kIntmsk, reg_read(kIntmsk) & ~(kGlobal | (1u << source)));
  }
  // Unmasks a source, leaving its table entry as it is.
  void unmask(unsigned source) { reg_write(kIntmsk, reg_read(kIntmsk) & ~(kGlobal | (1u << source))); }
};

}  // namespace ev40::test
