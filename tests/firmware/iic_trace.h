// Reading the IIC controller's bus trace in firmware tests: as text, and as
// the EEPROM transactions it carried.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/iic.h"

namespace ev40::test {

// "S a0+ 2c+ R a1+ 5a<- P": S START, R repeated START, P STOP; a byte in hex,
// '<' when the device sent it, '+' acknowledged, '-' not.
inline std::string iic_text(const std::vector<IicEvent>& tr, size_t from = 0, size_t to = SIZE_MAX) {
  std::string s;
  char buf[16];
  for (size_t i = from; i < tr.size() && i < to; ++i) {
    const IicEvent& e = tr[i];
    switch (e.kind) {
      case IicEvent::Start:
        s += "S ";
        break;
      case IicEvent::RepStart:
        s += "R ";
        break;
      case IicEvent::Stop:
        s += "P ";
        break;
      case IicEvent::Byte:
        std::snprintf(buf, sizeof buf, "%02x%s%s ", e.byte, e.master_sent ? "" : "<", e.acked ? "+" : "-");
        s += buf;
        break;
    }
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// One EEPROM transaction from START to STOP: a byte write (address byte
// 0xa0/0xa2, word address, data) or a random read (that, a repeated START
// with 0xa1 and the bytes received).
struct EepromTxn {
  bool read = false;
  int addr = -1;              // 9-bit address the write phase set
  std::vector<uint8_t> data;  // written or received
  bool all_acked = true;      // every byte the master sent was acknowledged
  Picos start = 0, stop = 0;
};

inline std::vector<EepromTxn> eeprom_txns(const std::vector<IicEvent>& tr, size_t from = 0) {
  std::vector<EepromTxn> out;
  EepromTxn cur;
  int pos = -1;  // bytes since the last (repeated) START; -1 outside a transaction
  for (size_t i = from; i < tr.size(); ++i) {
    const IicEvent& e = tr[i];
    switch (e.kind) {
      case IicEvent::Start:
        cur = EepromTxn{};
        cur.start = e.time;
        pos = 0;
        break;
      case IicEvent::RepStart:
        pos = 0;
        break;
      case IicEvent::Stop:
        if (pos >= 0) {
          cur.stop = e.time;
          out.push_back(cur);
        }
        pos = -1;
        break;
      case IicEvent::Byte:
        if (pos < 0) break;
        if (e.master_sent && !e.acked) cur.all_acked = false;
        if (pos == 0) {
          if (e.byte & 1)
            cur.read = true;
          else
            cur.addr = ((e.byte >> 1) & 1) << 8;
        } else if (pos == 1 && !cur.read) {
          cur.addr |= e.byte;
        } else {
          cur.data.push_back(e.byte);
        }
        ++pos;
        break;
    }
  }
  return out;
}

}  // namespace ev40::test
