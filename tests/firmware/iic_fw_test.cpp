// The IIC bus master and the AT24C04 driver on the emulated board: the
// register sequences, the transactions on the bus, what lands in the
// EEPROM, and how the drivers behave without a device or with a stuck bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/at24c04.h"
#include "devices/iic.h"
#include "firmware/iic_trace.h"
#include "harness/soc_regs.h"
#include "scenarios/app_helpers.h"

namespace ev40::test {
namespace {

using namespace ev40::soc;

constexpr uint32_t kTx = 3, kRx = 2, kAck = 1, kNoAck = 0;
constexpr uint32_t kScratch = 0x0C000000;  // SDRAM below the image
constexpr Picos kUs = kPsPerUs, kMs = kPsPerMs;

class IicFw : public AppTest {
 protected:
  IicFw() { trace_iic_ = true; }
  IicController& iic() { return board().iic(); }
  std::array<uint8_t, 512>& rom() { return board().eeprom().data(); }

  void init() {
    init_drivers(false);
    iic().clear_trace();
  }
  void call_ok(const std::string& fn, std::initializer_list<uint32_t> args = {}, Picos limit = seconds(10)) {
    ASSERT_TRUE(call(fn, args, limit).has_value()) << fn;
  }
  // Emulated time a call takes.
  Picos timed(const std::string& fn, std::initializer_list<uint32_t> args = {}) {
    Picos t0 = now();
    call_ok(fn, args);
    return now() - t0;
  }
  std::string bus(size_t from = 0) { return iic_text(iic().trace(), from); }

  static std::vector<BusAccess> only(const std::vector<BusAccess>& log, uint32_t addr, bool write) {
    std::vector<BusAccess> out;
    for (const BusAccess& a : log)
      if (a.addr == addr && a.write == write) out.push_back(a);
    return out;
  }
};

TEST_F(IicFw, StartSendsTheAddressByteAndReturnsOnceThePendingFlagSets) {
  init();
  auto log = recording([&] { call_ok("iic_start", {kTx, 0xa0}); });
  Picos returned = now();
  using W = std::vector<std::pair<uint32_t, uint32_t>>;
  ASSERT_EQ(writes(log), (W{{IICDS, 0xa0}, {IICSTAT, 0xf0}, {IICCON, 0xaf}}));

  // It polls IICCON after clearing the flag and stops at the first read with it set.
  Picos started = only(log, IICSTAT, true)[0].time;
  auto polls = only(log, IICCON, false);
  ASSERT_GE(polls.size(), 3u);  // the clear's read-modify-write, then the polls
  EXPECT_EQ(log.back().addr, IICCON);
  EXPECT_EQ(log.back().value & 0x10, 0x10u);
  for (size_t i = 0; i + 1 < polls.size(); ++i) EXPECT_EQ(polls[i].value & 0x10, 0u) << i;
  EXPECT_GE(log.back().time, started + 40 * kUs) << "START and the address byte take 10 bits at 250 kHz";
  EXPECT_LT(returned - started, 50 * kUs);
  EXPECT_EQ(bus(), "S a0+");

  // A data byte, then a repeated START in master receive: 0xb0 in IICSTAT.
  log = recording([&] { call_ok("iic_putByte", {0x2c}); });
  EXPECT_EQ(writes(log), (W{{IICDS, 0x2c}, {IICCON, 0xaf}}));
  log = recording([&] { call_ok("iic_start", {kRx, 0xa1}); });
  EXPECT_EQ(writes(log), (W{{IICDS, 0xa1}, {IICSTAT, 0xb0}, {IICCON, 0xaf}}));
  EXPECT_EQ(bus(), "S a0+ 2c+ R a1+") << "no STOP before the repeated START";
}

TEST_F(IicFw, GetByteSetsTheAcknowledgeBitBeforeClockingTheByteIn) {
  init();
  rom()[0x40] = 0x12;
  rom()[0x41] = 0x34;
  call_ok("iic_start", {kTx, 0xa0});
  call_ok("iic_putByte", {0x40});
  call_ok("iic_start", {kRx, 0xa1});
  struct Case {
    uint32_t ack;
    uint32_t bit7_after;
    const char* bus;
    uint32_t value;
  } cases[] = {{kAck, 0x80, "12<+", 0x12}, {kNoAck, 0x00, "34<-", 0x34}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ack);
    size_t mark = iic().trace().size();
    std::optional<uint32_t> r;
    auto log = recording([&] { r = call("iic_getByte", {c.ack}); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.value);
    // Clear bit 7, set it again for RxACK, then clear the pending flag.
    auto w = only(log, IICCON, true);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].value, 0x3fu);
    EXPECT_EQ(w[1].value, 0x3fu | c.bit7_after);
    EXPECT_EQ(w[2].value, 0x2fu | c.bit7_after);
    EXPECT_EQ(reg_read(IICCON) & 0x80, c.bit7_after);
    EXPECT_EQ(bus(mark), c.bus);
  }
}

TEST_F(IicFw, StopSendsTheStopAndWaitsOnlyTheDelayAskedFor) {
  init();
  call_ok("iic_start", {kTx, 0xa0});
  call_ok("iic_putByte", {0x00});
  Picos t0 = now();
  auto log = recording([&] { call_ok("iic_stop", {0}); });
  Picos took = now() - t0;
  auto stat = only(log, IICSTAT, true);
  ASSERT_EQ(stat.size(), 1u);
  EXPECT_EQ(stat[0].value & 0xf0, 0xd0u) << "STOP, mode 3 and output enable kept";
  EXPECT_LT(took, 20 * kUs);
  run_for(10 * kUs);
  EXPECT_EQ(bus(), "S a0+ 00+ P");
  EXPECT_EQ(reg_read(IICSTAT) & 0x20, 0u) << "bus free";

  // After a receive the STOP keeps mode 2: IICSTAT is changed by
  // read-modify-write, bit 5 only.
  call_ok("iic_start", {kTx, 0xa0});
  call_ok("iic_putByte", {0x00});
  call_ok("iic_start", {kRx, 0xa1});
  call_ok("iic_getByte", {kNoAck});
  log = recording([&] { call_ok("iic_stop", {0}); });
  stat = only(log, IICSTAT, true);
  ASSERT_EQ(stat.size(), 1u);
  EXPECT_EQ(stat[0].value & 0xf0, 0x90u) << "STOP, mode 2 and output enable kept";
  run_for(10 * kUs);
  EXPECT_EQ(bus(), "S a0+ 00+ P S a0+ 00+ R a1+ ff<- P");
  EXPECT_EQ(reg_read(IICSTAT) & 0x20, 0u) << "bus free";

  // The EEPROM driver's 5 ms: long enough for the part's write cycle.
  call_ok("iic_start", {kTx, 0xa0});
  call_ok("iic_putByte", {0x00});
  call_ok("iic_putByte", {0x55});
  Picos d = timed("iic_stop", {5});
  EXPECT_GE(d, At24c04::kWriteCycle);
  EXPECT_LT(d, 6 * kMs);
  RecordProperty("iic_stop_5_us", std::to_string(d / kUs));
}

TEST_F(IicFw, ByteAddressesPickTheBlockAndIgnoreHigherBits) {
  init();
  struct Case {
    uint32_t addr;
    int cell;
    const char* write_bus;
    const char* read_bus;
  } cases[] = {
      {0xff, 0xff, "S a0+ ff+ %02x+ P", "S a0+ ff+ R a1+ %02x<- P"},
      {0x100, 0x100, "S a2+ 00+ %02x+ P", "S a2+ 00+ R a1+ %02x<- P"},
      {300, 300, "S a2+ 2c+ %02x+ P", "S a2+ 2c+ R a1+ %02x<- P"},
      {512, 0, "S a0+ 00+ %02x+ P", "S a0+ 00+ R a1+ %02x<- P"},
      {0x3ff, 511, "S a2+ ff+ %02x+ P", "S a2+ ff+ R a1+ %02x<- P"},
  };
  uint8_t v = 0x61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    char want[64];
    iic().clear_trace();
    call_ok("at24c04_bytewrite", {c.addr, v});
    run_for(kMs);  // the write cycle ends just after the driver's 5 ms
    std::snprintf(want, sizeof want, c.write_bus, v);
    EXPECT_EQ(bus(), want);
    EXPECT_EQ(rom()[c.cell], v);

    rom()[c.cell] = uint8_t(v ^ 0xff);  // read back what the part holds, not what was sent
    write8(kScratch, 0);
    iic().clear_trace();
    call_ok("at24c04_byteread", {c.addr, kScratch});
    std::snprintf(want, sizeof want, c.read_bus, uint8_t(v ^ 0xff));
    EXPECT_EQ(bus(), want);
    EXPECT_EQ(read8(kScratch), uint8_t(v ^ 0xff));
    ++v;
  }
}

TEST_F(IicFw, LoadReadsTheWholeMemoryInOneSequentialRead) {
  init();
  for (unsigned i = 0; i < 512; ++i) rom()[i] = uint8_t(i * 13 + (i >> 8));
  write_bytes(kScratch, std::vector<uint8_t>(512, 0));
  call_ok("at24c04_load", {kScratch});
  const auto& tr = iic().trace();
  ASSERT_EQ(tr.size(), 2u + 3 + 512 + 1);
  EXPECT_EQ(iic_text(tr, 0, 5), "S a0+ 00+ R a1+");
  for (size_t i = 0; i < 512; ++i) {
    const IicEvent& e = tr[5 + i];
    ASSERT_EQ(e.kind, IicEvent::Byte);
    EXPECT_FALSE(e.master_sent);
    EXPECT_EQ(e.acked, i < 511) << "byte " << i;
  }
  EXPECT_EQ(tr.back().kind, IicEvent::Stop);
  EXPECT_EQ(read_bytes(kScratch, 512), std::vector<uint8_t>(rom().begin(), rom().end()));
}

TEST_F(IicFw, StoreWritesThirtyTwoPagesAndClearZeroesEverything) {
  init();
  std::vector<uint8_t> img(512);
  for (unsigned i = 0; i < 512; ++i) img[i] = uint8_t(0xff - i * 7);
  write_bytes(kScratch, img);
  Picos took = timed("at24c04_store", {kScratch});
  auto txns = eeprom_txns(iic().trace());
  ASSERT_EQ(txns.size(), 32u);
  for (unsigned t = 0; t < 32; ++t) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(txns[t].read);
    EXPECT_EQ(txns[t].addr, int(t * 16)) << "0x00..0xf0 under 0xa0, then under 0xa2";
    EXPECT_EQ(txns[t].data, std::vector<uint8_t>(img.begin() + t * 16, img.begin() + t * 16 + 16));
    EXPECT_TRUE(txns[t].all_acked);
  }
  EXPECT_EQ(iic().trace()[1].byte, 0xa0);
  EXPECT_EQ(iic().trace()[1 + 16 * 20].byte, 0xa2);  // 20 events per page transaction
  run_for(kMs);
  EXPECT_EQ(std::vector<uint8_t>(rom().begin(), rom().end()), img);
  EXPECT_GE(took, 32 * 5 * kMs);

  call_ok("at24c04_clear");
  run_for(kMs);
  EXPECT_TRUE(std::all_of(rom().begin(), rom().end(), [](uint8_t b) { return b == 0; }));
}

// What the firmware writes is in the part after a power cycle, and in the
// file for the next run.
TEST_F(IicFw, StoredBytesSurviveAPowerCycleAndTheNextRun) {
  std::string path = use_eeprom_file();
  init();
  struct Cell {
    uint32_t addr;
    uint8_t v;
  } cells[] = {{0, 0x11}, {15, 0x22}, {16, 0x33}, {255, 0x44}, {256, 0x55}, {300, 0x66}, {511, 0x77}};
  for (const Cell& c : cells) call_ok("at24c04_bytewrite", {c.addr, c.v});
  run_for(kMs);
  std::vector<uint8_t> img(512, 0xff);
  for (const Cell& c : cells) img[c.addr] = c.v;
  EXPECT_EQ(std::vector<uint8_t>(rom().begin(), rom().end()), img);
  EXPECT_EQ(read_file(path), img);

  board().power_cycle();
  init();
  call_ok("at24c04_load", {kScratch});
  EXPECT_EQ(read_bytes(kScratch, 512), img);

  // The next run with the same file.
  make_board({});
  std::string err;
  ASSERT_TRUE(board().open_eeprom(path, err)) << err;
  init();
  for (const Cell& c : cells) {
    write8(kScratch, 0);
    call_ok("at24c04_byteread", {c.addr, kScratch});
    EXPECT_EQ(read8(kScratch), c.v) << c.addr;
  }
}

// Without a device the bytes go unacknowledged and reads get the idle bus;
// on a stuck bus every wait is bounded and the transaction is given up. The
// drivers return in bounded time and the controller works again afterwards.
TEST_F(IicFw, AbsentDeviceAndStuckBusNeverHang) {
  init();
  rom()[5] = 'Q';
  struct Case {
    IicFault fault;
    const char* bus;
  } cases[] = {{IicFault::NoDevice, "S a2- 05- R a1- ff<- P"}, {IicFault::StuckBus, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    iic().set_fault(c.fault);
    iic().clear_trace();
    write8(kScratch, 'Q');
    Picos rd = timed("at24c04_byteread", {0x105, kScratch});
    EXPECT_EQ(read8(kScratch), 0xff) << "a failed read cannot match a stored byte";
    EXPECT_EQ(bus(), c.bus);
    Picos wr = timed("at24c04_bytewrite", {5, 0x00});
    write_bytes(kScratch, std::vector<uint8_t>(512, 0));
    Picos ld = timed("at24c04_load", {kScratch});
    EXPECT_EQ(read_bytes(kScratch, 512), std::vector<uint8_t>(512, 0xff));
    EXPECT_EQ(rom()[5], 'Q');
    // Bounded: one given-up wait at most, then the 5 ms after the STOP.
    for (Picos d : {rd, wr, ld}) {
      EXPECT_GE(d, 5 * kMs);
      EXPECT_LT(d, 30 * kMs);
    }
    RecordProperty(c.fault == IicFault::StuckBus ? "stuck_byteread_us" : "nodevice_byteread_us",
                   std::to_string(rd / kUs));

    iic().set_fault(IicFault::None);
    iic().clear_trace();
    call_ok("at24c04_bytewrite", {5, 0x51});
    call_ok("at24c04_byteread", {5, kScratch});
    EXPECT_EQ(read8(kScratch), 0x51);
    EXPECT_EQ(bus(), "S a0+ 05+ 51+ P S a0+ 05+ R a1+ 51<- P");
    rom()[5] = 'Q';
  }
}

}  // namespace
}  // namespace ev40::test
