// The bus finds the model and the register of a device access from the
// address alone: windows side by side in one 256-byte block, a window
// across a megabyte boundary, overlapping windows, holes inside and
// between windows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/device.h"
#include "core/scheduler.h"

namespace ev40 {
namespace {

// A model whose registers read as their reset values: 0xNNNN00OO, NNNN
// naming the model, OO the register's offset.
class Probe final : public Device {
 public:
  Probe(const char* name, uint32_t base, uint32_t size, std::span<const RegDef> regs) : Device(name, base, size, regs) {
    reset();
  }
};

constexpr RegDef kRegsA[] = {RegDef("A00", 0x00).resets_to(0xAAAA0000), RegDef("A3C", 0x3C).resets_to(0xAAAA003C)};
constexpr RegDef kRegsB[] = {RegDef("B00", 0x00).resets_to(0xBBBB0000), RegDef("B4C", 0x4C).resets_to(0xBBBB004C)};
constexpr RegDef kRegsC[] = {RegDef("C04", 0x04).resets_to(0xCCCC0004), RegDef("C08", 0x08).resets_to(0xCCCC0008)};
constexpr RegDef kRegsD[] = {RegDef("D10", 0x10).resets_to(0xDDDD0010)};
constexpr RegDef kRegsE[] = {RegDef("E00", 0x00).resets_to(0xEEEE0000), RegDef("E10", 0x10).resets_to(0xEEEE0010)};

TEST(Bus, DeviceAccessesReachTheModelAndRegisterAtTheirAddress) {
  Scheduler sched;
  Bus bus{sched};
  bus.set_logger(nullptr);
  Probe a("A", 0x01D70000, 0x40, kRegsA);
  Probe b("B", 0x01D70040, 0x50, kRegsB);  // in A's 256-byte block
  Probe c("C", 0x020FFFF8, 0x10, kRegsC);  // across the 33rd megabyte's start
  Probe d("D", 0x06000000, 0x20, kRegsD);
  Probe e("E", 0x06000010, 0x20, kRegsE);  // its first half under D
  for (Device* dev : {static_cast<Device*>(&c), static_cast<Device*>(&e), static_cast<Device*>(&a),
                      static_cast<Device*>(&d), static_cast<Device*>(&b)})
    bus.map(*dev);

  struct Case {
    uint32_t addr;
    unsigned width;
    const char* model;              // device_at(), nullptr: none
    std::optional<uint32_t> value;  // nullopt: an unimplemented address
  } cases[] = {
      {0x01D70000, 4, "A", 0xAAAA0000},
      {0x01D7003C, 4, "A", 0xAAAA003C},
      {0x01D7003E, 1, "A", 0xAA},          // a byte of a register
      {0x01D70020, 4, "A", std::nullopt},  // inside A, no register there
      {0x01D70040, 4, "B", 0xBBBB0000},
      {0x01D7008C, 4, "B", 0xBBBB004C},
      {0x01D70090, 4, nullptr, std::nullopt},  // just past B
      {0x01D6FFFC, 4, nullptr, std::nullopt},  // just before A
      {0x01D70100, 4, nullptr, std::nullopt},  // the next block
      {0x020FFFF8, 4, "C", std::nullopt},
      {0x020FFFFC, 4, "C", 0xCCCC0004},
      {0x02100000, 4, "C", 0xCCCC0008},
      {0x02100002, 2, "C", 0xCCCC},
      {0x02100008, 4, nullptr, std::nullopt},
      {0x06000010, 4, "D", 0xDDDD0010},  // both windows: the lower base has it
      {0x06000018, 4, "D", std::nullopt},
      {0x06000020, 4, "E", 0xEEEE0010},
      {0x0600002C, 4, "E", std::nullopt},
      {0x06000030, 4, nullptr, std::nullopt},
      {0x01E00000, 4, nullptr, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.addr);
    Device* dev = bus.device_at(k.addr);
    EXPECT_EQ(dev ? dev->name() : std::string("none"), k.model ? std::string(k.model) : std::string("none"));
    size_t unknown_before = bus.unknown_accesses().size();
    uint32_t v = bus.read(k.addr, k.width);
    if (k.value) {
      EXPECT_EQ(v, *k.value);
      EXPECT_EQ(bus.unknown_accesses().size(), unknown_before);
    } else {
      EXPECT_EQ(v, 0u);
      EXPECT_EQ(bus.unknown_accesses().count(k.addr), 1u);
    }
  }

  // Writes take the same way: stored in the register found, or recorded.
  bus.write(0x01D7008C, 0x12345678, 4);
  EXPECT_EQ(bus.read(0x01D7008C, 4), 0x12345678u);
  EXPECT_EQ(bus.read(0x01D7003C, 4), 0xAAAA003Cu);
  bus.write(0x06000010, 0x0BADF00D, 4);
  EXPECT_EQ(bus.read(0x06000010, 4), 0x0BADF00Du);
  EXPECT_EQ(bus.read(0x06000020, 4), 0xEEEE0010u);
  bus.write(0x01D70094, 1, 4);
  ASSERT_EQ(bus.unknown_accesses().count(0x01D70094), 1u);
  EXPECT_TRUE(bus.unknown_accesses().at(0x01D70094).write);
}

// Idle skipping asks of the registers a loop reads until when they keep
// their values: each read through the bus tells an armed watch the
// register's promise; the earliest one stands, one that may change now
// (a promise not past the clock, a read with side effects) makes the
// iteration count as a change, one that holds until written promises
// nothing.
class Promising final : public Device {
 public:
  Promising(uint32_t base, std::span<const RegDef> regs) : Device("P", base, 0x20, regs) { reset(); }
  Picos promise[3] = {kNever, kNever, kNever};  // by register row
  uint64_t stable_until(const RegDef& reg) const override {
    return reg.read_effects ? Device::stable_until(reg) : promise[&reg - registers().data()];
  }
};
constexpr RegDef kPromising[] = {RegDef("R0", 0x00), RegDef("R4", 0x04), RegDef("R8", 0x08).side_effects()};

TEST(Bus, DeviceReadsTellTheIdleWatchUntilWhenTheRegistersHold) {
  struct Read {
    uint32_t offset;
    Picos promise;  // for R0 and R4 (R8 has read side effects)
  };
  struct Case {
    const char* what;
    std::vector<Read> reads;
    bool armed;
    bool dirty;
    Picos stable_until;
  };
  const Picos t = 5'000'000, later = 9'000'000;
  const Case cases[] = {
      {"held until written", {{0x00, kNever}, {0x04, kNever}}, true, false, kNever},
      {"one promise", {{0x00, later}}, true, false, later},
      {"the earliest of two", {{0x00, later}, {0x04, t}}, true, false, t},
      {"the earliest, read first", {{0x04, t}, {0x00, later}}, true, false, t},
      {"beside a register held", {{0x00, kNever}, {0x04, later}}, true, false, later},
      {"a promise no later than the clock", {{0x00, later}, {0x04, 1'000'000}}, true, true, later},
      {"read side effects", {{0x08, kNever}}, true, true, kNever},
      {"the watch not armed", {{0x04, t}, {0x08, kNever}}, false, false, kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scheduler sched;
    Bus bus{sched};
    bus.set_logger(nullptr);
    Promising dev(0x01D80000, kPromising);
    bus.map(dev);
    sched.run_until(1'000'000);  // the clock at 1 us
    IdleWatch watch;
    watch.armed = c.armed;
    bus.set_idle_watch(&watch);
    for (const Read& r : c.reads) {
      dev.promise[r.offset / 4] = r.promise;
      bus.read(0x01D80000 + r.offset, 4);
    }
    EXPECT_EQ(watch.dirty, c.dirty);
    EXPECT_EQ(watch.stable_until, c.stable_until);
    bus.set_idle_watch(nullptr);
  }
}

}  // namespace
}  // namespace ev40
