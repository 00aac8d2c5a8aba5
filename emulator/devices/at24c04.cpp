/*
 * Follows a bus transaction as a small state machine and leaves the array update to a scheduled
 * event. start() chooses between reading and taking a word address, write() collects data in page_
 * with one bit per byte in page_mask_, and stop() hands both to the programming_ set and starts
 * the cycle. commit() later copies just the marked bytes into mem_. start_condition() has to run
 * before start(), which uses up the busy state it recorded.
 */
#include "devices/at24c04.h"

#include "core/state.h"

namespace ev40 {

namespace {

constexpr uint8_t kDeviceMask = 0xFC;  // 1010, A2, A1
constexpr uint8_t kDeviceCode = 0xA0;  // A2 = A1 = 0 on the board

}  // namespace

At24c04::At24c04(Scheduler& sched) : sched_(sched) {
  mem_.fill(0xFF);
}

At24c04::~At24c04() {
  // The event's callback captures this, so it must not outlive the object.
  sched_.cancel(cycle_);
}

void At24c04::reset() {
  // Power off: whatever was being programmed never makes it to the cells.
  sched_.cancel(cycle_);
  programming_mask_ = 0;
  phase_ = Phase::Idle;
  busy_at_start_ = false;
  page_mask_ = 0;
  counter_ = 0;
  block_ = 0;
}

void At24c04::start_condition() {
  busy_at_start_ = write_cycle_active();
}

bool At24c04::start(uint8_t address_byte) {
  // Any START ends the previous transaction; unprogrammed page data is dropped.
  page_mask_ = 0;
  phase_ = Phase::Idle;
  const bool busy = busy_at_start_ || write_cycle_active();
  busy_at_start_ = false;
  if ((address_byte & kDeviceMask) != kDeviceCode) return false;
  if (busy) return false;  // programming since before the START: no acknowledge
  // A read leaves counter_ alone, so a master can set the address in a write phase and then read
  // from it after a repeated START.
  if (address_byte & 1) {
    phase_ = Phase::ReadData;
  } else {
    block_ = (address_byte >> 1) & 1;
    phase_ = Phase::WordAddress;
  }
  return true;
}

bool At24c04::write(uint8_t byte) {
  switch (phase_) {
    case Phase::WordAddress:
      // Address byte 0xA2 and word address 0x35 give counter 0x135 and page base 0x130.
      counter_ = uint16_t((block_ << 8) | byte);
      page_base_ = counter_ & ~uint16_t(kPageSize - 1);
      page_mask_ = 0;
      phase_ = Phase::WriteData;
      return true;
    case Phase::WriteData: {
      unsigned i = counter_ & (kPageSize - 1);
      page_[i] = byte;
      page_mask_ |= uint16_t(1u << i);
      // After a byte at 0x13F the index wraps to 0 and the counter returns to 0x130.
      counter_ = uint16_t(page_base_ | ((i + 1) & (kPageSize - 1)));  // wraps within the page
      return true;
    }
    case Phase::ReadData:
    case Phase::Idle:
      return false;
  }
  return false;
}

uint8_t At24c04::read(bool master_acks) {
  if (phase_ != Phase::ReadData) return 0xFF;  // not driving the data line
  uint8_t v = mem_[counter_];
  counter_ = uint16_t((counter_ + 1) & (kSize - 1));
  if (!master_acks) phase_ = Phase::Idle;  // the master's last byte: wait for the STOP
  return v;
}

void At24c04::stop() {
  // A transaction that sent just a word address has an empty mask: it moves the counter but starts
  // no write cycle.
  if (phase_ == Phase::WriteData && page_mask_ != 0) {
    programming_ = page_;
    programming_mask_ = page_mask_;
    programming_base_ = page_base_;
    start_cycle();
  }
  page_mask_ = 0;
  phase_ = Phase::Idle;
}

void At24c04::abort() {
  page_mask_ = 0;
  phase_ = Phase::Idle;
}

void At24c04::start_cycle() {
  cycle_ = sched_.schedule_in(write_cycle_, [this](Picos) {
    // The id is cleared first, so the commit callback already sees the cycle as over.
    cycle_ = 0;
    commit();
  });
}

void At24c04::commit() {
  for (unsigned i = 0; i < kPageSize; ++i)
    if (programming_mask_ & (1u << i)) mem_[programming_base_ + i] = programming_[i];
  programming_mask_ = 0;
  if (on_commit_) on_commit_();
}

void At24c04::save(StateWriter& w) const {
  w.bytes(mem_.data(), mem_.size());
  w.u8(static_cast<uint8_t>(phase_));
  w.u8(block_);
  w.u16(counter_);
  w.bytes(page_.data(), page_.size());
  w.u16(page_mask_);
  w.u16(page_base_);
  w.u64(write_cycle_);
  w.bytes(programming_.data(), programming_.size());
  w.u16(programming_mask_);
  w.u16(programming_base_);
  // The write cycle's event, in its place.
  const Scheduler& s = sched_;
  s.save_event(w, cycle_);
}

void At24c04::load(StateReader& r) {
  sched_.cancel(cycle_);
  r.bytes(mem_.data(), mem_.size());
  uint8_t phase = r.u8();
  r.expect(phase <= static_cast<uint8_t>(Phase::ReadData), "an EEPROM phase out of range");
  // A bad phase fails the reader, yet loading goes on, so Idle keeps the enum valid.
  phase_ = phase <= static_cast<uint8_t>(Phase::ReadData) ? static_cast<Phase>(phase) : Phase::Idle;
  block_ = r.u8() & 1;
  counter_ = r.u16() & (kSize - 1);
  r.bytes(page_.data(), page_.size());
  page_mask_ = r.u16();
  // The mask 512 - 16 = 0x1F0 keeps the base page-aligned and below 512, so base plus index stays
  // inside the array.
  page_base_ = r.u16() & (kSize - kPageSize);
  write_cycle_ = r.u64();
  r.bytes(programming_.data(), programming_.size());
  programming_mask_ = r.u16();
  programming_base_ = r.u16() & (kSize - kPageSize);
  cycle_ = sched_.load_event(r, [this](Picos) {
    cycle_ = 0;
    commit();
  });
}

}  // namespace ev40
