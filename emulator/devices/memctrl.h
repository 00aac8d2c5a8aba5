// Memory controller of the S3C44B0X.
//
// Window: 0x01C80000, 0x34 bytes. No interrupt lines.
// Collaborator: the bus, which charges every access the cycles of its bank.
//
// How the registers turn into cycles (pushed to the bus on every write and
// on reset, as BankTiming{width, first, next}):
// - Width: BWSCON's DWn field (bits 4n+1..4n) for banks 1..7: 00 8-bit,
//   01 16-bit, 10 32-bit (11, reserved, is taken as 32-bit). Bank 0's
//   field (bits 2..1) is read-only and comes from the OM pins: 16-bit on
//   this board, so BWSCON reads 0x2 after reset.
// - ROM/SRAM banks (0..5, and 6/7 with MT = BANKCONn[16:15] = 00): one
//   transfer of the bank's width costs
//       first = Tacs + Tcos + Tacc + Tcoh + Tcah   (at least 1)
//   where Tacs [14:13], Tcos [12:11], Tcoh [7:6], Tcah [5:4] code 0, 1, 2,
//   4 clocks and Tacc [10:8] codes 1, 2, 3, 4, 6, 8, 10, 14 clocks. Each
//   further transfer of a wider access (a word on a 16-bit bus) costs
//   next = first without page mode (PMC [1:0] = 00), or Tacp [3:2]
//   (2, 3, 4, 6 clocks) in page mode.
//   The firmware's values: bank 0 (0x400) 16-bit, 6 + 6 cycles for a word;
//   banks 1 and 3 (0x7FFC) 8-bit, 4+4+14+4+4 = 30 cycles a byte.
// - SDRAM banks (6/7 with MT = 11): first = Trcd + CL, with Trcd
//   BANKCONn[3:2] = 2, 3, 4 clocks (11 taken as 4) and the CAS latency
//   CL = MRSRBn[6:4] (1, 2, 3 clocks; other codes taken as 3);
//   next = 1 (one more halfword of the same burst). The firmware's 0x18000
//   and MRSRB6 0x20 give 2 + 2 = 4 cycles for the first halfword, 5 for a
//   word.
// - Reset: BWSCON 0 (+ OM bits), BANKCON0..5 0x0700 (Tacc 14),
//   BANKCON6/7 0x18008 (SDRAM, Trcd 4), REFRESH 0xAC0000, BANKSIZE 0,
//   MRSRB6/7 0 (undefined on the chip; CL 1 here).
//
// Left out and judgement calls:
// - Wait-pin (WSn) and byte-lane (STn) control, FP/EDO DRAM (MT 01, 10:
//   timed as ROM/SRAM from the same fields), the refresh cycles SDRAM
//   steals (REFRESH stored only), bank sizes and mapping (BANKSIZE stored
//   only; the board's memory map is fixed), the mode register set command.
// - Every access is charged as non-sequential; sequential bursts across
//   instructions are the bus's business (it may use `next`).
#pragma once

#include <array>
#include <cstdint>

#include "core/bus.h"
#include "core/device.h"

namespace ev40 {

class MemoryController final : public Device {
 public:
  static constexpr uint32_t kBase = 0x01C80000, kSize = 0x34;
  // Bank 0's bus width from the OM[1:0] pins (01 = 16-bit on the S3CEV40).
  static constexpr uint32_t kOmBank0Width = 1;

  static constexpr RegDef kRegs[] = {
      {"BWSCON", 0x00, 0x00000000 | (kOmBank0Width << 1), Access::RW},
      {"BANKCON0", 0x04, 0x00000700, Access::RW},
      {"BANKCON1", 0x08, 0x00000700, Access::RW},
      {"BANKCON2", 0x0C, 0x00000700, Access::RW},
      {"BANKCON3", 0x10, 0x00000700, Access::RW},
      {"BANKCON4", 0x14, 0x00000700, Access::RW},
      {"BANKCON5", 0x18, 0x00000700, Access::RW},
      {"BANKCON6", 0x1C, 0x00018008, Access::RW},
      {"BANKCON7", 0x20, 0x00018008, Access::RW},
      {"REFRESH", 0x24, 0x00AC0000, Access::RW},
      {"BANKSIZE", 0x28, 0x00000000, Access::RW},
      {"MRSRB6", 0x2C, 0x00000000, Access::RW},
      {"MRSRB7", 0x30, 0x00000000, Access::RW},
  };

  explicit MemoryController(Bus& bus);

  std::span<const RegDef> registers() const override { return kRegs; }
  uint32_t read(const RegDef& reg, uint32_t offset, unsigned width) override;
  void write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) override;
  void reset() override;
  uint64_t stable_until(const RegDef&) const override { return kNever; }

  // The timing of a bank as computed from the current registers.
  BankTiming timing(unsigned bank) const;
  // The timing from register values alone (bwscon, the bank's BANKCON and
  // its MRSRB for banks 6/7).
  static BankTiming compute_timing(unsigned bank, uint32_t bwscon, uint32_t bankcon, uint32_t mrsr);

 private:
  void push_timings();

  Bus& bus_;
  std::array<uint32_t, 13> regs_{};
};

}  // namespace ev40
