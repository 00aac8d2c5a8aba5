// The S3CEV40's wiring: where each block and board device sits, which
// interrupt lines and pins it uses. The board (board.cpp), the loader and
// the front ends take addresses, lines and pins from here only.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "core/pins.h"
#include "devices/adc.h"
#include "devices/clkpower.h"
#include "devices/iic.h"
#include "devices/intc.h"
#include "devices/ioports.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/memctrl.h"
#include "devices/rtc.h"
#include "devices/segs.h"
#include "devices/syscfg.h"
#include "devices/timers.h"
#include "devices/uart.h"
#include "devices/watchdog.h"

namespace ev40::wiring {

// A pin of the SoC's I/O ports.
struct PinRef {
  Port port;
  unsigned pin;
};

// Register windows of the SoC's blocks (each model's own base).
inline constexpr uint32_t kSyscfgBase = SystemConfig::kBase;
inline constexpr uint32_t kSbusconBase = BusPriority::kBase;
inline constexpr uint32_t kMemctrlBase = MemoryController::kBase;
inline constexpr uint32_t kWatchdogBase = Watchdog::kBase;
inline constexpr uint32_t kIoPortsBase = IoPorts::kBase;
inline constexpr uint32_t kTimersBase = PwmTimers::kBase;
inline constexpr uint32_t kIicBase = IicController::kBase;
inline constexpr uint32_t kRtcBase = Rtc::kBase;
inline constexpr uint32_t kClockBase = ClockPower::kBase;
inline constexpr uint32_t kIntcBase = InterruptController::kBase;
inline constexpr uint32_t kLcdBase = LcdController::kBase;
inline constexpr uint32_t kAdcBase = Adc::kBase;

// The two UART channels: register window and interrupt lines.
struct UartWiring {
  const char* name;
  uint32_t base;
  unsigned rx_irq, tx_irq, err_irq;
};
inline constexpr unsigned kUartChannels = 2;
inline constexpr UartWiring kUart[kUartChannels] = {
    {"UART0", Uart::kUart0Base, irq::kUrxd0, irq::kUtxd0, irq::kUerr01},
    {"UART1", Uart::kUart1Base, irq::kUrxd1, irq::kUtxd1, irq::kUerr01},
};
// Each UART reaches its serial connector through its TxD and RxD pins, only
// while they are in that function (the port's PCON code): UART0 on PE1/PE2
// (code 2 in PCONE), UART1 on PC12/PC13 (code 3 in PCONC).
struct PinFunction {
  Port port;
  unsigned pin;
  unsigned function;
};
struct UartPins {
  PinFunction txd, rxd;
  const char* misuse;  // the access report's line when a pin is a port
};
inline constexpr UartPins kUartPins[kUartChannels] = {
    {{Port::E, 1, 2}, {Port::E, 2, 2}, "UART0 used while its pins are ports (PCONE)"},
    {{Port::C, 12, 3}, {Port::C, 13, 3}, "UART1 used while its pins are ports (PCONC)"},
};

// Board devices on the external banks.
inline constexpr uint32_t kSegmentsBase = SevenSegment::kBase;  // bank 1
inline constexpr uint32_t kKeypadBase = Keypad::kBase;          // bank 3

// The keypad pulls EINT1 low while a key is down.
inline constexpr PinRef kKeypadEint = {Port::G, 1};
// Push buttons, pressed = low: index 0 left, 1 right (Button's values).
inline constexpr PinRef kButton[2] = {{Port::G, 6}, {Port::G, 7}};
// LEDs, lit while the pin drives low: index 0 left, 1 right.
inline constexpr PinRef kLed[2] = {{Port::B, 9}, {Port::B, 10}};

}  // namespace ev40::wiring
