// Wheel emulator. The push-button machine lives in five interrupt handlers
// that pass control to one another by rewriting pISR_PB and pISR_TIMER5:
//
//   waiting for press --falling edge--> press debounce (30 ms)
//   press debounce --timer 5--> hold wait (1 s): one step
//   hold wait --timer 5--> auto-repeat (100 ms): one step per period
//   hold wait / auto-repeat --rising edge--> release debounce (100 ms)
//   release debounce --timer 5--> waiting for press
//
// Every step restarts timer 4 with the count of the new index, abandoning
// the period in progress.
#include "wheelEmulator.h"

#include "bsp_helpers.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

namespace {

constexpr uint8 SPEED_INDEXES = 100;
constexpr uint8 MAX_INDEX = SPEED_INDEXES - 1;

// Timer-4 count of each speed index at 15625 Hz: 112500 counts (7.2 s) is
// one turn of a 2000 mm wheel at 1 km/h, so index i pulses every 7.2 / i s.
// Index 0 is standstill; index 1 would need 112500 and takes the largest
// 16-bit count instead. Other entries are 112500 / i rounded, halves up.
struct SpeedCounts {
  uint16 count[SPEED_INDEXES];
};

constexpr uint32 COUNTS_1KMH = 112500;

constexpr SpeedCounts make_counts() {
  SpeedCounts t{};
  t.count[0] = 0;
  t.count[1] = 0xffff;
  for (uint32 i = 2; i < SPEED_INDEXES; ++i) {
    t.count[i] = (uint16)((2 * COUNTS_1KMH + i) / (2 * i));
  }
  return t;
}

// Timer-5 count of a delay in ms at 15625 Hz, rounded, halves up.
constexpr uint32 t5_counts(uint32 ms) {
  return (ms * 15625 + 500) / 1000;
}

constexpr uint32 HOLD_DELAY_MS = 1000;
constexpr uint32 REPEAT_MS = 100;
constexpr uint32 DEBOUNCE_DOWN = t5_counts(PB_KEYDOWN_DELAY);
constexpr uint32 HOLD_DELAY = t5_counts(HOLD_DELAY_MS);
constexpr uint32 DEBOUNCE_UP = t5_counts(PB_KEYUP_DELAY);
constexpr uint32 REPEAT = t5_counts(REPEAT_MS);

static_assert(DEBOUNCE_DOWN == 469 && HOLD_DELAY == 15625 && DEBOUNCE_UP == 1563 && REPEAT == 1563, "timer-5 counts");

// Registers and fields.
constexpr uint32 CLKCON_TIMERS_BDMA_GPIO = 0x488;
constexpr uint32 TCFG0_PRESCALER45 = TCFG0_PRESCALER_MASK << TCFG0_PRESCALER45_SHIFT;  // prescaler 255
constexpr uint32 T4_LOADED = TCON_UPDATE | TCON_RELOAD;  // manual update, auto-reload, stopped
constexpr uint32 T4_RUNNING = TCON_START | TCON_RELOAD;  // start, auto-reload
constexpr uint32 T5_LOADED = TCON_UPDATE;                // manual update, stopped
constexpr uint32 T5_RUNNING = TCON_START;                // start, one-shot
static_assert(TCFG0_PRESCALER45 == 0x00ff0000 && T4_LOADED == 0xa && T4_RUNNING == 0x9, "timer 4/5 fields");
constexpr uint32 PCONG_EINT67 = 0xf000;
constexpr uint32 PUPG_PB = 0xc0;
constexpr uint32 EXTINT_EINT67 = 0xff000000;
constexpr uint32 EXTINT_PRESS = 0x22000000;    // EINT6, EINT7 falling edge
constexpr uint32 EXTINT_RELEASE = 0x44000000;  // EINT6, EINT7 rising edge
constexpr uint32 PDATG_LEFT = 1u << 6;
constexpr uint32 PDATG_RIGHT = 1u << 7;

void mask_irq(uint32 bits) {
  INTMSK = INTMSK | bits;
}

void unmask_irq(uint32 bits) {
  INTMSK = INTMSK & ~(BIT_GLOBAL | bits);
}

}  // namespace

extern "C" {

// The speed table and the current index. They are the module's own (no
// header declares them); they have C names so that a debugger or a test
// finds them as `c` and `ci`.
extern constexpr SpeedCounts c = make_counts();
volatile uint8 ci;

static_assert(c.count[0] == 0 && c.count[1] == 65535 && c.count[2] == 56250 && c.count[3] == 37500 &&
                  c.count[7] == 16071 && c.count[8] == 14063 && c.count[10] == 11250 && c.count[11] == 10227 &&
                  c.count[24] == 4688 && c.count[40] == 2813 && c.count[50] == 2250 && c.count[72] == 1563 &&
                  c.count[99] == 1136,
              "speed table");

// The handlers are the module's own; they are not in its header.
__attribute__((interrupt("IRQ"))) void pbs_down_isr(void);
__attribute__((interrupt("IRQ"))) void timer5_down_isr(void);
__attribute__((interrupt("IRQ"))) void timer5_autoinc_isr(void);
__attribute__((interrupt("IRQ"))) void pbs_up_isr(void);
__attribute__((interrupt("IRQ"))) void timer5_up_isr(void);

}  // extern "C"

namespace {

// Restart timer 4 with the current index's count. At index 0 the zero count
// is loaded but timer 4 is left stopped: a zero count would end on every
// timer tick, which is no standstill.
void restart_timer4(void) {
  const uint16 count = c.count[ci];
  TCNTB4 = count;
  set_field(TCON, TCON_TIMER4_SHIFT, TCON_FIELD, T4_LOADED);
  if (count != 0) {
    set_field(TCON, TCON_TIMER4_SHIFT, TCON_FIELD, T4_RUNNING);
  }
}

void arm_timer5(uint32 count) {
  TCNTB5 = count;
  set_field(TCON, TCON_TIMER5_SHIFT, TCON_FIELD, T5_LOADED);
  set_field(TCON, TCON_TIMER5_SHIFT, TCON_FIELD, T5_RUNNING);
}

void press_edge(void) {
  EXTINT = (EXTINT & ~EXTINT_EINT67) | EXTINT_PRESS;
}

void release_edge(void) {
  EXTINT = (EXTINT & ~EXTINT_EINT67) | EXTINT_RELEASE;
}

void clear_pressed_flag(void) {
  if ((PDATG & PDATG_LEFT) == 0) {
    EXTINTPND = BIT_LEFTPB;
  } else if ((PDATG & PDATG_RIGHT) == 0) {
    EXTINTPND = BIT_RIGHTPB;
  }
}

// The left button wins when both are down.
void step_index(void) {
  if ((PDATG & PDATG_LEFT) == 0) {
    if (ci != 0) {
      ci = (uint8)(ci - 1);
    }
  } else if ((PDATG & PDATG_RIGHT) == 0) {
    if (ci < MAX_INDEX) {
      ci = (uint8)(ci + 1);
    }
  }
}

// Both button flags and the shared request are dropped before the buttons
// are unmasked again.
void rearm_buttons(void) {
  EXTINTPND = BIT_LEFTPB | BIT_RIGHTPB;
  I_ISPC = BIT_PB;
  unmask_irq(BIT_PB);
}

}  // namespace

extern "C" {

void startWheelEmulator(void (*isr)(void), uint8 initialSpeedIndex) {
  // The read-modify-writes below share TCON, TCFG0/1, INTMSK and EXTINT with
  // handlers already open (the keypad reprograms timer 3): keep them whole.
  INT_DISABLE;
  CLKCON = CLKCON | CLKCON_TIMERS_BDMA_GPIO;
  TCFG0 = TCFG0 | TCFG0_PRESCALER45;
  set_field(TCFG1, TCFG1_MUX4_SHIFT, TCFG1_MUX_MASK, TCFG1_DIV_16);
  set_field(TCFG1, TCFG1_MUX5_SHIFT, TCFG1_MUX_MASK, TCFG1_DIV_16);

  TCNTB4 = 0;
  set_field(TCON, TCON_TIMER4_SHIFT, TCON_FIELD, T4_LOADED);
  mask_irq(BIT_TIMER4);

  TCNTB5 = 0;
  set_field(TCON, TCON_TIMER5_SHIFT, TCON_FIELD, T5_LOADED);
  mask_irq(BIT_TIMER5);

  PCONG = PCONG | PCONG_EINT67;
  PUPG = PUPG & ~PUPG_PB;
  press_edge();
  pISR_PB = isr_address(pbs_down_isr);
  rearm_buttons();

  pISR_TIMER4 = isr_address(isr);
  ci = initialSpeedIndex;
  restart_timer4();
  I_ISPC = BIT_TIMER4;
  unmask_irq(BIT_TIMER4);
  INT_ENABLE;
}

void pbs_down_isr(void) {
  mask_irq(BIT_PB);
  arm_timer5(DEBOUNCE_DOWN);
  pISR_TIMER5 = isr_address(timer5_down_isr);
  I_ISPC = BIT_TIMER5;
  unmask_irq(BIT_TIMER5);
  clear_pressed_flag();
  I_ISPC = BIT_PB;
}

void timer5_down_isr(void) {
  step_index();
  restart_timer4();
  arm_timer5(HOLD_DELAY);
  pISR_TIMER5 = isr_address(timer5_autoinc_isr);
  release_edge();
  pISR_PB = isr_address(pbs_up_isr);
  rearm_buttons();
  I_ISPC = BIT_TIMER5;
}

void timer5_autoinc_isr(void) {
  step_index();
  restart_timer4();
  arm_timer5(REPEAT);
  pISR_TIMER5 = isr_address(timer5_autoinc_isr);
  I_ISPC = BIT_TIMER5;
}

void pbs_up_isr(void) {
  mask_irq(BIT_PB);
  arm_timer5(DEBOUNCE_UP);
  pISR_TIMER5 = isr_address(timer5_up_isr);
  clear_pressed_flag();
  I_ISPC = BIT_PB;
}

void timer5_up_isr(void) {
  mask_irq(BIT_TIMER5);
  press_edge();
  pISR_PB = isr_address(pbs_down_isr);
  rearm_buttons();
  I_ISPC = BIT_TIMER5;
}

}  // extern "C"
