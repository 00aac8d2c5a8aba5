// Register addresses of the S3C44B0X and the S3CEV40 board for tests, named
// as the SoC manual names them (the firmware's own header is for the target
// only: its names are volatile lvalues there).
//
//   using namespace ev40::soc;
//   reg_write(TCON, ...);  bus().write32(INTMSK, ...);
#pragma once

#include <cstdint>

namespace ev40::soc {

// System configuration and cache
inline constexpr uint32_t SYSCFG = 0x01C00000;
inline constexpr uint32_t NCACHBE0 = 0x01C00004;
inline constexpr uint32_t NCACHBE1 = 0x01C00008;

// System bus arbitration
inline constexpr uint32_t SBUSCON = 0x01C40000;

// Memory controller (13 consecutive words)
inline constexpr uint32_t BWSCON = 0x01C80000;
inline constexpr uint32_t BANKCON0 = 0x01C80004;
inline constexpr uint32_t BANKCON1 = 0x01C80008;
inline constexpr uint32_t BANKCON2 = 0x01C8000C;
inline constexpr uint32_t BANKCON3 = 0x01C80010;
inline constexpr uint32_t BANKCON4 = 0x01C80014;
inline constexpr uint32_t BANKCON5 = 0x01C80018;
inline constexpr uint32_t BANKCON6 = 0x01C8001C;
inline constexpr uint32_t BANKCON7 = 0x01C80020;
inline constexpr uint32_t REFRESH = 0x01C80024;
inline constexpr uint32_t BANKSIZE = 0x01C80028;
inline constexpr uint32_t MRSRB6 = 0x01C8002C;
inline constexpr uint32_t MRSRB7 = 0x01C80030;

// UART 0
inline constexpr uint32_t ULCON0 = 0x01D00000;
inline constexpr uint32_t UCON0 = 0x01D00004;
inline constexpr uint32_t UFCON0 = 0x01D00008;
inline constexpr uint32_t UMCON0 = 0x01D0000C;
inline constexpr uint32_t UTRSTAT0 = 0x01D00010;
inline constexpr uint32_t UERSTAT0 = 0x01D00014;
inline constexpr uint32_t UFSTAT0 = 0x01D00018;
inline constexpr uint32_t UMSTAT0 = 0x01D0001C;
inline constexpr uint32_t UTXH0 = 0x01D00020;
inline constexpr uint32_t URXH0 = 0x01D00024;
inline constexpr uint32_t UBRDIV0 = 0x01D00028;

// UART 1
inline constexpr uint32_t ULCON1 = 0x01D04000;
inline constexpr uint32_t UCON1 = 0x01D04004;
inline constexpr uint32_t UFCON1 = 0x01D04008;
inline constexpr uint32_t UMCON1 = 0x01D0400C;
inline constexpr uint32_t UTRSTAT1 = 0x01D04010;
inline constexpr uint32_t UERSTAT1 = 0x01D04014;
inline constexpr uint32_t UFSTAT1 = 0x01D04018;
inline constexpr uint32_t UMSTAT1 = 0x01D0401C;
inline constexpr uint32_t UTXH1 = 0x01D04020;
inline constexpr uint32_t URXH1 = 0x01D04024;
inline constexpr uint32_t UBRDIV1 = 0x01D04028;

// SIO
inline constexpr uint32_t SIOCON = 0x01D14000;
inline constexpr uint32_t SIODAT = 0x01D14004;
inline constexpr uint32_t SBRDR = 0x01D14008;
inline constexpr uint32_t ITVCNT = 0x01D1400C;
inline constexpr uint32_t DCNTZ = 0x01D14010;

// IIS
inline constexpr uint32_t IISCON = 0x01D18000;
inline constexpr uint32_t IISMOD = 0x01D18004;
inline constexpr uint32_t IISPSR = 0x01D18008;
inline constexpr uint32_t IISFCON = 0x01D1800C;
inline constexpr uint32_t IISFIF = 0x01D18010;

// I/O ports A to G, pull-up control, external interrupts
inline constexpr uint32_t PCONA = 0x01D20000;
inline constexpr uint32_t PDATA = 0x01D20004;
inline constexpr uint32_t PCONB = 0x01D20008;
inline constexpr uint32_t PDATB = 0x01D2000C;
inline constexpr uint32_t PCONC = 0x01D20010;
inline constexpr uint32_t PDATC = 0x01D20014;
inline constexpr uint32_t PUPC = 0x01D20018;
inline constexpr uint32_t PCOND = 0x01D2001C;
inline constexpr uint32_t PDATD = 0x01D20020;
inline constexpr uint32_t PUPD = 0x01D20024;
inline constexpr uint32_t PCONE = 0x01D20028;
inline constexpr uint32_t PDATE = 0x01D2002C;
inline constexpr uint32_t PUPE = 0x01D20030;
inline constexpr uint32_t PCONF = 0x01D20034;
inline constexpr uint32_t PDATF = 0x01D20038;
inline constexpr uint32_t PUPF = 0x01D2003C;
inline constexpr uint32_t PCONG = 0x01D20040;
inline constexpr uint32_t PDATG = 0x01D20044;
inline constexpr uint32_t PUPG = 0x01D20048;
inline constexpr uint32_t SPUCR = 0x01D2004C;
inline constexpr uint32_t EXTINT = 0x01D20050;
inline constexpr uint32_t EXTINTPND = 0x01D20054;

// Watchdog timer
inline constexpr uint32_t WTCON = 0x01D30000;
inline constexpr uint32_t WTDAT = 0x01D30004;
inline constexpr uint32_t WTCNT = 0x01D30008;

// A/D converter
inline constexpr uint32_t ADCCON = 0x01D40000;
inline constexpr uint32_t ADCPSR = 0x01D40004;
inline constexpr uint32_t ADCDAT = 0x01D40008;

// PWM timers
inline constexpr uint32_t TCFG0 = 0x01D50000;
inline constexpr uint32_t TCFG1 = 0x01D50004;
inline constexpr uint32_t TCON = 0x01D50008;
inline constexpr uint32_t TCNTB0 = 0x01D5000C;
inline constexpr uint32_t TCMPB0 = 0x01D50010;
inline constexpr uint32_t TCNTO0 = 0x01D50014;
inline constexpr uint32_t TCNTB1 = 0x01D50018;
inline constexpr uint32_t TCMPB1 = 0x01D5001C;
inline constexpr uint32_t TCNTO1 = 0x01D50020;
inline constexpr uint32_t TCNTB2 = 0x01D50024;
inline constexpr uint32_t TCMPB2 = 0x01D50028;
inline constexpr uint32_t TCNTO2 = 0x01D5002C;
inline constexpr uint32_t TCNTB3 = 0x01D50030;
inline constexpr uint32_t TCMPB3 = 0x01D50034;
inline constexpr uint32_t TCNTO3 = 0x01D50038;
inline constexpr uint32_t TCNTB4 = 0x01D5003C;
inline constexpr uint32_t TCMPB4 = 0x01D50040;
inline constexpr uint32_t TCNTO4 = 0x01D50044;
inline constexpr uint32_t TCNTB5 = 0x01D50048;
inline constexpr uint32_t TCNTO5 = 0x01D5004C;

// TCFG0: three 8-bit prescalers (timers 0/1, 2/3, 4/5), then the dead zone.

// TCFG1: one 4-bit divider field per timer, timer n at bits 4n+3..4n.

// TCON: one control field per timer (timer 0 at bits 3..0, its dead zone at
// bit 4; timer 1 from bit 8, then every 4 bits; timer 5 has no inverter).
// Every field has the same bits, so a field value is shifted into place.

// IIC bus controller
inline constexpr uint32_t IICCON = 0x01D60000;
inline constexpr uint32_t IICSTAT = 0x01D60004;
inline constexpr uint32_t IICADD = 0x01D60008;
inline constexpr uint32_t IICDS = 0x01D6000C;

// Real-time clock (BCDDAY: day of the month, BCDDATE: day of the week)
inline constexpr uint32_t RTCCON = 0x01D70040;
inline constexpr uint32_t RTCALM = 0x01D70050;
inline constexpr uint32_t ALMSEC = 0x01D70054;
inline constexpr uint32_t ALMMIN = 0x01D70058;
inline constexpr uint32_t ALMHOUR = 0x01D7005C;
inline constexpr uint32_t ALMDAY = 0x01D70060;
inline constexpr uint32_t ALMMON = 0x01D70064;
inline constexpr uint32_t ALMYEAR = 0x01D70068;
inline constexpr uint32_t RTCRST = 0x01D7006C;
inline constexpr uint32_t BCDSEC = 0x01D70070;
inline constexpr uint32_t BCDMIN = 0x01D70074;
inline constexpr uint32_t BCDHOUR = 0x01D70078;
inline constexpr uint32_t BCDDAY = 0x01D7007C;
inline constexpr uint32_t BCDDATE = 0x01D70080;
inline constexpr uint32_t BCDMON = 0x01D70084;
inline constexpr uint32_t BCDYEAR = 0x01D70088;
inline constexpr uint32_t TICNT = 0x01D7008C;

// Clock and power management
inline constexpr uint32_t PLLCON = 0x01D80000;
inline constexpr uint32_t CLKCON = 0x01D80004;
inline constexpr uint32_t CLKSLOW = 0x01D80008;
inline constexpr uint32_t LOCKTIME = 0x01D8000C;

// Interrupt controller
inline constexpr uint32_t INTCON = 0x01E00000;
inline constexpr uint32_t INTPND = 0x01E00004;
inline constexpr uint32_t INTMOD = 0x01E00008;
inline constexpr uint32_t INTMSK = 0x01E0000C;
inline constexpr uint32_t I_PSLV = 0x01E00010;
inline constexpr uint32_t I_PMST = 0x01E00014;
inline constexpr uint32_t I_CSLV = 0x01E00018;
inline constexpr uint32_t I_CMST = 0x01E0001C;
inline constexpr uint32_t I_ISPR = 0x01E00020;
inline constexpr uint32_t I_ISPC = 0x01E00024;
inline constexpr uint32_t F_ISPR = 0x01E00038;
inline constexpr uint32_t F_ISPC = 0x01E0003C;

// Zero-wait DMA 0
inline constexpr uint32_t ZDCON0 = 0x01E80000;
inline constexpr uint32_t ZDISRC0 = 0x01E80004;
inline constexpr uint32_t ZDIDES0 = 0x01E80008;
inline constexpr uint32_t ZDICNT0 = 0x01E8000C;
inline constexpr uint32_t ZDCSRC0 = 0x01E80010;
inline constexpr uint32_t ZDCDES0 = 0x01E80014;
inline constexpr uint32_t ZDCCNT0 = 0x01E80018;

// Zero-wait DMA 1
inline constexpr uint32_t ZDCON1 = 0x01E80020;
inline constexpr uint32_t ZDISRC1 = 0x01E80024;
inline constexpr uint32_t ZDIDES1 = 0x01E80028;
inline constexpr uint32_t ZDICNT1 = 0x01E8002C;
inline constexpr uint32_t ZDCSRC1 = 0x01E80030;
inline constexpr uint32_t ZDCDES1 = 0x01E80034;
inline constexpr uint32_t ZDCCNT1 = 0x01E80038;

// LCD controller
inline constexpr uint32_t LCDCON1 = 0x01F00000;
inline constexpr uint32_t LCDCON2 = 0x01F00004;
inline constexpr uint32_t LCDSADDR1 = 0x01F00008;
inline constexpr uint32_t LCDSADDR2 = 0x01F0000C;
inline constexpr uint32_t LCDSADDR3 = 0x01F00010;
inline constexpr uint32_t REDLUT = 0x01F00014;
inline constexpr uint32_t GREENLUT = 0x01F00018;
inline constexpr uint32_t BLUELUT = 0x01F0001C;
inline constexpr uint32_t DP1_2 = 0x01F00020;
inline constexpr uint32_t DP4_7 = 0x01F00024;
inline constexpr uint32_t DP3_5 = 0x01F00028;
inline constexpr uint32_t DP2_3 = 0x01F0002C;
inline constexpr uint32_t DP5_7 = 0x01F00030;
inline constexpr uint32_t DP3_4 = 0x01F00034;
inline constexpr uint32_t DP4_5 = 0x01F00038;
inline constexpr uint32_t DP6_7 = 0x01F0003C;
inline constexpr uint32_t LCDCON3 = 0x01F00040;
inline constexpr uint32_t DITHMODE = 0x01F00044;

// Bridge DMA 0
inline constexpr uint32_t BDCON0 = 0x01F80000;
inline constexpr uint32_t BDISRC0 = 0x01F80004;
inline constexpr uint32_t BDIDES0 = 0x01F80008;
inline constexpr uint32_t BDICNT0 = 0x01F8000C;
inline constexpr uint32_t BDCSRC0 = 0x01F80010;
inline constexpr uint32_t BDCDES0 = 0x01F80014;
inline constexpr uint32_t BDCCNT0 = 0x01F80018;

// Bridge DMA 1
inline constexpr uint32_t BDCON1 = 0x01F80020;
inline constexpr uint32_t BDISRC1 = 0x01F80024;
inline constexpr uint32_t BDIDES1 = 0x01F80028;
inline constexpr uint32_t BDICNT1 = 0x01F8002C;
inline constexpr uint32_t BDCSRC1 = 0x01F80030;
inline constexpr uint32_t BDCDES1 = 0x01F80034;
inline constexpr uint32_t BDCCNT1 = 0x01F80038;

// Interrupt sources: bit n of INTPND, INTMOD, INTMSK, I_ISPR and I_ISPC.
inline constexpr uint32_t BIT_ADC = 1u << 0;
inline constexpr uint32_t BIT_RTC = 1u << 1;
inline constexpr uint32_t BIT_UTXD1 = 1u << 2;
inline constexpr uint32_t BIT_UTXD0 = 1u << 3;
inline constexpr uint32_t BIT_SIO = 1u << 4;
inline constexpr uint32_t BIT_IIC = 1u << 5;
inline constexpr uint32_t BIT_URXD1 = 1u << 6;
inline constexpr uint32_t BIT_URXD0 = 1u << 7;
inline constexpr uint32_t BIT_TIMER5 = 1u << 8;
inline constexpr uint32_t BIT_TIMER4 = 1u << 9;
inline constexpr uint32_t BIT_TIMER3 = 1u << 10;
inline constexpr uint32_t BIT_TIMER2 = 1u << 11;
inline constexpr uint32_t BIT_TIMER1 = 1u << 12;
inline constexpr uint32_t BIT_TIMER0 = 1u << 13;
inline constexpr uint32_t BIT_UERR01 = 1u << 14;
inline constexpr uint32_t BIT_WDT = 1u << 15;
inline constexpr uint32_t BIT_BDMA1 = 1u << 16;
inline constexpr uint32_t BIT_BDMA0 = 1u << 17;
inline constexpr uint32_t BIT_ZDMA1 = 1u << 18;
inline constexpr uint32_t BIT_ZDMA0 = 1u << 19;
inline constexpr uint32_t BIT_TICK = 1u << 20;
inline constexpr uint32_t BIT_EINT4567 = 1u << 21;
inline constexpr uint32_t BIT_EINT3 = 1u << 22;
inline constexpr uint32_t BIT_EINT2 = 1u << 23;
inline constexpr uint32_t BIT_EINT1 = 1u << 24;
inline constexpr uint32_t BIT_EINT0 = 1u << 25;
inline constexpr uint32_t BIT_GLOBAL = 1u << 26;
inline constexpr uint32_t BIT_ALLMSK = 0x07FFFFFF;  // every source plus BIT_GLOBAL

// External interrupts 4 to 7 share BIT_EINT4567; EXTINTPND tells them apart.
inline constexpr uint32_t BIT_EINT4 = 1u << 0;
inline constexpr uint32_t BIT_EINT5 = 1u << 1;
inline constexpr uint32_t BIT_EINT6 = 1u << 2;
inline constexpr uint32_t BIT_EINT7 = 1u << 3;

// The board's names for shared lines and the bank 1/3 devices.
inline constexpr uint32_t BIT_KEYPAD = BIT_EINT1;  // the keypad on EINT1
inline constexpr uint32_t BIT_PB = BIT_EINT4567;   // push buttons on EINT6 and EINT7
inline constexpr uint32_t BIT_LEFTPB = BIT_EINT6;  // EXTINTPND bits
inline constexpr uint32_t BIT_RIGHTPB = BIT_EINT7;
inline constexpr uint32_t KEYPAD_ADDR = 0x06000000;       // bank 3: four row bytes
inline constexpr uint32_t SEGS = 0x02140000;              // bank 1: the 7-segment latch
inline constexpr uint32_t ISR_STARTADDRESS = 0x0C7FFF00;  // the RAM handler table, pISR_RESET first

}  // namespace ev40::soc
