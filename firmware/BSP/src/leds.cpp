// The two LEDs on PB9 and PB10 (active low), driven from a private copy of
// their pin levels.
#include "leds.h"

#include "s3c44b0x.h"

namespace {

// Bit n: the level driven on LED n's pin (1 dark, 0 lit).
uint8 led_state;

constexpr uint32 LED_PINS = 0x600;  // PB9, PB10
constexpr unsigned LED_SHIFT = 9;
constexpr uint8 LED_COUNT = 2;

void write_leds(void) {
  PDATB = (uint32)led_state << LED_SHIFT;
}

}  // namespace

extern "C" {

void leds_init(void) {
  led_state = 0;
  PCONB = PCONB & ~LED_PINS;
  led_off(LEFT_LED);
  led_off(RIGHT_LED);
}

void led_on(uint8 led) {
  if (led >= LED_COUNT) {
    return;
  }
  led_state = (uint8)(led_state & ~(1u << led));
  write_leds();
}

void led_off(uint8 led) {
  if (led >= LED_COUNT) {
    return;
  }
  led_state = (uint8)(led_state | (1u << led));
  write_leds();
}

void led_toggle(uint8 led) {
  if (led >= LED_COUNT) {
    return;
  }
  led_state = (uint8)(led_state ^ (1u << led));
  write_leds();
}

uint8 led_status(uint8 led) {
  if (led >= LED_COUNT) {
    return OFF;
  }
  return (led_state & (1u << led)) ? OFF : ON;
}

}  // extern "C"
