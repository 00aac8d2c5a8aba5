#include "devices/memctrl.h"

#include "devices/reg_lanes.h"

namespace ev40 {

namespace {

constexpr unsigned kBwscon = 0, kBankcon0 = 1, kMrsrb6 = 11;

// Writable bits per register.
constexpr uint32_t kMasks[13] = {
    0xFFFFFFF8,                                                                // BWSCON: ENDIAN and DW0 are read-only
    0x7FFF,     0x7FFF,     0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x1FFFF, 0x1FFFF,  // BANKCON6/7 with MT
    0x00FFFFFF,                                                                // REFRESH
    0x000000F7,                                                                // BANKSIZE
    0x00000FFF, 0x00000FFF,                                                    // MRSRB6/7
};

constexpr uint16_t k0124[4] = {0, 1, 2, 4};
constexpr uint16_t kTacc[8] = {1, 2, 3, 4, 6, 8, 10, 14};
constexpr uint16_t kTacp[4] = {2, 3, 4, 6};
constexpr uint16_t kTrcd[4] = {2, 3, 4, 4};

uint8_t width_from_dw(uint32_t dw) {
  return dw == 0 ? 1 : dw == 1 ? 2 : 4;
}

}  // namespace

MemoryController::MemoryController(Bus& bus) : Device("memctrl", kBase, kSize), bus_(bus) {
  reset();
}

void MemoryController::reset() {
  for (unsigned i = 0; i < regs_.size(); ++i) regs_[i] = kRegs[i].reset;
  push_timings();
}

BankTiming MemoryController::compute_timing(unsigned bank, uint32_t bwscon, uint32_t bankcon, uint32_t mrsr) {
  BankTiming t;
  uint32_t dw = bank == 0 ? kOmBank0Width : (bwscon >> (4 * bank)) & 3;
  t.width_bytes = width_from_dw(dw);
  uint32_t mt = (bankcon >> 15) & 3;
  if (bank >= 6 && mt == 3) {
    uint32_t cl_code = (mrsr >> 4) & 7;
    uint16_t cl = cl_code <= 1 ? 1 : cl_code == 2 ? 2 : 3;
    t.first = static_cast<uint16_t>(kTrcd[(bankcon >> 2) & 3] + cl);
    t.next = 1;
    return t;
  }
  uint16_t first =
      static_cast<uint16_t>(k0124[(bankcon >> 13) & 3] + k0124[(bankcon >> 11) & 3] + kTacc[(bankcon >> 8) & 7] +
                            k0124[(bankcon >> 6) & 3] + k0124[(bankcon >> 4) & 3]);
  t.first = first == 0 ? 1 : first;
  t.next = (bankcon & 3) == 0 ? t.first : kTacp[(bankcon >> 2) & 3];
  return t;
}

BankTiming MemoryController::timing(unsigned bank) const {
  uint32_t mrsr = bank >= 6 ? regs_[kMrsrb6 + (bank - 6)] : 0;
  return compute_timing(bank, regs_[kBwscon], regs_[kBankcon0 + bank], mrsr);
}

void MemoryController::push_timings() {
  for (unsigned bank = 0; bank < 8; ++bank) bus_.set_bank_timing(bank, timing(bank));
}

uint32_t MemoryController::read(const RegDef& reg, uint32_t offset, unsigned width) {
  return lanes::extract(regs_[reg.offset / 4], reg, offset, width);
}

void MemoryController::write(const RegDef& reg, uint32_t offset, uint32_t value, unsigned width) {
  unsigned i = reg.offset / 4;
  uint32_t v = lanes::merge(regs_[i], reg, offset, value, width);
  regs_[i] = (v & kMasks[i]) | (kRegs[i].reset & ~kMasks[i]);
  push_timings();
}

}  // namespace ev40
