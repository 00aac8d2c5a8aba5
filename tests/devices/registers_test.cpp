// What the register tables give every model: reads and peeks of the same
// value, peeks without side effects, the implemented bits of each register
// as the chip manual lays them out, read-only and write-1-to-clear bits,
// byte-lane registers, and reset to the table's values.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/bus.h"
#include "core/scheduler.h"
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
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::rd;
using devtest::wr;

// Every model of the SoC and the board, wired as the board wires them.
struct Models {
  Scheduler sched;
  Bus bus{sched};
  InterruptController intc;
  ClockPower clk{sched};
  Watchdog wdt{sched, clk, intc, [] {}};
  MemoryController mc{bus};
  SystemConfig sc{bus};
  BusPriority sb;
  Uart uart{"uart0", Uart::kUart0Base, sched, clk, intc, irq::kUrxd0, irq::kUtxd0, irq::kUerr01};
  IoPorts ports{intc};
  SevenSegment segs;
  PwmTimers timers{sched, clk, intc};
  Rtc rtc{sched, intc};
  LcdController lcd{sched, clk, bus};
  IicController iic{sched, clk, intc};
  Keypad keypad{sched, ports, Port::G, 1};
  std::vector<Device*> all() {
    return {&intc, &clk, &wdt, &mc, &sc, &sb, &uart, &ports, &segs, &timers, &rtc, &lcd, &iic, &keypad};
  }
};

TEST(RegisterTables, PeekReadsWhatAReadReturnsWithoutItsSideEffects) {
  Models m;
  // Some state that registers compute: a running timer and watchdog, a key
  // down, the LCD scanning, bytes received.
  wr(m.timers, "TCFG0", 0xFF00);  // timers 2/3: prescaler 255
  wr(m.timers, "TCFG1", 0x400);   // timer 2: 1/32
  wr(m.timers, "TCNTB2", 5000);
  wr(m.timers, "TCON", 0x2000);  // timer 2 manual update
  wr(m.timers, "TCON", 0x1000);  // start
  wr(m.wdt, "WTCON", 0x8020);    // running, no reset
  m.keypad.set_key(5, true);
  wr(m.lcd, "LCDCON2", (239u << 0) | (79u << 10));
  wr(m.lcd, "LCDCON1", 0x00002021);
  wr(m.uart, "UBRDIV", 34);
  wr(m.uart, "ULCON", 3);
  wr(m.uart, "UFCON", 1);
  wr(m.uart, "UCON", 0x5);
  for (uint8_t b : {'r', 'i', 'd', 'e'}) m.uart.receive(b);
  m.sched.run_until(m.sched.now() + 3 * m.uart.frame_time() + 1000);
  for (Device* dev : m.all()) {
    SCOPED_TRACE(dev->name());
    for (const RegDef& r : dev->registers()) {
      if (r.access == Access::WO) continue;
      uint32_t seen = dev->peek(r);
      EXPECT_EQ(dev->peek(r), seen) << r.name;
      if (r.read_effects) continue;
      EXPECT_EQ(dev->read(r, r.offset, r.width), seen) << r.name;
    }
  }
  EXPECT_NE(m.timers.peek(*m.timers.find("TCNTO2")), 0u);
  EXPECT_EQ(m.uart.rx_fifo_count(), 3u) << "peeks popped nothing";
}

TEST(RegisterTables, UartReceiveBufferAndErrorStatusPeekWithoutConsuming) {
  Models m;
  Uart& u = m.uart;
  wr(u, "UBRDIV", 34);
  wr(u, "ULCON", 3);
  wr(u, "UFCON", 1);  // FIFO
  wr(u, "UCON", 0x5);
  for (int i = 0; i < 17; ++i) u.receive(static_cast<uint8_t>('a' + i));  // the 17th overruns
  m.sched.run_until(m.sched.now() + 18 * u.frame_time());
  const RegDef& urxh = *u.find("URXH");
  const RegDef& uerstat = *u.find("UERSTAT");
  EXPECT_TRUE(urxh.read_effects);
  EXPECT_TRUE(uerstat.read_effects);
  EXPECT_EQ(u.peek(urxh), 'a');
  EXPECT_EQ(u.peek(urxh), 'a');
  EXPECT_EQ(u.peek(uerstat), 1u);
  EXPECT_EQ(u.peek(uerstat), 1u);
  EXPECT_EQ(u.peek(*u.find("UFSTAT")), 0x100u) << "16 bytes: full, count 0";
  EXPECT_EQ(rd(u, "URXH"), 'a');
  EXPECT_EQ(u.peek(urxh), 'b');
  EXPECT_EQ(u.peek(*u.find("UFSTAT")), 15u);
  EXPECT_EQ(rd(u, "UERSTAT"), 1u);
  EXPECT_EQ(u.peek(uerstat), 0u) << "the read cleared it";
  EXPECT_EQ(rd(u, "UERSTAT"), 0u);
}

// The implemented bits of a register: all ones written, what reads back.
// From the chip manual's register layouts.
TEST(RegisterTables, WritesKeepOnlyTheImplementedBits) {
  struct Case {
    const char* reg;
    uint32_t written, reads;
  };
  Models m;
  struct Group {
    Device* dev;
    std::vector<Case> cases;
  } groups[] = {
      {&m.uart, {{"ULCON", ~0u, 0x7F}, {"UMCON", ~0u, 0x11}, {"UBRDIV", ~0u, 0xFFFF}, {"UTRSTAT", 0, 0x6}}},
      {&m.intc, {{"INTMOD", ~0u, 0x03FFFFFF}, {"I_PMST", ~0u, 0x1FFF}, {"I_ISPR", ~0u, 0}}},
      {&m.timers, {{"TCNTB0", ~0u, 0xFFFF}, {"TCMPB4", ~0u, 0xFFFF}, {"TCFG1", ~0u, 0x0FFFFFFF}, {"TCNTO1", ~0u, 0}}},
      // ENDIAN and DW0 come from the pins (16-bit ROM: DW0 = 01).
      {&m.mc, {{"BWSCON", ~0u, 0xFFFFFFFA}, {"BWSCON", 0, 0x2}, {"BANKCON0", ~0u, 0x7FFF}, {"MRSRB6", ~0u, 0xFFF}}},
      {&m.ports, {{"PCONA", ~0u, 0x3FF}, {"PUPC", ~0u, 0xFFFF}, {"SPUCR", ~0u, 0x7}, {"EXTINT", ~0u, 0x77777777}}},
      {&m.lcd, {{"LCDSADDR3", ~0u, 0x000FFFFF}, {"DITHMODE", ~0u, 0x0007FFFF}, {"DP2_3", ~0u, 0xFFF}}},
      {&m.clk, {{"LOCKTIME", ~0u, 0xFFF}}},
      {&m.sb, {{"SBUSCON", ~0u, 0x8000FFFF}}},
      {&m.iic, {{"IICADD", ~0u, 0xFF}}},
      {&m.rtc, {{"RTCALM", ~0u, 0x7F}, {"RTCRST", 0x7, 0x7}}},
  };
  for (const Group& g : groups) {
    for (const Case& c : g.cases) {
      SCOPED_TRACE(std::string(g.dev->name()) + " " + c.reg);
      wr(*g.dev, c.reg, c.written);
      EXPECT_EQ(rd(*g.dev, c.reg), c.reads);
    }
  }
}

TEST(RegisterTables, ByteLaneRegistersIgnoreTheOtherLanes) {
  Models m;
  const RegDef& ticnt = *m.rtc.find("TICNT");
  m.rtc.write(ticnt, ticnt.offset, 0x1205, 2);  // halfword at lane 0: the low byte
  EXPECT_EQ(rd(m.rtc, "TICNT"), 0x05u);
  m.rtc.write(ticnt, ticnt.offset + 1, 0x7F, 1);  // lane 1 holds nothing
  EXPECT_EQ(rd(m.rtc, "TICNT"), 0x05u);
  EXPECT_EQ(m.rtc.read(ticnt, ticnt.offset + 1, 1), 0u);
  const RegDef& segs = *m.segs.find("SEGS");
  m.segs.write(segs, segs.offset, 0xABCD, 2);
  EXPECT_EQ(m.segs.value(), 0xCD);
  EXPECT_EQ(rd(m.segs, "SEGS"), 0xCDu);
}

TEST(RegisterTables, WriteOneToClearBitsAndReadOnlyRegisters) {
  Models m;
  IoPorts& p = m.ports;
  wr(p, "PCONG", 3u << 12);    // PG6 as EINT6
  wr(p, "EXTINT", 2u << 24);   // falling edge
  p.drive(Port::G, 6, false);  // the left button pressed
  EXPECT_EQ(rd(p, "EXTINTPND"), 0x4u);
  wr(p, "EXTINTPND", 0x8);  // another bit: nothing cleared
  EXPECT_EQ(rd(p, "EXTINTPND"), 0x4u);
  wr(p, "EXTINTPND", 0xFFFFFFF0u);  // ones outside the flags set nothing
  EXPECT_EQ(rd(p, "EXTINTPND"), 0x4u);
  wr(p, "EXTINTPND", 0x4);
  EXPECT_EQ(rd(p, "EXTINTPND"), 0u);
  // The shared request stays pending in the controller until I_ISPC.
  EXPECT_EQ(rd(m.intc, "INTPND"), 1u << irq::kEint4567);
  wr(m.intc, "I_ISPC", 1u << irq::kEint4567);
  // A read-only register ignores writes, a write-only one reads 0.
  wr(m.intc, "INTPND", ~0u);
  EXPECT_EQ(rd(m.intc, "INTPND"), 0u);
  EXPECT_EQ(rd(m.intc, "I_ISPC"), 0u);
}

TEST(RegisterTables, ResetRestoresEveryRegisterToItsTableValue) {
  Models m;
  Device* models[] = {&m.intc, &m.clk, &m.mc, &m.sc, &m.sb, &m.uart, &m.ports, &m.segs, &m.timers, &m.lcd};
  for (Device* dev : models)
    for (const RegDef& r : dev->registers())
      if (r.access == Access::RW && r.name != std::string("LCDCON1")) dev->write(r, r.offset, 0x5A5A5A5A, 4);
  for (Device* dev : models) {
    SCOPED_TRACE(dev->name());
    dev->reset();
    for (const RegDef& r : dev->registers()) {
      if (r.access == Access::WO || r.read_effects || r.merge_stored) continue;  // port data reads the pins
      EXPECT_EQ(dev->peek(r), r.reset) << r.name;
    }
  }
  // The RTC's alarm runs on the battery with the date and time.
  wr(m.rtc, "RTCCON", 1);
  wr(m.rtc, "ALMMIN", 0x42);
  wr(m.rtc, "TICNT", 0x85);
  m.rtc.reset();
  wr(m.rtc, "RTCCON", 1);
  EXPECT_EQ(rd(m.rtc, "ALMMIN"), 0x42u);
  EXPECT_EQ(rd(m.rtc, "TICNT"), 0u);
}

}  // namespace
}  // namespace ev40
