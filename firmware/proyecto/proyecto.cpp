// The bicycle computer's entry point: board start-up in a fixed order, the
// application's three interrupt handlers and the foreground loop that turns
// wheel-pulse notifications into a pulse count.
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
// TRUE, so the loop's first pass behaves as if one pulse had arrived.
volatile boolean wheelTick = TRUE;

// The handlers are private to this module; their names stay unmangled so a
// debugger finds them.
static void wheelTickHandler(void) __attribute__((interrupt("IRQ")));
static void isr_keypad(void) __attribute__((interrupt("IRQ")));
static void isr_tick(void) __attribute__((interrupt("IRQ")));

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

    // Clearing the flag, toggling the LED and counting the pulse are one
    // indivisible step with respect to the handlers: the tick handler reads
    // and zeroes the count, so an increment that straddled it would undo its
    // reset.
    INT_DISABLE;
    wheelTick = FALSE;
    led_toggle(LEFT_LED);
    if (state == ST_NRMAL) wheelTick_count++;
    INT_ENABLE;
  }
}

extern "C" {

static void wheelTickHandler(void) {
  wheelTick = TRUE;
  I_ISPC = BIT_WHEELEMULATOR;
}

static void isr_keypad(void) {
  switchState();
  I_ISPC = BIT_KEYPAD;
}

static void isr_tick(void) {
  tick();
  I_ISPC = BIT_TICK;
}

}  // extern "C"
