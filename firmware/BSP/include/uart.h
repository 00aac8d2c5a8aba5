// Polled driver of UART0, the board's serial console: 115 200 bit/s nominal,
// 8 data bits, no parity, one stop bit, no flow control. Bytes are sent
// unchanged (no carriage return is added).
#ifndef UART_H
#define UART_H

#include "common_types.h"

extern "C" {

void uart0_init(void);

void uart0_putchar(char ch);
void uart0_puts(const char* s);
void uart0_putint(int32 i);      // signed decimal
void uart0_putinttime(int32 i);  // at least two digits: 7 -> "07"
void uart0_puthex(uint32 i);     // lower-case hexadecimal, no prefix

char uart0_getchar(void);
// Receives a line (up to a line feed, which is not stored) into s, which
// holds size bytes: at most size - 1 characters are stored, then the NUL.
// The rest of a longer line is received and dropped. size 0 stores nothing.
void uart0_gets(char* s, uint32 size);
// A line in decimal (at most 11 characters kept) and its value.
int32 uart0_getint(void);
// A line in hexadecimal, optionally prefixed "0x" (at most 8 characters kept).
uint32 uart0_gethex(void);

}  // extern "C"

#endif  // UART_H
