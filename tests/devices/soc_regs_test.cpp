// The register tables of the SoC's base blocks: inside their windows, no
// overlaps, and every readable register reads its declared reset value
// after power-on.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "core/bus.h"
#include "core/scheduler.h"
#include "devices/clkpower.h"
#include "devices/intc.h"
#include "devices/ioports.h"
#include "devices/memctrl.h"
#include "devices/segs.h"
#include "devices/syscfg.h"
#include "devices/uart.h"
#include "devices/watchdog.h"
#include "fakes.h"

namespace ev40 {
namespace {

TEST(SocRegisterTables, ResetValuesReadBack) {
  Scheduler sched;
  Bus bus{sched};
  InterruptController intc;
  ClockPower clk{sched};
  Watchdog wdt{sched, clk, intc, [] {}};
  MemoryController mc{bus};
  SystemConfig sc{bus};
  BusPriority sb;
  Uart uart0{"uart0", Uart::kUart0Base, sched, clk, intc, irq::kUrxd0, irq::kUtxd0, irq::kUerr01};
  Uart uart1{"uart1", Uart::kUart1Base, sched, clk, intc, irq::kUrxd1, irq::kUtxd1, irq::kUerr01};
  IoPorts ports{intc};
  SevenSegment segs;
  Device* models[] = {&intc, &clk, &wdt, &mc, &sc, &sb, &uart0, &uart1, &ports, &segs};
  struct Window {
    uint32_t base, size;
  } windows[] = {{0x01E00000, 0x40}, {0x01D80000, 0x10}, {0x01D30000, 0x0C}, {0x01C80000, 0x34}, {0x01C00000, 0x0C},
                 {0x01C40000, 0x04}, {0x01D00000, 0x2C}, {0x01D04000, 0x2C}, {0x01D20000, 0x58}, {0x02140000, 0x04}};
  // Reads that change state, and port data registers (they read the pins;
  // the table gives the latch).
  const std::set<std::string> skip = {"URXH", "UERSTAT", "PDATA", "PDATB", "PDATC", "PDATD", "PDATE", "PDATF", "PDATG"};
  for (size_t i = 0; i < std::size(models); ++i) {
    Device& dev = *models[i];
    SCOPED_TRACE(dev.name());
    EXPECT_EQ(dev.base(), windows[i].base);
    EXPECT_EQ(dev.size(), windows[i].size);
    std::set<uint32_t> used;
    for (const RegDef& r : dev.registers()) {
      EXPECT_LE(r.offset + r.width, dev.size()) << r.name;
      for (uint32_t b = 0; b < r.width; ++b) EXPECT_TRUE(used.insert(r.offset + b).second) << r.name;
      if (r.access == Access::WO || skip.count(r.name)) continue;
      EXPECT_EQ(dev.read(r, r.offset, 4), r.reset) << r.name;
    }
    bus.map(dev);
  }
  // Mapped together, every register is reachable at its address.
  EXPECT_EQ(bus.read(0x01E0000C, 4), 0x07FFFFFFu);  // INTMSK
  EXPECT_EQ(bus.read(0x01D80000, 4), 0x00038080u);  // PLLCON
  EXPECT_EQ(bus.read(0x01D30000, 4), 0x00008021u);  // WTCON
  EXPECT_EQ(bus.read(0x01D04010, 4), 0x6u);         // UTRSTAT1
  bus.write(0x02140000, 0x75, 1);
  EXPECT_EQ(segs.value(), 0x75);
}

}  // namespace
}  // namespace ev40
