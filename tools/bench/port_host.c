/* Host port: the reference run that gives the expected CRC. */
#include <stdio.h>
#include <stdlib.h>
void port_putc(char c) { putchar(c); }
void port_exit(int status) { exit(status); }
int bench_main(void);
int main(void) { return bench_main(); }
