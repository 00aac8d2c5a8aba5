// Fixed-width scalar types and the constants shared by the whole firmware.
//
// Every variable of the firmware uses one of these types; counters wrap at
// their width. The header is plain C/C++ and can also be included by host
// code (tests) because every width is the same on both sides.
#ifndef COMMON_TYPES_H
#define COMMON_TYPES_H

#ifndef __ASSEMBLER__

#include <stddef.h>  // NULL (a compiler-provided freestanding header)

typedef unsigned char boolean;

typedef unsigned char uint8;
typedef unsigned short uint16;
typedef unsigned int uint32;
typedef unsigned long long uint64;

typedef signed char int8;
typedef signed short int16;
typedef signed int int32;
typedef signed long long int64;

static_assert(sizeof(uint8) == 1 && sizeof(uint16) == 2 && sizeof(uint32) == 4 && sizeof(uint64) == 8,
              "unsigned widths");
static_assert(sizeof(int8) == 1 && sizeof(int16) == 2 && sizeof(int32) == 4 && sizeof(int64) == 8, "signed widths");

constexpr boolean TRUE = 1;
constexpr boolean FALSE = 0;
constexpr uint8 ON = 1;
constexpr uint8 OFF = 0;

constexpr uint8 MAX_UINT8 = 0xFFu;
constexpr uint8 MIN_UINT8 = 0u;
constexpr uint16 MAX_UINT16 = 0xFFFFu;
constexpr uint16 MIN_UINT16 = 0u;
constexpr uint32 MAX_UINT32 = 0xFFFFFFFFu;
constexpr uint32 MIN_UINT32 = 0u;
constexpr uint64 MAX_UINT64 = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64 MIN_UINT64 = 0ull;

constexpr int8 MAX_INT8 = 127;
constexpr int8 MIN_INT8 = -128;
constexpr int16 MAX_INT16 = 32767;
constexpr int16 MIN_INT16 = -32768;
constexpr int32 MAX_INT32 = 2147483647;
constexpr int32 MIN_INT32 = -MAX_INT32 - 1;
constexpr int64 MAX_INT64 = 9223372036854775807ll;
constexpr int64 MIN_INT64 = -MAX_INT64 - 1;

#endif  // __ASSEMBLER__

#endif  // COMMON_TYPES_H
