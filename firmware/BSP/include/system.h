// System initialisation, processor status-register helpers and the fallback
// handlers of unexpected exceptions and interrupts.
#ifndef SYSTEM_H
#define SYSTEM_H

// Processor modes (CPSR bits 4..0).
#define USRMODE 0x10
#define FIQMODE 0x11
#define IRQMODE 0x12
#define SVCMODE 0x13
#define ABTMODE 0x17
#define UNDMODE 0x1B
#define SYSMODE 0x1F

// CPSR interrupt-disable bits.
#define CPSR_IRQ_DISABLE 0x80
#define CPSR_FIQ_DISABLE 0x40
#define CPSR_MODE_MASK 0x1F

#ifndef __ASSEMBLER__

#include "common_types.h"

// Status-register access. They act on the mode the caller runs in; only the
// control field (bits 7..0) is written back.
static inline uint32 cpsr_read(void) {
  uint32 v;
  asm volatile("mrs %0, cpsr" : "=r"(v) : : "memory");
  return v;
}

static inline void cpsr_write_c(uint32 v) {
  asm volatile("msr cpsr_c, %0" : : "r"(v) : "memory", "cc");
}

#define SET_OPMODE(mode) cpsr_write_c((cpsr_read() & ~(uint32)CPSR_MODE_MASK) | ((uint32)(mode)&CPSR_MODE_MASK))
#define SET_IRQFLAG(value) cpsr_write_c((cpsr_read() & ~(uint32)CPSR_IRQ_DISABLE) | (((uint32)(value)&1u) << 7))
#define SET_FIQFLAG(value) cpsr_write_c((cpsr_read() & ~(uint32)CPSR_FIQ_DISABLE) | (((uint32)(value)&1u) << 6))

extern "C" {

// Disables IRQ and FIQ at the core and returns the CPSR as it was.
uint32 sys_int_disable(void);
// Writes a CPSR saved by sys_int_disable back to the control field.
void sys_int_restore(uint32 saved);

void sys_init(void);
void install_dummy_isr(void);
void show_sys_info(void);
void sleep(void);

// Fallback handlers: message on UART0, 0x75 on the 7-segment display, stop.
void isr_UNDEF_dummy(void);
void isr_SWI_dummy(void);
void isr_PABORT_dummy(void);
void isr_DABORT_dummy(void);
void isr_IRQ_dummy(void);
void isr_FIQ_dummy(void);
void isr_ADC_dummy(void);
void isr_RTC_dummy(void);
void isr_USB_dummy(void);
void isr_TICK_dummy(void);
void isr_TIMER0_dummy(void);
void isr_PB_dummy(void);
void isr_KEYPAD_dummy(void);

}  // extern "C"

// INT_DISABLE ... INT_ENABLE makes the statements between them indivisible
// with respect to interrupt handlers. The pair opens and closes a block, so
// it must be written within one function and one block, as statements:
//
//   INT_DISABLE;
//   ...           // IRQ and FIQ disabled
//   INT_ENABLE;   // the interrupt state from before INT_DISABLE is back
//
// The saved status word lives in a local of that block. Pairs nest: an inner
// INT_ENABLE restores the (disabled) state of the outer section, and only
// the outer INT_ENABLE restores the state from before it.
#define INT_DISABLE \
  {                 \
    const uint32 int_saved_cpsr_ = sys_int_disable()
#define INT_ENABLE                  \
  sys_int_restore(int_saved_cpsr_); \
  }                                 \
  do {                              \
  } while (0)

// Scoped form: disables in the constructor, restores in the destructor.
class IntDisableGuard {
 public:
  IntDisableGuard() : saved_(sys_int_disable()) {}
  ~IntDisableGuard() { sys_int_restore(saved_); }
  IntDisableGuard(const IntDisableGuard&) = delete;
  IntDisableGuard& operator=(const IntDisableGuard&) = delete;

 private:
  uint32 saved_;
};

#endif  // __ASSEMBLER__

#endif  // SYSTEM_H
