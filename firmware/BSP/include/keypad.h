// The board's 16-key keypad on bank 3: scans, debounced reads with the time
// a key was held, and the keypad interrupt (external interrupt 1).
#ifndef KEYPAD_H
#define KEYPAD_H

#include "common_types.h"

constexpr uint8 KEYPAD_KEY0 = 0x0;
constexpr uint8 KEYPAD_KEY1 = 0x1;
constexpr uint8 KEYPAD_KEY2 = 0x2;
constexpr uint8 KEYPAD_KEY3 = 0x3;
constexpr uint8 KEYPAD_KEY4 = 0x4;
constexpr uint8 KEYPAD_KEY5 = 0x5;
constexpr uint8 KEYPAD_KEY6 = 0x6;
constexpr uint8 KEYPAD_KEY7 = 0x7;
constexpr uint8 KEYPAD_KEY8 = 0x8;
constexpr uint8 KEYPAD_KEY9 = 0x9;
constexpr uint8 KEYPAD_KEYA = 0xa;
constexpr uint8 KEYPAD_KEYB = 0xb;
constexpr uint8 KEYPAD_KEYC = 0xc;
constexpr uint8 KEYPAD_KEYD = 0xd;
constexpr uint8 KEYPAD_KEYE = 0xe;
constexpr uint8 KEYPAD_KEYF = 0xf;
constexpr uint8 KEYPAD_FAILURE = 0xff;  // no key held down
constexpr uint8 KEYPAD_TIMEOUT = 0xfe;  // time ran out first

// keypad_status results.
constexpr uint8 KEY_DOWN = 1;
constexpr uint8 KEY_UP = 0;

extern "C" {

void keypad_init(void);  // timers_init, nothing else

// Lowest-numbered key held down, or KEYPAD_FAILURE.
uint8 keypad_scan(void);
// KEY_DOWN or KEY_UP for one key; codes above 15 are KEY_UP, unread.
uint8 keypad_status(uint8 scancode);

// Blocking waits (no time limit), debounced with KEYPAD_KEYDOWN_DELAY and
// KEYPAD_KEYUP_DELAY.
void keypad_wait_keydown(uint8 scancode);
void keypad_wait_keyup(uint8 scancode);
void keypad_wait_any_keydown(void);
void keypad_wait_any_keyup(void);
uint8 keypad_getchar(void);
// One press and its duration in whole ms, debounce included. A key held for
// 6.5535 s gives KEYPAD_TIMEOUT with *ms unwritten; a press over within the
// debounce gives KEYPAD_FAILURE with *ms written. Uses timer 3.
uint8 keypad_getchartime(uint16* ms);
// One press, giving up with KEYPAD_TIMEOUT if none comes within ms
// milliseconds (6553 ms at most: longer values wait 6.5535 s). Once a key is
// seen, its release is waited for without a limit. Uses timer 3.
uint8 keypad_timeout_getchar(uint16 ms);

// Installs isr on the keypad interrupt and unmasks it; the handler
// acknowledges BIT_KEYPAD in I_ISPC itself.
void keypad_open(void (*isr)(void));
void keypad_close(void);

}  // extern "C"

#endif  // KEYPAD_H
