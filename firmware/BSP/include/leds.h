// The board's two LEDs, active low on PB9 (left) and PB10 (right).
#ifndef LEDS_H
#define LEDS_H

#include "common_types.h"

constexpr uint8 LEFT_LED = 0;
constexpr uint8 RIGHT_LED = 1;

extern "C" {

// PB9 and PB10 outputs, both LEDs dark.
void leds_init(void);
// led is LEFT_LED or RIGHT_LED; any other value changes and writes nothing
// (led_status says OFF).
void led_on(uint8 led);
void led_off(uint8 led);
void led_toggle(uint8 led);
uint8 led_status(uint8 led);  // ON when lit

}  // extern "C"

#endif  // LEDS_H
