// Application entry point.
#include "system.h"
#include "uart.h"

int main(void) {
  sys_init();
  uart0_init();
  for (;;) {
  }
  return 0;
}
