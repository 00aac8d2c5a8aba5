#include "devices/at24c04.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace ev40 {

namespace {

constexpr uint8_t kDeviceMask = 0xFC;  // 1010, A2, A1
constexpr uint8_t kDeviceCode = 0xA0;  // A2 = A1 = 0 on the board

}  // namespace

At24c04::At24c04(Scheduler& sched) : sched_(sched) {
  mem_.fill(0xFF);
}

At24c04::~At24c04() {
  sched_.cancel(cycle_);
}

bool At24c04::open_file(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  std::array<uint8_t, kSize> contents;
  contents.fill(0xFF);

  if (!fs::exists(st)) {
    // A new part comes erased.
    std::ofstream out(path, std::ios::binary);
    if (out) out.write(reinterpret_cast<const char*>(contents.data()), kSize);
    if (!out || !out.flush()) {
      error = "EEPROM file '" + path + "': cannot create it: " + std::strerror(errno);
      return false;
    }
  } else if (!fs::is_regular_file(st)) {
    error = "EEPROM file '" + path + "' is not a regular file";
    return false;
  } else {
    uintmax_t size = fs::file_size(path, ec);
    if (ec) {
      error = "EEPROM file '" + path + "': " + ec.message();
      return false;
    }
    if (size != kSize) {
      error = "EEPROM file '" + path + "' holds " + std::to_string(size) +
              " bytes; an AT24C04 image must be exactly 512 bytes";
      return false;
    }
  }

  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) {
    error = "EEPROM file '" + path + "': cannot open it for reading and writing: " + std::strerror(errno);
    return false;
  }
  f.read(reinterpret_cast<char*>(contents.data()), kSize);
  if (f.gcount() != static_cast<std::streamsize>(kSize)) {
    error = "EEPROM file '" + path + "': cannot read 512 bytes";
    return false;
  }
  f.clear();
  file_ = std::move(f);
  path_ = path;
  mem_ = contents;
  error_.clear();
  error_logged_ = false;
  return true;
}

bool At24c04::write_back() {
  if (!file_.is_open()) return true;
  file_.clear();
  file_.seekp(0);
  file_.write(reinterpret_cast<const char*>(mem_.data()), kSize);
  file_.flush();
  if (file_) return true;
  error_ = "EEPROM file '" + path_ + "': write failed: " + std::strerror(errno);
  if (!error_logged_) {
    // A model cannot stop the run; say it once and keep the contents in memory.
    std::cerr << "ev40sim: " << error_ << "\n";
    error_logged_ = true;
  }
  return false;
}

void At24c04::reset() {
  // Power off: whatever was being programmed never makes it to the cells.
  sched_.cancel(cycle_);
  programming_mask_ = 0;
  phase_ = Phase::Idle;
  page_mask_ = 0;
  counter_ = 0;
  block_ = 0;
}

bool At24c04::start(uint8_t address_byte) {
  // Any START ends the previous transaction; unprogrammed page data is dropped.
  page_mask_ = 0;
  phase_ = Phase::Idle;
  if ((address_byte & kDeviceMask) != kDeviceCode) return false;
  if (write_cycle_active()) return false;  // busy programming: no acknowledge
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
      counter_ = uint16_t((block_ << 8) | byte);
      page_base_ = counter_ & ~uint16_t(kPageSize - 1);
      page_mask_ = 0;
      phase_ = Phase::WriteData;
      return true;
    case Phase::WriteData: {
      unsigned i = counter_ & (kPageSize - 1);
      page_[i] = byte;
      page_mask_ |= uint16_t(1u << i);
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
  if (phase_ == Phase::WriteData && page_mask_ != 0) {
    programming_ = page_;
    programming_mask_ = page_mask_;
    programming_base_ = page_base_;
    cycle_ = sched_.schedule_in(write_cycle_, [this](Picos) {
      cycle_ = 0;
      commit();
    });
  }
  page_mask_ = 0;
  phase_ = Phase::Idle;
}

void At24c04::abort() {
  page_mask_ = 0;
  phase_ = Phase::Idle;
}

void At24c04::commit() {
  for (unsigned i = 0; i < kPageSize; ++i)
    if (programming_mask_ & (1u << i)) mem_[programming_base_ + i] = programming_[i];
  programming_mask_ = 0;
  write_back();
}

}  // namespace ev40
