/*
 * Opens a path, examines the opened descriptor rather than the name, and copies the contents into
 * the caller's vector; a refusal or failure returns false with its reason in `error`.
 */
#include "core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ev40 {

namespace {

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

// Shortens exact multiples only, so a limit is never shown rounded: 33554432 gives "32 MB", 1536
// stays "1536 bytes".
std::string size_text(uint64_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KB";
  return std::to_string(n) + " bytes";
}

}  // namespace

bool read_input_file(const std::string& path, const std::string& what, size_t max_size, std::vector<uint8_t>& bytes,
                     std::string& error) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer (it is refused
  // just below); it has no effect on a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open " + what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = what + " " + path + " is " + kind_of(st.st_mode) + ", not a file";
    return false;
  }
  // A file of exactly `max_size` bytes passes. Checking before the resize keeps the allocation
  // within the limit.
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    error = what + " " + path + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
            size_text(max_size) + " " + what + "s are limited to";
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read() may deliver less than asked, so each pass continues at `got`. An empty file skips the
  // loop and succeeds; bytes appended after fstat() are not read.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;  // shrank meanwhile: what there is
    got += static_cast<size_t>(n);
  }
  // Cuts the zero-filled tail if the file shrank: sized for 100, 60 read, 60 kept.
  bytes.resize(got);
  return true;
}

}  // namespace ev40
