// Small helpers shared by the board-support modules and the application:
// a register field changed in place, a handler's address for the handler
// table, and the text of a number for the console and the screen.
#ifndef BSP_HELPERS_H
#define BSP_HELPERS_H

#include "common_types.h"

// Changes the field of `reg` at `shift` (`mask` wide before shifting) to
// `value` by one read and one write; the other bits keep their value.
inline void set_field(volatile uint32& reg, unsigned shift, uint32 mask, uint32 value) {
  reg = (reg & ~(mask << shift)) | (value << shift);
}

// The word a pISR_... entry holds for a handler.
inline uint32 isr_address(void (*isr)(void)) {
  return reinterpret_cast<uint32>(isr);
}

// Number texts, built leftward from the end of a caller's buffer; each
// returns the start of the text. The magnitude is taken unsigned, so
// -2147483648 reads "-2147483648" (11 characters) and a negative time field
// "-05"; both fit NUM_DEC_BUFFER.
constexpr uint32 NUM_DEC_BUFFER = 12;  // "-2147483648" and the NUL
constexpr uint32 NUM_HEX_BUFFER = 9;   // "ffffffff" and the NUL

namespace num_text {

// Writes the decimal digits of u in front of p and returns the new start.
inline char* put_digits(char* p, uint32 u) {
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  return p;
}

inline uint32 magnitude(int32 i) {
  return i < 0 ? 0u - static_cast<uint32>(i) : static_cast<uint32>(i);
}

}  // namespace num_text

// Signed decimal: "-12", "0", "345".
inline const char* int_text(char (&buf)[NUM_DEC_BUFFER], int32 i) {
  char* p = &buf[NUM_DEC_BUFFER - 1];
  *p = '\0';
  p = num_text::put_digits(p, num_text::magnitude(i));
  if (i < 0) *--p = '-';
  return p;
}

// A time field: at least two digits ("05", "12", "123"), the sign in front.
inline const char* inttime_text(char (&buf)[NUM_DEC_BUFFER], int32 i) {
  char* p = &buf[NUM_DEC_BUFFER - 1];
  *p = '\0';
  const uint32 u = num_text::magnitude(i);
  p = num_text::put_digits(p, u);
  if (u <= 9) *--p = '0';
  if (i < 0) *--p = '-';
  return p;
}

// Lower-case hexadecimal without prefix or leading zeros: "0", "ffffffff".
inline const char* hex_text(char (&buf)[NUM_HEX_BUFFER], uint32 i) {
  char* p = &buf[NUM_HEX_BUFFER - 1];
  *p = '\0';
  do {
    const uint32 d = i & 0xf;
    *--p = static_cast<char>(d <= 9 ? '0' + d : 'a' + d - 10);
    i >>= 4;
  } while (i != 0);
  return p;
}

#endif  // BSP_HELPERS_H
