// Memory primitives the compiler may call on its own (structure copies and
// clears). The image links without a C library.
#include "common_types.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
  uint8* d = static_cast<uint8*>(dst);
  const uint8* s = static_cast<const uint8*>(src);
  while (n-- != 0) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  uint8* d = static_cast<uint8*>(dst);
  const uint8* s = static_cast<const uint8*>(src);
  if (d < s) {
    while (n-- != 0) *d++ = *s++;
  } else if (d > s) {
    d += n;
    s += n;
    while (n-- != 0) *--d = *--s;
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  uint8* d = static_cast<uint8*>(dst);
  while (n-- != 0) *d++ = static_cast<uint8>(c);
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const uint8* p = static_cast<const uint8*>(a);
  const uint8* q = static_cast<const uint8*>(b);
  for (; n != 0; --n, ++p, ++q) {
    if (*p != *q) return *p < *q ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
