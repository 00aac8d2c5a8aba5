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

  enum Reg : unsigned {
    BWSCON,
    BANKCON0,
    BANKCON1,
    BANKCON2,
    BANKCON3,
    BANKCON4,
    BANKCON5,
    BANKCON6,
    BANKCON7,
    REFRESH,
    BANKSIZE,
    MRSRB6,
    MRSRB7,
  };
  static constexpr RegDef kRegs[] = {
      // ENDIAN and DW0 come from the pins: read-only.
      RegDef(BWSCON, "BWSCON", 0x00).resets_to(kOmBank0Width << 1).mask(0xFFFFFFF8).owned(0x7),
      RegDef(BANKCON0, "BANKCON0", 0x04).resets_to(0x00000700).mask(0x7FFF),
      RegDef(BANKCON1, "BANKCON1", 0x08).resets_to(0x00000700).mask(0x7FFF),
      RegDef(BANKCON2, "BANKCON2", 0x0C).resets_to(0x00000700).mask(0x7FFF),
      RegDef(BANKCON3, "BANKCON3", 0x10).resets_to(0x00000700).mask(0x7FFF),
      RegDef(BANKCON4, "BANKCON4", 0x14).resets_to(0x00000700).mask(0x7FFF),
      RegDef(BANKCON5, "BANKCON5", 0x18).resets_to(0x00000700).mask(0x7FFF),
      RegDef(BANKCON6, "BANKCON6", 0x1C).resets_to(0x00018008).mask(0x1FFFF),  // with MT
      RegDef(BANKCON7, "BANKCON7", 0x20).resets_to(0x00018008).mask(0x1FFFF),
      RegDef(REFRESH, "REFRESH", 0x24).resets_to(0x00AC0000).mask(0x00FFFFFF),
      RegDef(BANKSIZE, "BANKSIZE", 0x28).mask(0x000000F7),
      RegDef(MRSRB6, "MRSRB6", 0x2C).mask(0x00000FFF),
      RegDef(MRSRB7, "MRSRB7", 0x30).mask(0x00000FFF),
  };
  static_assert(ids_unique(kRegs));
  // The fields below by register (kMemoryControllerFields, after the class).
  std::span<const FieldDef> fields() const override;

  static constexpr Field BWSCON_DW(unsigned bank) { return {static_cast<uint8_t>(4 * bank), 2}; }
  static constexpr Field BANKCON_MT{15, 2};
  static constexpr Field BANKCON_TACS{13, 2};
  static constexpr Field BANKCON_TCOS{11, 2};
  static constexpr Field BANKCON_TACC{8, 3};
  static constexpr Field BANKCON_TOCH{6, 2};
  static constexpr Field BANKCON_TCAH{4, 2};
  static constexpr Field BANKCON_TACP{2, 2};
  static constexpr Field BANKCON_PMC{0, 2};
  static constexpr Field BANKCON_TRCD{2, 2};  // SDRAM banks (MT = 3)
  static constexpr Field MRSR_CL{4, 3};

  explicit MemoryController(Bus& bus);

  // The timing of a bank as computed from the current registers.
  BankTiming timing(unsigned bank) const;
  // The timing from register values alone (bwscon, the bank's BANKCON and
  // its MRSRB for banks 6/7).
  static BankTiming compute_timing(unsigned bank, uint32_t bwscon, uint32_t bankcon, uint32_t mrsr);

 private:
  void on_write(const RegDef& reg, uint32_t old, uint32_t written) override;
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;
  void push_timings();

  Bus& bus_;
};

// MemoryController's named fields by register, for descriptions of the model.
// BANKCON_TRCD is left out: it is TACP's bits read in SDRAM mode (MT = 3), and
// a description gives each bit one field.
inline constexpr FieldDef kMemoryControllerFields[] = {
    {"BWSCON", "DW1", MemoryController::BWSCON_DW(1)},   {"BWSCON", "DW2", MemoryController::BWSCON_DW(2)},
    {"BWSCON", "DW3", MemoryController::BWSCON_DW(3)},   {"BWSCON", "DW4", MemoryController::BWSCON_DW(4)},
    {"BWSCON", "DW5", MemoryController::BWSCON_DW(5)},   {"BWSCON", "DW6", MemoryController::BWSCON_DW(6)},
    {"BWSCON", "DW7", MemoryController::BWSCON_DW(7)},   {"BANKCON", "MT", MemoryController::BANKCON_MT},
    {"BANKCON", "TACS", MemoryController::BANKCON_TACS}, {"BANKCON", "TCOS", MemoryController::BANKCON_TCOS},
    {"BANKCON", "TACC", MemoryController::BANKCON_TACC}, {"BANKCON", "TOCH", MemoryController::BANKCON_TOCH},
    {"BANKCON", "TCAH", MemoryController::BANKCON_TCAH}, {"BANKCON", "TACP", MemoryController::BANKCON_TACP},
    {"BANKCON", "PMC", MemoryController::BANKCON_PMC},   {"MRSRB", "CL", MemoryController::MRSR_CL},
};
static_assert(fields_valid(MemoryController::kRegs, kMemoryControllerFields));
inline std::span<const FieldDef> MemoryController::fields() const {
  return kMemoryControllerFields;
}

}  // namespace ev40
