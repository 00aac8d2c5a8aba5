// S3C44B0X special function registers and interrupt masks.
//
// Every register is a volatile 32-bit word at its fixed address and is
// accessed as a whole word (the CPU runs little-endian, so the byte-wide
// UART holding registers and RTC registers carry their value in bits 7..0).
// Register names are the SoC manual's.
#ifndef S3C44B0X_H
#define S3C44B0X_H

#include "common_types.h"

#ifndef __ASSEMBLER__

// System configuration and cache
#define SYSCFG (*(volatile uint32*)0x01C00000U)
#define NCACHBE0 (*(volatile uint32*)0x01C00004U)
#define NCACHBE1 (*(volatile uint32*)0x01C00008U)

// System bus arbitration
#define SBUSCON (*(volatile uint32*)0x01C40000U)

// Memory controller (13 consecutive words)
#define BWSCON (*(volatile uint32*)0x01C80000U)
#define BANKCON0 (*(volatile uint32*)0x01C80004U)
#define BANKCON1 (*(volatile uint32*)0x01C80008U)
#define BANKCON2 (*(volatile uint32*)0x01C8000CU)
#define BANKCON3 (*(volatile uint32*)0x01C80010U)
#define BANKCON4 (*(volatile uint32*)0x01C80014U)
#define BANKCON5 (*(volatile uint32*)0x01C80018U)
#define BANKCON6 (*(volatile uint32*)0x01C8001CU)
#define BANKCON7 (*(volatile uint32*)0x01C80020U)
#define REFRESH (*(volatile uint32*)0x01C80024U)
#define BANKSIZE (*(volatile uint32*)0x01C80028U)
#define MRSRB6 (*(volatile uint32*)0x01C8002CU)
#define MRSRB7 (*(volatile uint32*)0x01C80030U)

// UART 0
#define ULCON0 (*(volatile uint32*)0x01D00000U)
#define UCON0 (*(volatile uint32*)0x01D00004U)
#define UFCON0 (*(volatile uint32*)0x01D00008U)
#define UMCON0 (*(volatile uint32*)0x01D0000CU)
#define UTRSTAT0 (*(volatile uint32*)0x01D00010U)
#define UERSTAT0 (*(volatile uint32*)0x01D00014U)
#define UFSTAT0 (*(volatile uint32*)0x01D00018U)
#define UMSTAT0 (*(volatile uint32*)0x01D0001CU)
#define UTXH0 (*(volatile uint32*)0x01D00020U)
#define URXH0 (*(volatile uint32*)0x01D00024U)
#define UBRDIV0 (*(volatile uint32*)0x01D00028U)

// UART 1
#define ULCON1 (*(volatile uint32*)0x01D04000U)
#define UCON1 (*(volatile uint32*)0x01D04004U)
#define UFCON1 (*(volatile uint32*)0x01D04008U)
#define UMCON1 (*(volatile uint32*)0x01D0400CU)
#define UTRSTAT1 (*(volatile uint32*)0x01D04010U)
#define UERSTAT1 (*(volatile uint32*)0x01D04014U)
#define UFSTAT1 (*(volatile uint32*)0x01D04018U)
#define UMSTAT1 (*(volatile uint32*)0x01D0401CU)
#define UTXH1 (*(volatile uint32*)0x01D04020U)
#define URXH1 (*(volatile uint32*)0x01D04024U)
#define UBRDIV1 (*(volatile uint32*)0x01D04028U)

// SIO
#define SIOCON (*(volatile uint32*)0x01D14000U)
#define SIODAT (*(volatile uint32*)0x01D14004U)
#define SBRDR (*(volatile uint32*)0x01D14008U)
#define ITVCNT (*(volatile uint32*)0x01D1400CU)
#define DCNTZ (*(volatile uint32*)0x01D14010U)

// IIS
#define IISCON (*(volatile uint32*)0x01D18000U)
#define IISMOD (*(volatile uint32*)0x01D18004U)
#define IISPSR (*(volatile uint32*)0x01D18008U)
#define IISFCON (*(volatile uint32*)0x01D1800CU)
#define IISFIF (*(volatile uint32*)0x01D18010U)

// I/O ports A to G, pull-up control, external interrupts
#define PCONA (*(volatile uint32*)0x01D20000U)
#define PDATA (*(volatile uint32*)0x01D20004U)
#define PCONB (*(volatile uint32*)0x01D20008U)
#define PDATB (*(volatile uint32*)0x01D2000CU)
#define PCONC (*(volatile uint32*)0x01D20010U)
#define PDATC (*(volatile uint32*)0x01D20014U)
#define PUPC (*(volatile uint32*)0x01D20018U)
#define PCOND (*(volatile uint32*)0x01D2001CU)
#define PDATD (*(volatile uint32*)0x01D20020U)
#define PUPD (*(volatile uint32*)0x01D20024U)
#define PCONE (*(volatile uint32*)0x01D20028U)
#define PDATE (*(volatile uint32*)0x01D2002CU)
#define PUPE (*(volatile uint32*)0x01D20030U)
#define PCONF (*(volatile uint32*)0x01D20034U)
#define PDATF (*(volatile uint32*)0x01D20038U)
#define PUPF (*(volatile uint32*)0x01D2003CU)
#define PCONG (*(volatile uint32*)0x01D20040U)
#define PDATG (*(volatile uint32*)0x01D20044U)
#define PUPG (*(volatile uint32*)0x01D20048U)
#define SPUCR (*(volatile uint32*)0x01D2004CU)
#define EXTINT (*(volatile uint32*)0x01D20050U)
#define EXTINTPND (*(volatile uint32*)0x01D20054U)

// Watchdog timer
#define WTCON (*(volatile uint32*)0x01D30000U)
#define WTDAT (*(volatile uint32*)0x01D30004U)
#define WTCNT (*(volatile uint32*)0x01D30008U)

// A/D converter
#define ADCCON (*(volatile uint32*)0x01D40000U)
#define ADCPSR (*(volatile uint32*)0x01D40004U)
#define ADCDAT (*(volatile uint32*)0x01D40008U)

// PWM timers
#define TCFG0 (*(volatile uint32*)0x01D50000U)
#define TCFG1 (*(volatile uint32*)0x01D50004U)
#define TCON (*(volatile uint32*)0x01D50008U)
#define TCNTB0 (*(volatile uint32*)0x01D5000CU)
#define TCMPB0 (*(volatile uint32*)0x01D50010U)
#define TCNTO0 (*(volatile uint32*)0x01D50014U)
#define TCNTB1 (*(volatile uint32*)0x01D50018U)
#define TCMPB1 (*(volatile uint32*)0x01D5001CU)
#define TCNTO1 (*(volatile uint32*)0x01D50020U)
#define TCNTB2 (*(volatile uint32*)0x01D50024U)
#define TCMPB2 (*(volatile uint32*)0x01D50028U)
#define TCNTO2 (*(volatile uint32*)0x01D5002CU)
#define TCNTB3 (*(volatile uint32*)0x01D50030U)
#define TCMPB3 (*(volatile uint32*)0x01D50034U)
#define TCNTO3 (*(volatile uint32*)0x01D50038U)
#define TCNTB4 (*(volatile uint32*)0x01D5003CU)
#define TCMPB4 (*(volatile uint32*)0x01D50040U)
#define TCNTO4 (*(volatile uint32*)0x01D50044U)
#define TCNTB5 (*(volatile uint32*)0x01D50048U)
#define TCNTO5 (*(volatile uint32*)0x01D5004CU)

// TCFG0: three 8-bit prescalers (timers 0/1, 2/3, 4/5), then the dead zone.
constexpr unsigned TCFG0_PRESCALER01_SHIFT = 0;
constexpr unsigned TCFG0_PRESCALER23_SHIFT = 8;
constexpr unsigned TCFG0_PRESCALER45_SHIFT = 16;
constexpr uint32 TCFG0_PRESCALER_MASK = 0xff;  // one prescaler field

// TCFG1: one 4-bit divider field per timer, timer n at bits 4n+3..4n.
constexpr unsigned TCFG1_MUX0_SHIFT = 0;
constexpr unsigned TCFG1_MUX3_SHIFT = 12;
constexpr unsigned TCFG1_MUX4_SHIFT = 16;
constexpr unsigned TCFG1_MUX5_SHIFT = 20;
constexpr uint32 TCFG1_MUX_MASK = 0xf;  // one divider field
constexpr uint32 TCFG1_DIV_2 = 0;
constexpr uint32 TCFG1_DIV_4 = 1;
constexpr uint32 TCFG1_DIV_8 = 2;
constexpr uint32 TCFG1_DIV_16 = 3;
constexpr uint32 TCFG1_DIV_32 = 4;

// TCON: one control field per timer (timer 0 at bits 3..0, its dead zone at
// bit 4; timer 1 from bit 8, then every 4 bits; timer 5 has no inverter).
// Every field has the same bits, so a field value is shifted into place.
constexpr unsigned TCON_TIMER0_SHIFT = 0;
constexpr unsigned TCON_TIMER1_SHIFT = 8;
constexpr unsigned TCON_TIMER2_SHIFT = 12;
constexpr unsigned TCON_TIMER3_SHIFT = 16;
constexpr unsigned TCON_TIMER4_SHIFT = 20;
constexpr unsigned TCON_TIMER5_SHIFT = 24;
constexpr uint32 TCON_FIELD = 0xf;     // one timer's field
constexpr uint32 TCON_START = 0x1;     // start / stop
constexpr uint32 TCON_UPDATE = 0x2;    // manual update of TCNTn/TCMPn from the buffers
constexpr uint32 TCON_INVERTER = 0x4;  // output inverter
constexpr uint32 TCON_RELOAD = 0x8;    // auto-reload

// IIC bus controller
#define IICCON (*(volatile uint32*)0x01D60000U)
#define IICSTAT (*(volatile uint32*)0x01D60004U)
#define IICADD (*(volatile uint32*)0x01D60008U)
#define IICDS (*(volatile uint32*)0x01D6000CU)

// Real-time clock (BCDDAY: day of the month, BCDDATE: day of the week)
#define RTCCON (*(volatile uint32*)0x01D70040U)
#define RTCALM (*(volatile uint32*)0x01D70050U)
#define ALMSEC (*(volatile uint32*)0x01D70054U)
#define ALMMIN (*(volatile uint32*)0x01D70058U)
#define ALMHOUR (*(volatile uint32*)0x01D7005CU)
#define ALMDAY (*(volatile uint32*)0x01D70060U)
#define ALMMON (*(volatile uint32*)0x01D70064U)
#define ALMYEAR (*(volatile uint32*)0x01D70068U)
#define RTCRST (*(volatile uint32*)0x01D7006CU)
#define BCDSEC (*(volatile uint32*)0x01D70070U)
#define BCDMIN (*(volatile uint32*)0x01D70074U)
#define BCDHOUR (*(volatile uint32*)0x01D70078U)
#define BCDDAY (*(volatile uint32*)0x01D7007CU)
#define BCDDATE (*(volatile uint32*)0x01D70080U)
#define BCDMON (*(volatile uint32*)0x01D70084U)
#define BCDYEAR (*(volatile uint32*)0x01D70088U)
#define TICNT (*(volatile uint32*)0x01D7008CU)

// Clock and power management
#define PLLCON (*(volatile uint32*)0x01D80000U)
#define CLKCON (*(volatile uint32*)0x01D80004U)
#define CLKSLOW (*(volatile uint32*)0x01D80008U)
#define LOCKTIME (*(volatile uint32*)0x01D8000CU)

// Interrupt controller
#define INTCON (*(volatile uint32*)0x01E00000U)
#define INTPND (*(volatile uint32*)0x01E00004U)
#define INTMOD (*(volatile uint32*)0x01E00008U)
#define INTMSK (*(volatile uint32*)0x01E0000CU)
#define I_PSLV (*(volatile uint32*)0x01E00010U)
#define I_PMST (*(volatile uint32*)0x01E00014U)
#define I_CSLV (*(volatile uint32*)0x01E00018U)
#define I_CMST (*(volatile uint32*)0x01E0001CU)
#define I_ISPR (*(volatile uint32*)0x01E00020U)
#define I_ISPC (*(volatile uint32*)0x01E00024U)
#define F_ISPR (*(volatile uint32*)0x01E00038U)
#define F_ISPC (*(volatile uint32*)0x01E0003CU)

// Zero-wait DMA 0
#define ZDCON0 (*(volatile uint32*)0x01E80000U)
#define ZDISRC0 (*(volatile uint32*)0x01E80004U)
#define ZDIDES0 (*(volatile uint32*)0x01E80008U)
#define ZDICNT0 (*(volatile uint32*)0x01E8000CU)
#define ZDCSRC0 (*(volatile uint32*)0x01E80010U)
#define ZDCDES0 (*(volatile uint32*)0x01E80014U)
#define ZDCCNT0 (*(volatile uint32*)0x01E80018U)

// Zero-wait DMA 1
#define ZDCON1 (*(volatile uint32*)0x01E80020U)
#define ZDISRC1 (*(volatile uint32*)0x01E80024U)
#define ZDIDES1 (*(volatile uint32*)0x01E80028U)
#define ZDICNT1 (*(volatile uint32*)0x01E8002CU)
#define ZDCSRC1 (*(volatile uint32*)0x01E80030U)
#define ZDCDES1 (*(volatile uint32*)0x01E80034U)
#define ZDCCNT1 (*(volatile uint32*)0x01E80038U)

// LCD controller
#define LCDCON1 (*(volatile uint32*)0x01F00000U)
#define LCDCON2 (*(volatile uint32*)0x01F00004U)
#define LCDSADDR1 (*(volatile uint32*)0x01F00008U)
#define LCDSADDR2 (*(volatile uint32*)0x01F0000CU)
#define LCDSADDR3 (*(volatile uint32*)0x01F00010U)
#define REDLUT (*(volatile uint32*)0x01F00014U)
#define GREENLUT (*(volatile uint32*)0x01F00018U)
#define BLUELUT (*(volatile uint32*)0x01F0001CU)
#define DP1_2 (*(volatile uint32*)0x01F00020U)
#define DP4_7 (*(volatile uint32*)0x01F00024U)
#define DP3_5 (*(volatile uint32*)0x01F00028U)
#define DP2_3 (*(volatile uint32*)0x01F0002CU)
#define DP5_7 (*(volatile uint32*)0x01F00030U)
#define DP3_4 (*(volatile uint32*)0x01F00034U)
#define DP4_5 (*(volatile uint32*)0x01F00038U)
#define DP6_7 (*(volatile uint32*)0x01F0003CU)
#define LCDCON3 (*(volatile uint32*)0x01F00040U)
#define DITHMODE (*(volatile uint32*)0x01F00044U)

// Bridge DMA 0
#define BDCON0 (*(volatile uint32*)0x01F80000U)
#define BDISRC0 (*(volatile uint32*)0x01F80004U)
#define BDIDES0 (*(volatile uint32*)0x01F80008U)
#define BDICNT0 (*(volatile uint32*)0x01F8000CU)
#define BDCSRC0 (*(volatile uint32*)0x01F80010U)
#define BDCDES0 (*(volatile uint32*)0x01F80014U)
#define BDCCNT0 (*(volatile uint32*)0x01F80018U)

// Bridge DMA 1
#define BDCON1 (*(volatile uint32*)0x01F80020U)
#define BDISRC1 (*(volatile uint32*)0x01F80024U)
#define BDIDES1 (*(volatile uint32*)0x01F80028U)
#define BDICNT1 (*(volatile uint32*)0x01F8002CU)
#define BDCSRC1 (*(volatile uint32*)0x01F80030U)
#define BDCDES1 (*(volatile uint32*)0x01F80034U)
#define BDCCNT1 (*(volatile uint32*)0x01F80038U)

// Interrupt sources: bit n of INTPND, INTMOD, INTMSK, I_ISPR and I_ISPC.
// BIT_GLOBAL (bit 26 of INTMSK) masks every source at once.
constexpr uint32 BIT_ADC = 1u << 0;
constexpr uint32 BIT_RTC = 1u << 1;
constexpr uint32 BIT_UTXD1 = 1u << 2;
constexpr uint32 BIT_UTXD0 = 1u << 3;
constexpr uint32 BIT_SIO = 1u << 4;
constexpr uint32 BIT_IIC = 1u << 5;
constexpr uint32 BIT_URXD1 = 1u << 6;
constexpr uint32 BIT_URXD0 = 1u << 7;
constexpr uint32 BIT_TIMER5 = 1u << 8;
constexpr uint32 BIT_TIMER4 = 1u << 9;
constexpr uint32 BIT_TIMER3 = 1u << 10;
constexpr uint32 BIT_TIMER2 = 1u << 11;
constexpr uint32 BIT_TIMER1 = 1u << 12;
constexpr uint32 BIT_TIMER0 = 1u << 13;
constexpr uint32 BIT_UERR01 = 1u << 14;
constexpr uint32 BIT_WDT = 1u << 15;
constexpr uint32 BIT_BDMA1 = 1u << 16;
constexpr uint32 BIT_BDMA0 = 1u << 17;
constexpr uint32 BIT_ZDMA1 = 1u << 18;
constexpr uint32 BIT_ZDMA0 = 1u << 19;
constexpr uint32 BIT_TICK = 1u << 20;
constexpr uint32 BIT_EINT4567 = 1u << 21;
constexpr uint32 BIT_EINT3 = 1u << 22;
constexpr uint32 BIT_EINT2 = 1u << 23;
constexpr uint32 BIT_EINT1 = 1u << 24;
constexpr uint32 BIT_EINT0 = 1u << 25;
constexpr uint32 BIT_GLOBAL = 1u << 26;
constexpr uint32 BIT_ALLMSK = 0x07FFFFFFu;  // every source plus BIT_GLOBAL

// External interrupts 4 to 7 share BIT_EINT4567; EXTINTPND tells them apart
// (writing 1 to a bit clears it).
constexpr uint32 BIT_EINT4 = 1u << 0;
constexpr uint32 BIT_EINT5 = 1u << 1;
constexpr uint32 BIT_EINT6 = 1u << 2;
constexpr uint32 BIT_EINT7 = 1u << 3;

#endif  // __ASSEMBLER__

#endif  // S3C44B0X_H
