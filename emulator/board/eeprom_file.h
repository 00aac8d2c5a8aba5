// The file that keeps the AT24C04's contents between runs: exactly 512 raw
// bytes, address 0 first, as an EEPROM programmer would dump it.
//
// open() refuses anything but a regular file of exactly 512 bytes (a
// directory, a FIFO or a device is never read) and one that another
// emulator holds: the file is locked (flock, exclusive) for as long as it is
// open. A missing file is created erased (0xFF) atomically: written in full
// under a temporary name in the same folder, flushed to disk, then linked
// into place, so a failure (a full disk, say) leaves no file rather than a
// short one.
//
// write() rewrites the 512 bytes in place at offset 0 (one write, the file
// never truncated): the host's page cache has them at once, so they survive
// the emulator being killed; fdatasync puts them on disk at most kSyncEvery
// apart and on close, so a crash of the host loses at most that much and
// never leaves a torn or empty file (one 512-byte block, rewritten whole).
// Writing a new file and renaming it for every commit was measured too: at
// 200 times real time (about 167 commits a second) it costs more than the
// wall time there is. Every failure comes back as a one-line reason naming
// the file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/types.h>

namespace ev40 {

class EepromFile {
 public:
  static constexpr size_t kSize = 512;
  using Contents = std::array<uint8_t, kSize>;
  static constexpr std::chrono::milliseconds kSyncEvery{100};

  EepromFile() = default;
  ~EepromFile();
  EepromFile(const EepromFile&) = delete;
  EepromFile& operator=(const EepromFile&) = delete;

  // Opens the file and reads its contents. On failure returns false with the
  // reason in `error` and leaves `contents` and any earlier file alone.
  bool open(const std::string& path, Contents& contents, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes `contents` to the open file.
  bool write(const Contents& contents, std::string& error);
  // Puts what was written on disk now (also done on close).
  bool sync(std::string& error);

  // Tests: every write of file data (creating or committing) goes through
  // this instead of pwrite(2), so a full disk or an I/O error can be made up.
  using WriteFn = std::function<ssize_t(int fd, const void* data, size_t n, off_t at)>;
  static void set_write_hook(WriteFn fn);

 private:
  void close_file();

  int fd_ = -1;
  std::string path_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_sync_{};
};

}  // namespace ev40
