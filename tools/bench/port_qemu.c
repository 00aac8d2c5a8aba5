/* QEMU versatilepb port: PL011 UART0, exit through semihosting. */
#include <stdint.h>
#define UART0DR (*(volatile uint32_t *)0x101f1000u)
void port_putc(char c) { UART0DR = (uint8_t)c; }
void semihosting_exit(int status);
void port_exit(int status) { semihosting_exit(status); }
