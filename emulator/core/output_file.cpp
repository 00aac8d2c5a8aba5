/*
 * Writes files through stdio and turns a failure into one line of text for the caller. open()
 * picks the target: standard output, the path itself, or a temporary file that close() later
 * renames into place. In between, write(), print() and flush() share err_, where zero means no
 * failure and the first error stops further output. A caller needs close() to learn the result,
 * because the destructor drops a temporary file and reports nothing.
 */
#include "core/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace ev40 {

namespace {

// O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of waiting;
// the flag is cleared once open, so writes to a pipe with a reader wait
// for it as usual.
int open_nonblocking(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags, 0666);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

const char* output_reason(int err) {
  return err == ENXIO ? "no process is reading this FIFO" : std::strerror(err);
}

std::string output_error(const std::string& what, const std::string& path, int err) {
  return "cannot write " + what + " " + (path == "-" ? std::string("to standard output") : path) + ": " +
         output_reason(err);
}

std::FILE* open_output_stream(const std::string& path, int& err) {
  int fd = open_nonblocking(path, O_CREAT | O_TRUNC);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // Saved before ::close(), which may overwrite errno.
    err = errno;
    ::close(fd);
  }
  return f;
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() {
  if (f_ && owned_) std::fclose(f_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  f_ = nullptr;
  owned_ = false;
  tmp_.clear();
}

bool OutputFile::open(const std::string& path, const std::string& what, std::string& error, bool atomic) {
  discard();
  path_ = path;
  what_ = what;
  err_ = 0;
  if (path == "-") {
    f_ = stdout;
    return true;
  }
  struct stat st;
  // lstat() does not follow a symbolic link, so even in atomic mode a link is written through to
  // its target and not replaced by the rename.
  bool exists = ::lstat(path.c_str(), &st) == 0;
  int err = 0;
  if (atomic && (!exists || S_ISREG(st.st_mode))) {
    // For out.png in process 42 this gives out.png.tmp-42; a name in the same folder keeps the
    // rename within one file system.
    tmp_ = path + ".tmp-" + std::to_string(::getpid());
    ::unlink(tmp_.c_str());  // left by a process of the same id that died
    f_ = open_output_stream(tmp_, err);
    if (!f_) tmp_.clear();
  } else {
    f_ = open_output_stream(path, err);
  }
  if (!f_) {
    error = output_error(what, path, err);
    return false;
  }
  owned_ = true;
  return true;
}

void OutputFile::note_error(int err) {
  // A stored zero would read as no failure, so EIO stands in when neither err nor errno gives a
  // reason.
  if (err_ == 0) err_ = err ? err : (errno ? errno : EIO);
}

bool OutputFile::write(const void* data, size_t n) {
  if (!f_ || failed()) return false;
  if (n && std::fwrite(data, 1, n, f_) != n) {
    note_error();
    return false;
  }
  return true;
}

bool OutputFile::print(const char* format, ...) {
  if (!f_ || failed()) return false;
  va_list ap;
  va_start(ap, format);
  int n = std::vfprintf(f_, format, ap);
  va_end(ap);
  if (n < 0) {
    note_error();
    return false;
  }
  return true;
}

bool OutputFile::flush() {
  if (!f_ || failed()) return false;
  if (std::fflush(f_) != 0) {
    note_error();
    return false;
  }
  return true;
}

std::string OutputFile::error() const {
  return err_ ? output_error(what_, path_, err_) : std::string();
}

bool OutputFile::close(std::string& error) {
  if (!f_) {
    if (failed()) error = this->error();
    return !failed();
  }
  // Standard output is not closed below, so this flush is what brings out its late write errors.
  if (!failed() && std::fflush(f_) != 0) note_error();
  if (owned_) {
    if (std::fclose(f_) != 0) note_error();
  }
  f_ = nullptr;
  owned_ = false;
  if (!failed() && !tmp_.empty()) {
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) note_error();
  }
  if (!tmp_.empty() && failed()) ::unlink(tmp_.c_str());
  tmp_.clear();
  if (failed()) {
    error = this->error();
    return false;
  }
  return true;
}

bool write_whole_file(const std::string& path, const std::string& what, const void* data, size_t n,
                      std::string& error) {
  OutputFile f;
  if (!f.open(path, what, error, true)) return false;
  // The result can be ignored: a failure stays in err_, and close() then skips the rename and
  // reports it.
  f.write(data, n);
  return f.close(error);
}

}  // namespace ev40
