// The bicycle computer's settings record in the AT24C04, as tests build and
// read it: bytes 0..9 the identifier "QORLIN2016", 12..13 the wheel size in
// mm, 14..17 the total distance, 18..21 the total riding time (all
// big-endian), 22 the contrast, 23 the units. The firmware keeps a checked
// copy of bytes 12..23 at 32..46 with a commit byte at 48 (see saved_image).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace ev40::test {

inline constexpr char kRecordId[] = "QORLIN2016";
inline constexpr int kRecordIdBytes = 10;
inline constexpr int kRecordBytes = 24;

struct Record {
  uint16_t wheel = 2000;
  uint32_t total_distance = 0;
  uint32_t total_time = 0;
  uint8_t contrast = 15;
  uint8_t units = 1;

  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{wheel " << r.wheel << ", distance " << r.total_distance << ", time " << r.total_time << ", contrast "
            << unsigned(r.contrast) << ", units " << unsigned(r.units) << "}";
}

// A 512-byte EEPROM image holding `r`, every other byte `filler`.
inline std::vector<uint8_t> record_image(const Record& r, uint8_t filler = 0xFF) {
  std::vector<uint8_t> e(512, filler);
  for (int i = 0; i < kRecordIdBytes; ++i) e[i] = static_cast<uint8_t>(kRecordId[i]);
  e[12] = static_cast<uint8_t>(r.wheel >> 8);
  e[13] = static_cast<uint8_t>(r.wheel);
  for (int i = 0; i < 4; ++i) {
    e[14 + i] = static_cast<uint8_t>(r.total_distance >> (24 - 8 * i));
    e[18 + i] = static_cast<uint8_t>(r.total_time >> (24 - 8 * i));
  }
  e[22] = r.contrast;
  e[23] = r.units;
  return e;
}

// The fields of an EEPROM image (at least 24 bytes), the identifier unchecked.
inline Record decode_record(const std::vector<uint8_t>& e) {
  auto be32 = [&](int at) {
    return uint32_t(e[at]) << 24 | uint32_t(e[at + 1]) << 16 | uint32_t(e[at + 2]) << 8 | uint32_t(e[at + 3]);
  };
  Record r;
  r.wheel = static_cast<uint16_t>(e[12] << 8 | e[13]);
  r.total_distance = be32(14);
  r.total_time = be32(18);
  r.contrast = e[22];
  r.units = e[23];
  return r;
}

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection,
// no final xor): the check value of "123456789" is 0x29B1.
inline uint16_t crc16_ccitt(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

// The checked copy of a record's values at bytes 32..46 (the 12 value bytes,
// the sequence number, the CRC big-endian), and the commit byte at 48.
inline constexpr int kCopyAt = 32, kCopyLen = 15, kCommitAt = 48;
inline void put_copy(std::vector<uint8_t>& e, const Record& r, uint8_t seq) {
  std::vector<uint8_t> rec = record_image(r);
  std::copy(rec.begin() + 12, rec.begin() + kRecordBytes, e.begin() + kCopyAt);
  e[kCopyAt + 12] = seq;
  uint16_t crc = crc16_ccitt(&e[kCopyAt], 13);
  e[kCopyAt + 13] = static_cast<uint8_t>(crc >> 8);
  e[kCopyAt + 14] = static_cast<uint8_t>(crc);
}

// What a complete save of `r` leaves over `before`: the record, its copy
// under the sequence number after `before`'s commit byte, the commit byte.
inline std::vector<uint8_t> saved_image(const Record& r,
                                        std::vector<uint8_t> before = std::vector<uint8_t>(512, 0xFF)) {
  std::vector<uint8_t> rec = record_image(r);
  for (int i = 0; i < kRecordBytes; ++i)
    if (i != 10 && i != 11) before[i] = rec[i];
  const uint8_t seq = static_cast<uint8_t>(before[kCommitAt] + 1);
  put_copy(before, r, seq);
  before[kCommitAt] = seq;
  return before;
}

}  // namespace ev40::test
