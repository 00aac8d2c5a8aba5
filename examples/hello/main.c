/* hello: printf over UART0, a timer interrupt, an FIQ, Thumb code called
 * from ARM, and the ADC. */
#include <stdio.h>
#include <string.h>

#include "board.h"

static uint32_t arm_checksum(const uint8_t* data, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum = (sum << 5 | sum >> 27) ^ data[i];
  return sum;
}

static const char message[] = "S3CEV40";
static int initialised = 42; /* .data: copied from ROM by the start-up code */

int main(void) {
  uart0_init(115200);
  printf("hello from the S3CEV40 (%d)\n", initialised);

  const uint8_t* m = (const uint8_t*)message;
  uint32_t a = arm_checksum(m, strlen(message));
  uint32_t t = thumb_checksum(m, strlen(message));
  printf("checksum arm %08lx thumb %08lx %s\n", (unsigned long)a, (unsigned long)t, a == t ? "ok" : "DIFFER");

  timers_start();
  INTMOD = BIT_TIMER1;         /* timer 1 on FIQ, the rest on IRQ */
  INTCON = INTCON_NONVECTORED; /* IRQ and FIQ lines on, non-vectored */
  I_ISPC = BIT_TIMER0;         /* no stale request */
  F_ISPC = BIT_TIMER1;
  INTMSK &= ~(BIT_GLOBAL | BIT_TIMER0 | BIT_TIMER1);
  __asm__ volatile("msr cpsr_c, #0x13" ::: "memory"); /* supervisor, IRQ and FIQ on */

  while (irq_ticks < 100) CLKCON |= CLKCON_IDLE; /* sleep until the next interrupt */
  printf("after 1 s: %lu timer interrupts, %lu FIQs\n", (unsigned long)irq_ticks, (unsigned long)fiq_ticks);

  for (unsigned ch = 0; ch < 2; ++ch) printf("adc%u %lu\n", ch, (unsigned long)adc_read(ch));
  printf("done\n");
  for (;;) CLKCON |= CLKCON_IDLE;
}
