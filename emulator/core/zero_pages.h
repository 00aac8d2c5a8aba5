// Memory for the board's RAM and ROM: whole pages mapped from the kernel,
// which start as zero pages and become the process's own only when first
// written. A new vector's elements are left as those zeros rather than
// written, so an 8 MB SDRAM costs what the program actually writes to it
// (a run that stops at once touches none of it).
//
// Only for vectors made once at their full size (a vector that shrank and
// grows again inside its capacity would keep the old values).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace ev40 {

template <typename T>
struct ZeroPageAllocator {
  using value_type = T;
  ZeroPageAllocator() = default;
  template <typename U>
  ZeroPageAllocator(const ZeroPageAllocator<U>&) {}

  T* allocate(size_t n) {
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { munmap(p, n * sizeof(T)); }
  // Value-initialisation writes nothing: fresh pages are zero.
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroPageAllocator<U>&) const {
    return true;
  }
};

using WordMemory = std::vector<uint32_t, ZeroPageAllocator<uint32_t>>;

// Sets every word to zero, giving whole pages back to the kernel (they read
// as zeros again and cost nothing until written).
inline void clear_memory(WordMemory& m) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* bytes = reinterpret_cast<unsigned char*>(m.data());
  size_t n = m.size() * sizeof(uint32_t);
  if (n % page == 0 && reinterpret_cast<uintptr_t>(bytes) % page == 0 && madvise(bytes, n, MADV_DONTNEED) == 0) return;
  std::fill(m.begin(), m.end(), 0u);
}

}  // namespace ev40
