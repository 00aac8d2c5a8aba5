// Board state as bytes: what a snapshot holds.
//
// StateWriter appends little-endian fields to a byte buffer; StateReader
// reads them back in the same order. A reader never reads past its end: a
// short or malformed buffer makes every further read return zeroes and
// sets failed(), and the loading code checks ranges with expect() before it
// uses a value, so a damaged snapshot is refused, never trusted.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace ev40 {

class StateWriter {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void bytes(const void* p, size_t n) {
    u64(n);
    raw(p, n);
  }
  void str(const std::string& s) { bytes(s.data(), s.size()); }
  template <typename T, typename A>
  void words(const std::vector<T, A>& v) {
    bytes(v.data(), v.size() * sizeof(T));
  }
  // A marker between sections, so a reader out of step is caught at once.
  void tag(uint32_t t) { u32(t); }

  std::vector<uint8_t>& buffer() { return buf_; }

 private:
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);  // the board is little-endian, like the host
  }
  std::vector<uint8_t> buf_;
};

class StateReader {
 public:
  explicit StateReader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t u8() {
    uint8_t v = 0;
    raw(&v, 1);
    return v;
  }
  bool boolean() {
    uint8_t v = u8();
    expect(v <= 1, "a flag out of range");
    return v == 1;
  }
  uint16_t u16() {
    uint16_t v = 0;
    raw(&v, 2);
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    raw(&v, 4);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    raw(&v, 8);
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  // Exactly `n` bytes into `p` (the size is part of the data and checked).
  void bytes(void* p, size_t n) {
    uint64_t len = u64();
    if (!expect(len == n, "a block of the wrong size")) {
      std::memset(p, 0, n);
      return;
    }
    raw(p, n);
  }
  // A block of at most `max` bytes.
  std::string str(size_t max = 4096) {
    uint64_t len = u64();
    if (!expect(len <= max && len <= remaining(), "a text of impossible length")) return {};
    std::string s(static_cast<size_t>(len), '\0');
    raw(s.data(), s.size());
    return s;
  }
  template <typename T, typename A>
  void words(std::vector<T, A>& v) {
    bytes(v.data(), v.size() * sizeof(T));
  }
  void tag(uint32_t t) { expect(u32() == t, "a section out of place"); }

  // Records the first problem; false when `ok` is false.
  bool expect(bool ok, const char* what) {
    if (!ok && error_.empty()) error_ = what;
    return ok;
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  size_t remaining() const { return failed() ? 0 : data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  void raw(void* p, size_t n) {
    if (failed() || data_.size() - pos_ < n) {
      expect(false, "the data ends early");
      std::memset(p, 0, n);
      return;
    }
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace ev40
