// echo: what UART0 receives goes back out on UART0 and what UART1 receives
// goes back out on UART1, byte for byte. After the BSP's start-up banner it
// sends "echo ready\n" on both channels. A '!' received on UART0 is not
// echoed: it unmasks the RTC tick interrupt, for which no handler was ever
// installed, so the BSP's fallback handler reports the unexpected interrupt
// on UART0 and stops.
#include "s3c44b0x.h"
#include "system.h"
#include "uart.h"

namespace {

constexpr uint32 RX_READY = 1u << 0;
constexpr uint32 TX_EMPTY = 1u << 1;

void uart1_init() {
  UFCON1 = 0x1;  // FIFOs on, as UART0
  UMCON1 = 0x0;
  ULCON1 = 0x3;    // 8N1
  UBRDIV1 = 0x22;  // 115 200 bit/s nominal at 64 MHz, as UART0
  UCON1 = 0x5;     // polling mode
}

void uart1_putchar(char c) {
  while (!(UTRSTAT1 & TX_EMPTY)) {
  }
  UTXH1 = static_cast<uint8>(c);
}

void uart1_puts(const char* s) {
  while (*s) uart1_putchar(*s++);
}

}  // namespace

extern "C" int main(void) {
  sys_init();
  uart1_init();
  uart0_puts("echo ready\n");
  uart1_puts("echo ready\n");
  for (;;) {
    if (UTRSTAT0 & RX_READY) {
      char c = static_cast<char>(URXH0);
      if (c == '!') {
        TICNT = 0x80;  // a tick every 1/128 s
        INTMSK &= ~(BIT_GLOBAL | BIT_TICK);
      } else {
        uart0_putchar(c);
      }
    }
    if (UTRSTAT1 & RX_READY) uart1_putchar(static_cast<char>(URXH1));
  }
}
