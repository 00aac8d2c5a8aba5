#include "core/jit/code_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace ev40::jit {

namespace {

size_t page_size() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

// A memory object that may be mapped executable: asks for it explicitly
// where the kernel knows the flag (a system that seals memfds against
// execution by default honours it), and without it on kernels older than
// the flag.
int executable_memfd() {
#ifdef MFD_EXEC
  int fd = memfd_create("ev40-jit", MFD_CLOEXEC | MFD_EXEC);
  if (fd >= 0 || errno != EINVAL) return fd;
#endif
  return memfd_create("ev40-jit", MFD_CLOEXEC);
}

}  // namespace

CodeBufferSettings& code_buffer_settings() {
  static CodeBufferSettings settings;
  return settings;
}

CodeBuffer::CodeBuffer(size_t size, Mapping want) {
  const size_t page = page_size();
  size_ = (size + page - 1) / page * page;
  if (want == Mapping::Dual) {
    const int fd = executable_memfd();
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(size_)) == 0) {
        void* w = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* x = w == MAP_FAILED ? MAP_FAILED : mmap(nullptr, size_, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        if (x != MAP_FAILED) {
          write_ = static_cast<uint8_t*>(w);
          exec_ = static_cast<uint8_t*>(x);
          mapping_ = Mapping::Dual;
        } else if (w != MAP_FAILED) {
          munmap(w, size_);
        }
      }
      ::close(fd);  // the mappings keep the object
    }
    if (write_) return;
  }
  void* p = mmap(nullptr, size_, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  write_ = exec_ = static_cast<uint8_t*>(p);
  mapping_ = Mapping::Single;
}

CodeBuffer::~CodeBuffer() {
  if (!write_) return;
  munmap(write_, size_);
  if (exec_ != write_) munmap(exec_, size_);
}

namespace {

// The whole pages covering [p, p + n) of a buffer starting at `base`, cut at its end.
void pages_of(const uint8_t* base, size_t size, const uint8_t*& p, size_t& n) {
  const size_t page = page_size();
  const size_t lo = static_cast<size_t>(p - base) / page * page;
  size_t hi = (static_cast<size_t>(p - base) + n + page - 1) / page * page;
  if (hi > size) hi = size;
  p = base + lo;
  n = hi > lo ? hi - lo : 0;
}

}  // namespace

bool CodeBuffer::open(const uint8_t* p, size_t n) {
  if (!write_) return false;
  if (mapping_ == Mapping::Dual) return true;
  pages_of(write_, size_, p, n);
  return mprotect(const_cast<uint8_t*>(p), n, PROT_READ | PROT_WRITE) == 0;
}

bool CodeBuffer::close(const uint8_t* p, size_t n) {
  if (!write_) return false;
  if (mapping_ == Mapping::Dual) return true;
  pages_of(write_, size_, p, n);
  return mprotect(const_cast<uint8_t*>(p), n, PROT_READ | PROT_EXEC) == 0;
}

}  // namespace ev40::jit
