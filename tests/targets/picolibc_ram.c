/* A program as picolibc's own start-up code and linker script build it:
 * its .data is stored at a load address in "flash" (here a part of SDRAM)
 * and copied to its run address by picolibc's crt0. Loaded with --boot ram
 * (as a debugger would load it), the initialised data must arrive intact. */
#include <stdint.h>
#include <stdio.h>

#define REG(a) (*(volatile uint32_t*)(a))
#define UTRSTAT0 REG(0x01D00010)
#define UTXH0 REG(0x01D00020)

static int put(char c, FILE* f) {
  (void)f;
  while (!(UTRSTAT0 & 2)) {
  }
  UTXH0 = (uint8_t)c;
  return (unsigned char)c;
}
static FILE uart = FDEV_SETUP_STREAM(put, NULL, NULL, _FDEV_SETUP_WRITE);
FILE* const stdout = &uart;

int counter = 41;
const char* greeting = "initialised data survived";
volatile int exit_status = -1;

void _exit(int status) {
  exit_status = status;
  __asm__ volatile(".global done\ndone: b done");
  for (;;) {
  }
}

int main(void) {
  /* UART0 as the resident start-up code leaves the clocks: 64 MHz. */
  REG(0x01D00008) = 0;  /* UFCON0 */
  REG(0x01D00000) = 3;  /* ULCON0: 8N1 */
  REG(0x01D00004) = 5;  /* UCON0 */
  REG(0x01D00028) = 34; /* UBRDIV0: 115200 */
  printf("%s %d\n", greeting, ++counter);
  return 7;
}
