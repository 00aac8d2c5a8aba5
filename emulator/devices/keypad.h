// The S3CEV40's 16-key keypad on bank 3.
//
// Window 0x06000000, 0x20 bytes, read-only. Address lines A1..A4 select the
// rows, active low; the board reads one row at a time:
//   0x1C (A1 low) keys 0 1 2 3    0x1A (A2 low) keys 4 5 6 7
//   0x16 (A3 low) keys 8 9 A B    0x0E (A4 low) keys C D E F
// In each byte bits 3..0 are the row's keys from left to right (bit 3 the
// first of the four), 0 while the key is down. A read with several of A1..A4
// low sees the rows wired together (a bit is 0 if its key is down in any
// selected row); with none low it sees no key (0x0F). The keypad drives only
// data lines D0..D3: bits 7..4 read 0 (the data-bus pull-ups are off on this
// board), so a row with no key down reads 0x0F. A0 is not decoded; a wider
// access is made of byte reads at consecutive addresses, as the memory
// controller does on this 8-bit bank.
// Only the four row addresses are declared registers; the rest of the window
// is unimplemented (the bus logs it).
//
// Interrupt: no line of its own. While any key's contact is closed the
// keypad pulls its interrupt pin low (PG1, EINT1, on the board); the port model turns the edge into the
// external interrupt as EXTINT selects.
//
// Contact bounce (off by default, set_bounce): each press and each release
// chatters deterministically before it settles, 3 ms at a press and 3.2 ms at
// a release, with four short opposite contacts in between; the row data and
// the pin follow every change. The same timings apply to every key and every
// press.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/device.h"
#include "core/pins.h"
#include "core/scheduler.h"

namespace ev40 {

class Keypad final : public Device {
 public:
  static constexpr uint32_t kBase = 0x06000000;
  static constexpr uint32_t kSize = 0x20;
  static constexpr unsigned kKeys = 16;

  // A read selects rows with address lines A1..A4 (0: selected); the four
  // addresses that select one row each are the registers. Bits 3..0 are
  // the row's columns, 0 for a closed key.
  enum Reg : unsigned { KEYPAD_ROW3, KEYPAD_ROW2, KEYPAD_ROW1, KEYPAD_ROW0 };
  static constexpr RegDef kRegs[] = {
      RegDef(KEYPAD_ROW3, "KEYPAD_ROW3", 0x0E).resets_to(0xFF).ro(0xFF).byte(),  // keys C..F
      RegDef(KEYPAD_ROW2, "KEYPAD_ROW2", 0x16).resets_to(0xFF).ro(0xFF).byte(),  // keys 8..B
      RegDef(KEYPAD_ROW1, "KEYPAD_ROW1", 0x1A).resets_to(0xFF).ro(0xFF).byte(),  // keys 4..7
      RegDef(KEYPAD_ROW0, "KEYPAD_ROW0", 0x1C).resets_to(0xFF).ro(0xFF).byte(),  // keys 0..3
  };
  static_assert(ids_unique(kRegs));

  // `eint_port`/`eint_pin`: the interrupt input the keypad pulls low while
  // a key is down (the board's wiring).
  Keypad(Scheduler& sched, Pins& pins, Port eint_port, unsigned eint_pin);
  ~Keypad() override;

  // The matrix decodes the address, not a register: a read of any width on
  // this 8-bit bank is one row read per byte, each at its own address.
  uint32_t read(const RegDef& reg, uint32_t offset, unsigned width) override;
  uint64_t stable_until(const RegDef& reg) const override;

  // Press or release key `code` (0x0..0xF); other codes are ignored.
  void set_key(unsigned code, bool down);
  void set_bounce(bool on) { bounce_ = on; }
  bool key_down(unsigned code) const { return code < kKeys && held_[code]; }
  // The byte a read of bank-3 address 0x06000000 + offset returns.
  uint8_t row_byte(uint32_t offset) const;

 private:
  uint32_t value(const RegDef& reg) const override { return row_byte(reg.offset); }
  // Keys are the user's: a reset keeps the keys held down (their contacts
  // settle at once) and drives the interrupt pin accordingly.
  void on_reset() override;
  void save_state(StateWriter& w) const override;
  void load_state(StateReader& r) override;
  void contact(unsigned code, bool closed);
  void bounce_step(unsigned code, Picos when);
  void update_line();
  void matrix_changed();

  Scheduler& sched_;
  Pins& pins_;
  Port eint_port_;
  unsigned eint_pin_;
  bool bounce_ = false;
  std::array<bool, kKeys> held_{};    // what the user does
  std::array<bool, kKeys> closed_{};  // the contact as the matrix sees it
  // The byte the rows give for each row selection (closed_ in another form).
  std::array<uint8_t, 16> rows_ = {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F,
                                   0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
  std::array<uint8_t, kKeys> step_{};  // next step of the chatter pattern
  std::array<Scheduler::EventId, kKeys> chatter_{};
  bool line_low_ = false;
  bool line_known_ = false;
};

}  // namespace ev40
