#include "board/eeprom_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ev40 {

namespace {

EepromFile::WriteFn& write_hook() {
  static EepromFile::WriteFn fn;
  return fn;
}

ssize_t write_at(int fd, const void* data, size_t n, off_t at) {
  if (write_hook()) return write_hook()(fd, data, n, at);
  return ::pwrite(fd, data, n, at);
}

// Writes all n bytes at `at`; false with errno set on failure.
bool write_all(int fd, const uint8_t* data, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = write_at(fd, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `path` holding `contents` or nothing at all: the bytes go to a
// temporary file in the same folder, reach the disk, and the file is then
// linked under its name (which fails rather than replace a file another
// process created meanwhile; that one is then used).
bool create_erased(const std::string& path, const EepromFile::Contents& contents, std::string& error) {
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "EEPROM file '" + path + "': cannot create it: " + std::strerror(errno);
    return false;
  }
  bool ok = write_all(fd, contents.data(), contents.size(), 0) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) {
    error = "EEPROM file '" + path + "': cannot create it: " + std::strerror(err);
    return false;
  }
  // The new name reaches the disk too.
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

}  // namespace

void EepromFile::set_write_hook(WriteFn fn) {
  write_hook() = std::move(fn);
}

EepromFile::~EepromFile() {
  close_file();
}

void EepromFile::close_file() {
  if (fd_ < 0) return;
  if (dirty_) ::fdatasync(fd_);
  ::close(fd_);  // releases the lock
  fd_ = -1;
}

bool EepromFile::open(const std::string& path, Contents& contents, std::string& error) {
  const std::string what = "EEPROM file '" + path + "'";
  Contents read_back;
  read_back.fill(0xFF);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      error = what + ": " + std::strerror(errno);
      return false;
    }
    // A new part comes erased.
    if (!create_erased(path, read_back, error)) return false;
  } else if (!S_ISREG(st.st_mode)) {
    error = what + " is " + kind_of(st.st_mode) + ", not a regular file";
    return false;
  }
  // Not following the path blindly: O_NONBLOCK so that a FIFO put there
  // meanwhile cannot hold the open, then the open file itself is checked.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = what + ": cannot open it for reading and writing: " + std::strerror(errno);
    return false;
  }
  auto refuse = [&](const std::string& why) {
    ::close(fd);
    error = why;
    return false;
  };
  if (::fstat(fd, &st) != 0) return refuse(what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(what + " is " + kind_of(st.st_mode) + ", not a regular file");
  if (st.st_size != static_cast<off_t>(kSize))
    return refuse(what + " holds " + std::to_string(st.st_size) + " bytes; an AT24C04 image must be exactly 512 bytes");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return refuse(what + " is in use by another emulator");
    return refuse(what + ": cannot lock it: " + std::strerror(errno));
  }
  ssize_t got = ::pread(fd, read_back.data(), kSize, 0);
  if (got != static_cast<ssize_t>(kSize))
    return refuse(what + ": cannot read 512 bytes" + (got < 0 ? std::string(": ") + std::strerror(errno) : ""));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  close_file();
  fd_ = fd;
  path_ = path;
  dirty_ = false;
  last_sync_ = std::chrono::steady_clock::now();
  contents = read_back;
  return true;
}

bool EepromFile::write(const Contents& contents, std::string& error) {
  if (fd_ < 0) return true;
  if (!write_all(fd_, contents.data(), kSize, 0)) {
    error = "EEPROM file '" + path_ + "': write failed: " + std::strerror(errno);
    return false;
  }
  dirty_ = true;
  // On disk at a bounded rate: the sync costs a millisecond or more.
  auto now = std::chrono::steady_clock::now();
  if (now - last_sync_ >= kSyncEvery) return sync(error);
  return true;
}

bool EepromFile::sync(std::string& error) {
  if (fd_ < 0 || !dirty_) return true;
  last_sync_ = std::chrono::steady_clock::now();
  if (::fdatasync(fd_) != 0) {
    error = "EEPROM file '" + path_ + "': write failed: " + std::strerror(errno);
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace ev40
