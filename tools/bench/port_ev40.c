/* S3CEV40 port: UART0 polled at 115 200 bit/s; the end is a wait for ever. */
#include <stdint.h>
#define REG(a) (*(volatile uint32_t *)(a))
#define ULCON0 REG(0x01D00000u)
#define UCON0 REG(0x01D00004u)
#define UFCON0 REG(0x01D00008u)
#define UFSTAT0 REG(0x01D00018u)
#define UTXH0 REG(0x01D00020u)
#define UBRDIV0 REG(0x01D00028u)
#define INTMSK REG(0x01E0000Cu)
static int ready;
void port_putc(char c) {
  if (!ready) {
    UFCON0 = 1;
    ULCON0 = 3;
    UBRDIV0 = 0x22;
    UCON0 = 5;
    ready = 1;
  }
  while (UFSTAT0 & (1u << 9)) {
  }
  UTXH0 = (uint8_t)c;
}
void port_exit(int status) {
  (void)status;
  INTMSK = 0x07ffffffu;
  for (;;) {
  }
}
