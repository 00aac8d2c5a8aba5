// The keypad: four byte-wide rows on bank 3, low nibble active low.
#include "keypad.h"

#include "bsp_helpers.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

namespace {

// Row offsets from KEYPAD_ADDR, row r holding keys 4r .. 4r+3 on bits 3..0.
constexpr uint32 ROW_OFFSET[4] = {0x1c, 0x1a, 0x16, 0x0e};
constexpr uint8 ROW_KEYS = 0x0f;
constexpr uint8 KEY_COUNT = 16;

// Polls with no time limit, so with no key pressed it never returns.
void wait_press(void) {
  while (keypad_scan() == KEYPAD_FAILURE) {
  }
}

void wait_release(void) {
  while (keypad_scan() != KEYPAD_FAILURE) {
  }
}

// Press, down delay, the key, release, up delay.
uint8 read_press(void) {
  wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  // Read only after the down delay, once the contacts have settled; a key let go before this gives
  // KEYPAD_FAILURE.
  const uint8 key = keypad_scan();
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

}  // namespace

extern "C" {

// The delays here need the loop rate timers_init measures. It also clears all six timers, so call
// this before opening timer 0.
void keypad_init(void) {
  timers_init();
}

// The lowest key wins when several are down. Row 2 reading 0x0b has bit 2 clear, so k is 1 and the
// key is 9.
uint8 keypad_scan(void) {
  for (uint8 row = 0; row < 4; ++row) {
    const uint8 bits = KEYPAD_ADDR[ROW_OFFSET[row]] & ROW_KEYS;
    if (bits != ROW_KEYS) {
      for (uint8 k = 0; k < 4; ++k) {
        if ((bits & (0x8u >> k)) == 0) {
          return (uint8)(4 * row + k);
        }
      }
    }
  }
  return KEYPAD_FAILURE;
}

uint8 keypad_status(uint8 scancode) {
  // Keeps the row index within ROW_OFFSET, since KEYPAD_FAILURE or another stray code may be
  // passed in.
  if (scancode >= KEY_COUNT) {
    return KEY_UP;
  }
  const uint8 bits = KEYPAD_ADDR[ROW_OFFSET[scancode / 4]];
  return (bits & (0x8u >> (scancode % 4))) ? KEY_UP : KEY_DOWN;
}

// Returns with the key still held; any other key is waited out first.
void keypad_wait_keydown(uint8 scancode) {
  for (;;) {
    wait_press();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    if (keypad_scan() == scancode) {
      return;
    }
    wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
  }
}

void keypad_wait_keyup(uint8 scancode) {
  while (read_press() != scancode) {
  }
}

void keypad_wait_any_keydown(void) {
  wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

void keypad_wait_any_keyup(void) {
  wait_press();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

uint8 keypad_getchar(void) {
  return read_press();
}

uint8 keypad_getchartime(uint16* ms) {
  wait_press();
  // Started before the down delay, so the delay counts towards the press time: 1234 ticks give 123
  // ms.
  timer3_start();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  while (keypad_scan() != KEYPAD_FAILURE && !timer3_timeout()) {
  }
  // On this path *ms is left unwritten and the key may still be down.
  if (timer3_timeout()) {
    return KEYPAD_TIMEOUT;
  }
  *ms = (uint16)(timer3_stop() / 10);
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

uint8 keypad_timeout_getchar(uint16 ms) {
  // The time-out counts 0.1 ms ticks; 6553 ms is the longest that fits.
  timer3_start_timeout(ms > 6553 ? (uint16)0xffff : (uint16)(ms * 10));
  while (keypad_scan() == KEYPAD_FAILURE && !timer3_timeout()) {
  }
  if (timer3_timeout()) {
    return KEYPAD_TIMEOUT;
  }
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  // The time-out covers only the wait for a press; a held key blocks here.
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

void keypad_open(void (*isr)(void)) {
  pISR_KEYPAD = isr_address(isr);
  // Drops a stale request before unmasking, which would otherwise run isr at once.
  I_ISPC = BIT_KEYPAD;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_KEYPAD);
}

void keypad_close(void) {
  // Masked before the handler is swapped; BIT_GLOBAL stays as it is for other sources.
  INTMSK = INTMSK | BIT_KEYPAD;
  pISR_KEYPAD = isr_address(isr_KEYPAD_dummy);
}

}  // extern "C"
