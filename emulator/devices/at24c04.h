// Atmel AT24C04 serial EEPROM on the board's IIC bus: 512 bytes.
//
// Not memory-mapped: it is an IicSlave of the IIC controller. Address byte
// 1010 A2 A1 P0 R/W with A2 = A1 = 0 on the board: 0xA0/0xA2 write, 0xA1/0xA3
// read; P0 (bit 1) is bit 8 of the address in a write phase.
//
// Behaviour modelled:
// - One 9-bit internal address counter. A write phase loads it from P0 and
//   the word address; it then moves on by one for every byte read or written.
//   A read phase reads from the counter whatever its address byte's P0 (the
//   bit only matters in write phases), so a sequential read runs on across
//   the block boundary (255 to 256) and wraps from 511 to 0.
// - Writes go through a 16-byte page buffer: data bytes after the word
//   address fill the page of the counter, wrapping within that page (a 17th
//   byte overwrites the first). The page is programmed only on a STOP that
//   follows at least one whole data byte; a repeated START, or a master that
//   abandons the transaction, discards it.
// - The write cycle lasts write_cycle() (default kWriteCycle, 5 ms, the
//   part's maximum tWR) from the STOP. A part busy programming ignores the
//   bus from the START on: a transaction whose START came during the cycle
//   is not acknowledged, even if the cycle ends while its address byte is
//   on the bus (acknowledge polling works; a master that waits too little
//   loses its next transaction).
// - The new bytes reach the array when the write cycle ends; the commit
//   callback then hears of it (the board writes its --eeprom file there,
//   Board::open_eeprom). A power cut during the cycle (reset()) keeps the
//   old bytes of that page: a real part leaves cells it was programming
//   undefined, and of the outcomes it can produce the model takes the one
//   that is deterministic and consistent with what was programmed before.
//
// Left out: the write-protect pin (tied low on the board), supply levels,
// bus-level timing (the controller owns it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/scheduler.h"
#include "devices/iic.h"

namespace ev40 {

class StateReader;
class StateWriter;

class At24c04 : public IicSlave {
 public:
  static constexpr size_t kSize = 512;
  static constexpr unsigned kPageSize = 16;
  static constexpr Picos kWriteCycle = 5 * kPsPerMs;

  explicit At24c04(Scheduler& sched);
  ~At24c04() override;
  At24c04(const At24c04&) = delete;
  At24c04& operator=(const At24c04&) = delete;

  // Called after every write cycle that changed the array, with data()
  // holding the new contents.
  void set_on_commit(std::function<void()> fn) { on_commit_ = std::move(fn); }

  // The memory, address 0 first (erased, 0xFF, until loaded).
  std::array<uint8_t, kSize>& data() { return mem_; }
  const std::array<uint8_t, kSize>& data() const { return mem_; }

  // Power off and on: a transaction and a write cycle in progress are lost,
  // the counter restarts at 0, the contents stay.
  void reset();

  bool write_cycle_active() const { return sched_.scheduled(cycle_); }
  // The write-cycle time: a parameter of the part (its datasheet gives at
  // most 5 ms); tests lengthen it to check a master's margin.
  void set_write_cycle(Picos t) { write_cycle_ = t; }
  Picos write_cycle() const { return write_cycle_; }
  // The internal address counter (tests).
  uint16_t address_counter() const { return counter_; }

  // Snapshots: contents, transaction and write cycle in progress (the file
  // binding is the front end's, not part of the state).
  void save(StateWriter& w) const;
  void load(StateReader& r);

  // IicSlave.
  void start_condition() override;
  bool start(uint8_t address_byte) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool master_acks) override;
  void stop() override;
  void abort() override;

 private:
  enum class Phase { Idle, WordAddress, WriteData, ReadData };

  void commit();
  void start_cycle();

  Scheduler& sched_;
  std::array<uint8_t, kSize> mem_;
  Phase phase_ = Phase::Idle;
  bool busy_at_start_ = false;  // the last START came during a write cycle
  uint8_t block_ = 0;           // P0 of the current write phase
  uint16_t counter_ = 0;        // 9 bits
  std::array<uint8_t, kPageSize> page_{};
  uint16_t page_mask_ = 0;  // bytes of page_ written in this transaction
  uint16_t page_base_ = 0;
  Picos write_cycle_ = kWriteCycle;
  Scheduler::EventId cycle_ = 0;
  // Bytes being programmed by the current write cycle.
  std::array<uint8_t, kPageSize> programming_{};
  uint16_t programming_mask_ = 0;
  uint16_t programming_base_ = 0;
  std::function<void()> on_commit_;
};

}  // namespace ev40
