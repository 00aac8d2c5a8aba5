// I/O ports: pin levels, output-change callbacks, external interrupts.
#include "devices/ioports.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "core/scheduler.h"
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::rd;
using devtest::wr;

class PortsTest : public ::testing::Test {
 protected:
  PortsTest() {
    ports.on_output_change([this](Port p, unsigned pin, bool level) { changes.emplace_back(p, pin, level); });
  }
  // port_init's values.
  void port_init() {
    const std::pair<const char*, uint32_t> writes[] = {
        {"PDATA", 0xFFFFFFFF},  {"PCONA", 0xFE},       {"PDATB", 0xFFFFFFFF}, {"PCONB", 0x14F},
        {"PDATC", 0xFFFFFFFF},  {"PCONC", 0x5FF555FF}, {"PUPC", 0x94FB},      {"PDATD", 0xFFFFFFFF},
        {"PCOND", 0xAAAA},      {"PUPD", 0xFF},        {"PDATE", 0xFFFFFFFF}, {"PCONE", 0x255A9},
        {"PUPE", 0x1FB},        {"PDATF", 0xFFFFFFFF}, {"PCONF", 0x251A},     {"PUPF", 0x74},
        {"PDATG", 0xFFFFFFFF},  {"PCONG", 0xF5FF},     {"PUPG", 0x30},        {"SPUCR", 7},
        {"EXTINT", 0x22000220},
    };
    for (auto [name, value] : writes) wr(ports, name, value);
  }

  Scheduler sched;
  devtest::FakeIrq irq;
  IoPorts ports{irq};
  std::vector<std::tuple<Port, unsigned, bool>> changes;
};

TEST_F(PortsTest, ExtintModesOnPortG) {
  // For each trigger: the pin starts floating (high), then is pulled low,
  // then released. Expected: edge requests after the fall and after the
  // rise, and whether a level request is held at each stage.
  struct Case {
    uint32_t mode;
    unsigned edges_after_fall, edges_after_rise;
    bool level_idle, level_low, level_high;
  } cases[] = {
      {0, 0, 0, false, true, false},                                   // low level
      {1, 0, 0, true, false, true},                                    // high level
      {2, 1, 1, false, false, false}, {3, 1, 1, false, false, false},  // falling edge
      {4, 0, 1, false, false, false}, {5, 0, 1, false, false, false},  // rising edge
      {6, 1, 2, false, false, false}, {7, 1, 2, false, false, false},  // both edges
  };
  for (const Case& c : cases) {
    // EINT1 (own source) and EINT6 (shared, through EXTINTPND bit 2).
    ports.reset();
    irq.clear();
    wr(ports, "EXTINT", (c.mode << 4) | (c.mode << 24));
    wr(ports, "PCONG", (3u << 2) | (3u << 12));
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    EXPECT_EQ(irq.levels[irq::kEint1], c.level_idle);
    EXPECT_EQ(irq.levels[irq::kEint4567], c.level_idle);
    EXPECT_EQ(rd(ports, "EXTINTPND"), c.level_idle ? 4u : 0u);

    ports.drive(Port::G, 1, false);
    ports.drive(Port::G, 6, false);
    EXPECT_EQ(irq.raises[irq::kEint1], c.edges_after_fall);
    EXPECT_EQ(irq.levels[irq::kEint1], c.level_low);
    bool shared_pending = c.edges_after_fall > 0 || c.level_idle || c.level_low;
    EXPECT_EQ(rd(ports, "EXTINTPND"), shared_pending ? 4u : 0u);
    EXPECT_EQ(irq.levels[irq::kEint4567], shared_pending);

    wr(ports, "EXTINTPND", 0xF);  // the handler's clear
    EXPECT_EQ(rd(ports, "EXTINTPND"), c.level_low ? 4u : 0u) << "a holding level comes back";

    ports.release(Port::G, 1);
    ports.release(Port::G, 6);
    EXPECT_EQ(irq.raises[irq::kEint1], c.edges_after_rise);
    EXPECT_EQ(irq.levels[irq::kEint1], c.level_high);
    bool shared_after = c.edges_after_rise > c.edges_after_fall || c.level_high || c.level_low;
    EXPECT_EQ(rd(ports, "EXTINTPND") != 0, shared_after);
    EXPECT_EQ(irq.raises[irq::kEint4567], 0u) << "the shared source is a level";
  }
}

TEST_F(PortsTest, BoardInputsAfterPortInit) {
  port_init();
  irq.clear();
  // Right push button (PG7, EINT7 falling edge): pressed, released.
  ports.drive(Port::G, 7, false);
  EXPECT_EQ(rd(ports, "EXTINTPND"), 8u);
  EXPECT_TRUE(irq.levels[irq::kEint4567]);
  ports.release(Port::G, 7);
  wr(ports, "EXTINTPND", 8u);
  EXPECT_EQ(rd(ports, "EXTINTPND"), 0u);
  EXPECT_FALSE(irq.levels[irq::kEint4567]);
  // The wheel emulator turns EINT6 to rising edge (bits 24..31 only).
  wr(ports, "EXTINT", (rd(ports, "EXTINT") & 0x00FFFFFF) | 0x04000000);
  ports.drive(Port::G, 6, false);
  EXPECT_EQ(rd(ports, "EXTINTPND"), 0u);
  ports.release(Port::G, 6);
  EXPECT_EQ(rd(ports, "EXTINTPND"), 4u);
  // Keypad on EINT1, falling edge.
  ports.drive(Port::G, 1, false);
  EXPECT_EQ(irq.raises[irq::kEint1], 1u);
  ports.release(Port::G, 1);
  EXPECT_EQ(irq.raises[irq::kEint1], 1u);
  // EINT0 and EINT3 are low level and float high: nothing held.
  EXPECT_FALSE(irq.levels[irq::kEint0]);
  EXPECT_FALSE(irq.levels[irq::kEint3]);
  // PG4 is an output: pulling it does not interrupt (EINT4, low level).
  ports.drive(Port::G, 4, false);
  EXPECT_EQ(rd(ports, "EXTINTPND") & 1, 0u);
  // A pin that is not in EINT function does not interrupt.
  wr(ports, "PCONG", 0xF5FF & ~(3u << 2));
  ports.drive(Port::G, 1, false);
  EXPECT_EQ(irq.raises[irq::kEint1], 1u);
}

TEST_F(PortsTest, LedPinsReportOutputChanges) {
  wr(ports, "PDATB", 0x7FF);
  EXPECT_TRUE(changes.empty()) << "no pin of port B is an output after reset";
  wr(ports, "PCONB", 0x14F);
  // PB4, PB5, PB7, PB9, PB10 became outputs at the latched (high) level.
  std::vector<std::tuple<Port, unsigned, bool>> expected = {
      {Port::B, 4, true}, {Port::B, 5, true}, {Port::B, 7, true}, {Port::B, 9, true}, {Port::B, 10, true}};
  EXPECT_EQ(changes, expected);
  changes.clear();
  wr(ports, "PDATB", 0x7FF & ~(1u << 9));  // left LED on
  expected = {{Port::B, 9, false}};
  EXPECT_EQ(changes, expected);
  EXPECT_FALSE(ports.level(Port::B, 9));
  EXPECT_TRUE(ports.is_output(Port::B, 9));
  changes.clear();
  wr(ports, "PDATB", 0x7FF & ~(1u << 9));  // same value: nothing changes
  EXPECT_TRUE(changes.empty());
  wr(ports, "PDATB", 0x7FF & ~(1u << 10) & ~(1u << 6));  // PB6 is a bus pin
  expected = {{Port::B, 9, true}, {Port::B, 10, false}};
  EXPECT_EQ(changes, expected);
  changes.clear();
  wr(ports, "PCONB", 0x14F | (1u << 10));  // PB10 back to nGCS5: no longer an output
  expected = {{Port::B, 10, true}};
  EXPECT_EQ(changes, expected);
  changes.clear();
  ports.reset();
  expected = {{Port::B, 4, true}, {Port::B, 5, true}, {Port::B, 7, true}, {Port::B, 9, true}};
  EXPECT_EQ(changes, expected) << "reset releases every output";
}

TEST_F(PortsTest, DataRegistersReadLevels) {
  port_init();
  // Port F: PF3 input floating high, PF2 output latched low, PF7 input driven low.
  wr(ports, "PDATF", 0x1FF & ~(1u << 2));
  ports.drive(Port::F, 7, false);
  ports.drive(Port::F, 2, true);  // loses against the SoC's output
  uint32_t pdatf = rd(ports, "PDATF");
  EXPECT_EQ(pdatf & (1u << 3), 1u << 3);
  EXPECT_EQ(pdatf & (1u << 2), 0u);
  EXPECT_EQ(pdatf & (1u << 7), 0u);
  EXPECT_EQ(pdatf >> 9, 0u) << "port F has 9 pins";
  EXPECT_FALSE(ports.level(Port::F, 2));
  // Port F's three-bit fields: PF5 output, PF7 input.
  EXPECT_TRUE(ports.is_output(Port::F, 5));
  EXPECT_FALSE(ports.is_output(Port::F, 7));
  EXPECT_FALSE(ports.is_output(Port::F, 0)) << "IICSCL";
  // Port G: the buttons read their level through PDATG.
  ports.drive(Port::G, 6, false);
  EXPECT_EQ(rd(ports, "PDATG") & 0xC0, 0x80u);
  ports.release(Port::G, 6);
  EXPECT_EQ(rd(ports, "PDATG") & 0xC0, 0xC0u);
  // Registers keep their written values; masks per port.
  EXPECT_EQ(rd(ports, "PCONG"), 0xF5FFu);
  EXPECT_EQ(rd(ports, "EXTINT"), 0x22000220u);
  EXPECT_EQ(rd(ports, "PUPG"), 0x30u);
  EXPECT_EQ(rd(ports, "PCONA"), 0xFEu);
  wr(ports, "PCONA", 0xFFFFFFFF);
  EXPECT_EQ(rd(ports, "PCONA"), 0x3FFu);
  // Out-of-range pins are ignored.
  ports.drive(Port::G, 12, false);
  EXPECT_TRUE(ports.level(Port::G, 12));
}

}  // namespace
}  // namespace ev40
