// System initialisation: watchdog, clocks, bus, interrupt controller, the
// fallback entries of the handler table, the board's port pins, UART0 and the
// start-up banner. Also the fallback handlers themselves.
#include "system.h"

#include "bsp_helpers.h"
#include "build_info.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "uart.h"

namespace {

// Pattern shown on the 7-segment display once a fallback handler stopped the
// system.
constexpr uint8 FATAL_SEGS_CODE = 0x75;

[[noreturn]] void fatal_stop(const char* msg) {
  uart0_puts(msg);
  SEGS = FATAL_SEGS_CODE;
  for (;;) {
    asm volatile("" ::: "memory");
  }
}

}  // namespace

extern "C" {

// Pin configuration of ports A to G: used by sys_init alone (external only so
// that it can be called by name).
void port_init(void);

uint32 sys_int_disable(void) {
  const uint32 saved = cpsr_read();
  cpsr_write_c(saved | CPSR_IRQ_DISABLE | CPSR_FIQ_DISABLE);
  return saved;
}

void sys_int_restore(uint32 saved) {
  cpsr_write_c(saved);
}

void sys_init(void) {
  WTCON = 0;
  INTMSK = 0xFFFFFFFF;

  LOCKTIME = 0xFFF;
  PLLCON = 0x38021;  // MCLK = (0x38 + 8) * 8 MHz / ((2 + 2) * 2^1) = 64 MHz
  CLKCON = 0x7FF8;
  CLKSLOW = 8;

  SBUSCON = 0x8000001B;
  SYSCFG = 0;  // cache off

  I_PMST = 0x1F1B;
  I_PSLV = 0x1B1B1B1B;
  INTMOD = 0;  // every source is an IRQ

  install_dummy_isr();

  EXTINTPND = 0xFFFFFFFF;
  I_ISPC = 0xFFFFFFFF;

  INTCON = 1;  // vectored IRQ, IRQ line on, FIQ line off

  SET_OPMODE(SVCMODE);
  SET_IRQFLAG(0);
  SET_FIQFLAG(1);

  port_init();
  uart0_init();
  show_sys_info();
}

void install_dummy_isr(void) {
  pISR_UNDEF = isr_address(isr_UNDEF_dummy);
  pISR_SWI = isr_address(isr_SWI_dummy);
  pISR_PABORT = isr_address(isr_PABORT_dummy);
  pISR_DABORT = isr_address(isr_DABORT_dummy);
  pISR_IRQ = isr_address(isr_IRQ_dummy);
  pISR_FIQ = isr_address(isr_FIQ_dummy);
  pISR_ADC = isr_address(isr_ADC_dummy);
  pISR_RTC = isr_address(isr_RTC_dummy);
  pISR_USB = isr_address(isr_USB_dummy);
  pISR_TICK = isr_address(isr_TICK_dummy);
  pISR_TIMER0 = isr_address(isr_TIMER0_dummy);
}

void port_init(void) {
  // Data first (output pins start high), then the function of every pin,
  // then the pull-ups (a 1 switches a pull-up off).
  PDATA = 0xFFFFFFFF;
  PCONA = 0xFE;  // PA1-PA7: ADDR16-ADDR22; PA0, PA8, PA9: outputs

  PDATB = 0xFFFFFFFF;
  PCONB = 0x14F;  // PB0-PB3 SDRAM, PB6 nGCS1, PB8 nGCS3; PB9, PB10: LEDs

  PDATC = 0xFFFFFFFF;
  PCONC = 0x5FF555FF;
  PUPC = 0x94FB;

  PDATD = 0xFFFFFFFF;
  PCOND = 0xAAAA;  // LCD interface
  PUPD = 0xFF;

  PDATE = 0xFFFFFFFF;
  PCONE = 0x255A9;  // PE1 TxD0, PE2 RxD0
  PUPE = 0x1FB;     // pull-up on RxD0 only

  PDATF = 0xFFFFFFFF;
  PCONF = 0x251A;  // PF0 IICSCL, PF1 IICSDA
  PUPF = 0x74;

  PDATG = 0xFFFFFFFF;
  PCONG = 0xF5FF;  // PG0-PG3, PG6, PG7: external interrupts
  PUPG = 0x30;

  SPUCR = 7;
  EXTINT = 0x22000220;  // EINT1, EINT2, EINT6, EINT7 falling edge; others low level
}

void show_sys_info(void) {
  uart0_puts("\nPrograma compilado el dia: ");
  uart0_puts(__DATE__);
  uart0_puts(" a las ");
  uart0_puts(__TIME__);
  uart0_puts("\nAutor: ");
  uart0_puts(EV40_AUTHOR);
  uart0_puts("\n");
  uart0_puts(EV40_TITLE);
  uart0_puts("\n");
}

void sleep(void) {}

#define FALLBACK_HANDLER(name, kind)                      \
  __attribute__((interrupt(kind))) void name(void) {      \
    fatal_stop("\n\n*** ERROR FATAL: ejecutando " #name); \
  }

FALLBACK_HANDLER(isr_UNDEF_dummy, "UNDEF")
FALLBACK_HANDLER(isr_SWI_dummy, "SWI")
FALLBACK_HANDLER(isr_PABORT_dummy, "ABORT")
FALLBACK_HANDLER(isr_DABORT_dummy, "ABORT")
FALLBACK_HANDLER(isr_IRQ_dummy, "IRQ")
FALLBACK_HANDLER(isr_FIQ_dummy, "FIQ")
FALLBACK_HANDLER(isr_ADC_dummy, "IRQ")
FALLBACK_HANDLER(isr_RTC_dummy, "IRQ")
FALLBACK_HANDLER(isr_USB_dummy, "IRQ")
FALLBACK_HANDLER(isr_TICK_dummy, "IRQ")
FALLBACK_HANDLER(isr_TIMER0_dummy, "IRQ")
FALLBACK_HANDLER(isr_PB_dummy, "IRQ")
FALLBACK_HANDLER(isr_KEYPAD_dummy, "IRQ")

#undef FALLBACK_HANDLER

}  // extern "C"
