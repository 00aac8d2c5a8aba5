// UART0 console driver, polled: every operation busy-waits on the FIFO status.
#include "uart.h"

#include "bsp_helpers.h"
#include "s3c44b0x.h"

namespace {

constexpr uint32 UFSTAT_TX_FULL = 1u << 9;
constexpr uint32 UFSTAT_RX_FULL = 1u << 8;  // 16 bytes waiting; the count field then reads 0
constexpr uint32 UFSTAT_RX_COUNT = 0xFu;

// A line read for uart0_getint / uart0_gethex holds one number's text.
constexpr uint32 DEC_BUFFER = NUM_DEC_BUFFER;
constexpr uint32 HEX_BUFFER = NUM_HEX_BUFFER;

}  // namespace

extern "C" {

void uart0_init(void) {
  UFCON0 = 0x1;    // FIFOs on, neither reset, trigger levels 0
  UMCON0 = 0x0;    // no auto flow control
  ULCON0 = 0x3;    // 8 data bits, 1 stop bit, no parity, normal mode
  UBRDIV0 = 0x22;  // 64 MHz / ((34 + 1) * 16) = 114 286 bit/s
  UCON0 = 0x5;     // receive and transmit in polling mode
}

void uart0_putchar(char ch) {
  while (UFSTAT0 & UFSTAT_TX_FULL) {
  }
  UTXH0 = static_cast<uint8>(ch);
}

void uart0_puts(const char* s) {
  while (*s != '\0') uart0_putchar(*s++);
}

void uart0_putint(int32 i) {
  char buf[NUM_DEC_BUFFER];
  uart0_puts(int_text(buf, i));
}

void uart0_putinttime(int32 i) {
  // A negative time field gets its sign in front of the padded digits
  // ("-05"); nothing in the system passes one.
  char buf[NUM_DEC_BUFFER];
  uart0_puts(inttime_text(buf, i));
}

void uart0_puthex(uint32 i) {
  char buf[NUM_HEX_BUFFER];
  uart0_puts(hex_text(buf, i));
}

char uart0_getchar(void) {
  // A full FIFO reports 16 waiting bytes through its full flag while the
  // count field wraps to 0: either means a byte is there.
  while ((UFSTAT0 & (UFSTAT_RX_COUNT | UFSTAT_RX_FULL)) == 0) {
  }
  return static_cast<char>(URXH0 & 0xFF);
}

void uart0_gets(char* s, uint32 size) {
  uint32 n = 0;
  for (char c = uart0_getchar(); c != '\n'; c = uart0_getchar()) {
    if (n + 1 < size) s[n++] = c;  // the excess of a long line is dropped
  }
  if (size != 0) s[n] = '\0';
}

int32 uart0_getint(void) {
  char buf[DEC_BUFFER];
  uart0_gets(buf, DEC_BUFFER);
  const char* p = buf;
  boolean negative = FALSE;
  if (*p == '-') {
    negative = TRUE;
    ++p;
  }
  uint32 value = 0;  // 32-bit arithmetic, wrapping
  for (; *p != '\0'; ++p) value = value * 10 + static_cast<uint32>(static_cast<int32>(*p) - '0');
  return static_cast<int32>(negative ? 0u - value : value);
}

uint32 uart0_gethex(void) {
  char buf[HEX_BUFFER];
  uart0_gets(buf, HEX_BUFFER);
  const char* p = buf;
  if (buf[0] != '\0' && buf[1] == 'x') p += 2;
  uint32 value = 0;
  for (; *p != '\0'; ++p) {
    const uint8 c = static_cast<uint8>(*p);
    uint32 d;
    if (c <= '9') {
      d = c - '0';
    } else if (c <= 'F') {
      d = c - 'A' + 10;
    } else {
      d = c - 'a' + 10;
    }
    value = (value << 4) + d;
  }
  return value;
}

}  // extern "C"
