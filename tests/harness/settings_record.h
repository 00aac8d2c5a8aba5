// The bicycle computer's settings record in the AT24C04, as tests build and
// read it: bytes 0..9 the identifier "QORLIN2016", 12..13 the wheel size in
// mm, 14..17 the total distance, 18..21 the total riding time (all
// big-endian), 22 the contrast, 23 the units.
#pragma once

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

}  // namespace ev40::test
