/*
 * Turns the stored bank registers into access timings and hands them to the bus. Writes, resets
 * and state loads all end in push_timings, which recomputes all eight banks, so no path needs to
 * know which register changed. The arithmetic in compute_timing uses only its arguments; timing
 * supplies the stored values.
 */
#include "devices/memctrl.h"

#include "core/state.h"

namespace ev40 {

namespace {

constexpr uint16_t k0124[4] = {0, 1, 2, 4};
constexpr uint16_t kTacc[8] = {1, 2, 3, 4, 6, 8, 10, 14};
constexpr uint16_t kTacp[4] = {2, 3, 4, 6};
constexpr uint16_t kTrcd[4] = {2, 3, 4, 4};

uint8_t width_from_dw(uint32_t dw) {
  return dw == 0 ? 1 : dw == 1 ? 2 : 4;
}

}  // namespace

MemoryController::MemoryController(Bus& bus) : Device("memctrl", kBase, kSize, kRegs), bus_(bus) {
  reset();
}

void MemoryController::on_reset() {
  push_timings();
}

BankTiming MemoryController::compute_timing(unsigned bank, uint32_t bwscon, uint32_t bankcon, uint32_t mrsr) {
  BankTiming t;
  uint32_t dw = bank == 0 ? kOmBank0Width : BWSCON_DW(bank).get(bwscon);
  t.width_bytes = width_from_dw(dw);
  uint32_t mt = BANKCON_MT.get(bankcon);
  if (bank >= 6 && mt == 3) {
    // Reset value 0x18008 with MRSRB 0: Trcd code 2 gives 4, CL code 0 gives 1, so first is 5.
    uint32_t cl_code = MRSR_CL.get(mrsr);
    uint16_t cl = cl_code <= 1 ? 1 : cl_code == 2 ? 2 : 3;
    t.first = static_cast<uint16_t>(kTrcd[BANKCON_TRCD.get(bankcon)] + cl);
    t.next = 1;
    return t;
  }
  uint16_t first = static_cast<uint16_t>(k0124[BANKCON_TACS.get(bankcon)] + k0124[BANKCON_TCOS.get(bankcon)] +
                                         kTacc[BANKCON_TACC.get(bankcon)] + k0124[BANKCON_TOCH.get(bankcon)] +
                                         k0124[BANKCON_TCAH.get(bankcon)]);
  t.first = first == 0 ? 1 : first;
  // With 0x0700, first is 14 and PMC is 0, so next is 14 too.
  t.next = BANKCON_PMC.get(bankcon) == 0 ? t.first : kTacp[BANKCON_TACP.get(bankcon)];
  return t;
}

BankTiming MemoryController::timing(unsigned bank) const {
  // Banks below 6 have no MRSRB, and bank - 6 would wrap; compute_timing ignores the 0 for them.
  uint32_t mrsr = bank >= 6 ? stored(MRSRB6 + (bank - 6)) : 0;
  return compute_timing(bank, stored(BWSCON), stored(BANKCON0 + bank), mrsr);
}

void MemoryController::push_timings() {
  for (unsigned bank = 0; bank < 8; ++bank) bus_.set_bank_timing(bank, timing(bank));
}

void MemoryController::on_write(const RegDef& /*reg*/, uint32_t /*old*/, uint32_t /*written*/) {
  push_timings();
}

void MemoryController::save_state(StateWriter& /*w*/) const {}

void MemoryController::load_state(StateReader& /*r*/) {
  push_timings();
}

}  // namespace ev40
