// Application entry point: brings the board up in a fixed order, opens the
// three interrupt sources of the application and then only turns wheel
// pulses into a pulse count. Everything else runs in the handlers.
#include "common_types.h"
#include "iic.h"
#include "keypad.h"
#include "lcd.h"
#include "leds.h"
#include "rtc.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "speed.h"
#include "system.h"
#include "timers.h"
#include "uart.h"
#include "wheelEmulator.h"

extern "C" {
// Set by the wheel-pulse handler, cleared by the foreground loop. It starts
// TRUE: the loop's first pass behaves as if a pulse had already come.
volatile boolean wheelTick = TRUE;
}

// The handlers are private to this module: internal linkage, with their
// names as written so a debugger finds them.
extern "C" {

static __attribute__((interrupt("IRQ"))) void wheelTickHandler(void) {
  wheelTick = TRUE;
  I_ISPC = BIT_WHEELEMULATOR;
}

static __attribute__((interrupt("IRQ"))) void isr_keypad(void) {
  switchState();
  I_ISPC = BIT_KEYPAD;
}

static __attribute__((interrupt("IRQ"))) void isr_tick(void) {
  tick();
  I_ISPC = BIT_TICK;
}

}  // extern "C"

int main(void) {
  sys_init();
  uart0_init();
  lcd_init();
  leds_init();
  timers_init();
  iic_init();
  rtc_init();
  speed_init();
  lcd_clear();
  lcd_on();
  keypad_open(isr_keypad);
  rtc_open(isr_tick, 63);
  startWheelEmulator(wheelTickHandler, 10);

  for (;;) {
    while (wheelTick == FALSE) {
    }
    // Clearing the flag and counting the pulse are indivisible with respect
    // to the handlers: a tick that resets the count between the read and
    // the write of the increment would otherwise be undone.
    INT_DISABLE;
    wheelTick = FALSE;
    INT_ENABLE;
    led_toggle(LEFT_LED);
    if (state == ST_NRMAL) {
      INT_DISABLE;
      ++wheelTick_count;
      INT_ENABLE;
    }
  }
  return 0;
}
