// IIC controller and AT24C04 driven through the controller's registers and
// the scheduler, without a CPU.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/eeprom_file.h"
#include "core/scheduler.h"
#include "devices/at24c04.h"
#include "devices/iic.h"
#include "firmware/iic_trace.h"
#include "harness/temp_files.h"

namespace ev40 {
namespace {

constexpr uint32_t IICCON = 0x0, IICSTAT = 0x4, IICADD = 0x8, IICDS = 0xC;
constexpr Picos kUs = kPsPerUs;

struct Clocks64 : ClockTree {
  bool iic_on = true;
  uint64_t mclk_hz() const override { return 64'000'000; }
  bool clock_enabled(unsigned bit) const override { return bit != IicController::kClkconBit || iic_on; }
};

struct IrqCount : IrqSink {
  std::vector<std::pair<unsigned, Picos>> raised;
  Scheduler* sched = nullptr;
  void raise(unsigned source) override { raised.push_back({source, sched->now()}); }
  void set_level(unsigned, bool) override {}
};

class IicTest : public ::testing::Test {
 protected:
  IicTest() : iic(sched, clocks, irq), rom(sched) {
    irq.sched = &sched;
    iic.attach(&rom);
    iic.set_trace(true);
  }

  uint32_t rd(uint32_t off) { return iic.read(*reg(off), off, 4); }
  void wr(uint32_t off, uint32_t v) { iic.write(*reg(off), off, v, 4); }
  const RegDef* reg(uint32_t off) {
    for (const RegDef& r : iic.registers())
      if (r.offset == off) return &r;
    ADD_FAILURE() << "no register at " << off;
    return &iic.registers()[0];
  }
  bool pending() { return rd(IICCON) & 0x10; }

  // Runs the clock until the pending flag sets; false if it never does.
  bool wait_pending() {
    while (!pending()) {
      Picos next = sched.next_event_time();
      if (next == kNever) return false;
      sched.run_until(next);
    }
    return true;
  }
  void clear_pending() { wr(IICCON, rd(IICCON) & ~0x10u); }

  // The firmware driver's register sequences.
  void init() {
    wr(IICADD, 0);
    wr(IICCON, 0xaf);
    wr(IICSTAT, 0x10);
  }
  bool start(uint8_t mode, uint8_t byte) {
    wr(IICDS, byte);
    wr(IICSTAT, (uint32_t(mode) << 6) | 0x30);
    clear_pending();
    return wait_pending();
  }
  bool put(uint8_t byte) {
    wr(IICDS, byte);
    clear_pending();
    return wait_pending();
  }
  std::optional<uint8_t> get(bool ack) {
    wr(IICCON, (rd(IICCON) & 0x7f) | (ack ? 0x80 : 0));
    clear_pending();
    if (!wait_pending()) return std::nullopt;
    return uint8_t(rd(IICDS));
  }
  // STOP and wait until the bus is free; then `ms` more.
  void stop(double ms = 0) {
    wr(IICSTAT, rd(IICSTAT) & ~0x20u);
    clear_pending();
    sched.run_until(sched.now() + 4 * kUs);
    sched.run_until(sched.now() + seconds(ms / 1000));
  }
  bool acked() { return !(rd(IICSTAT) & 1); }

  void bytewrite(uint16_t addr, uint8_t v, double ms = 5) {
    start(3, 0xa0 | ((addr >> 7) & 2));
    put(addr & 0xff);
    put(v);
    stop(ms);
  }
  uint8_t byteread(uint16_t addr) {
    start(3, 0xa0 | ((addr >> 7) & 2));
    put(addr & 0xff);
    start(2, 0xa1);
    uint8_t v = get(false).value_or(0);
    stop(5);
    return v;
  }

  // Bytes of the trace as (byte, acked) pairs, conditions as 'S', 'R', 'P'.
  std::string trace_text() { return test::iic_text(iic.trace()); }

  Scheduler sched;
  Clocks64 clocks;
  IrqCount irq;
  IicController iic;
  At24c04 rom;
};

// --- Controller ---------------------------------------------------------

TEST_F(IicTest, BitPeriodFollowsIicconClockFields) {
  struct Case {
    uint32_t con;
    Picos period;
  } cases[] = {
      {0xaf, 4 * kUs},          // MCLK/16/16: 250 kHz
      {0xa0, 250'000},          // MCLK/16/1: 4 MHz
      {0xef, 128 * kUs},        // MCLK/512/16
      {0xe0, 8 * kUs},          // MCLK/512/1
      {0x07, 8 * 16 * 15'625},  // MCLK/16/8
  };
  for (const Case& c : cases) {
    wr(IICCON, c.con);
    EXPECT_EQ(iic.bit_period(), c.period) << std::hex << c.con;
  }
}

TEST_F(IicTest, ByteAndAcknowledgeTimingAt250kHz) {
  init();
  Picos t0 = sched.now();
  wr(IICDS, 0xa0);
  wr(IICSTAT, 0xf0);
  EXPECT_EQ(rd(IICSTAT) & 0x20, 0x20u) << "busy from the START";
  clear_pending();  // nothing pending yet: no effect
  // START (one bit) + 8 bits + acknowledge: 40 us.
  sched.run_until(t0 + 40 * kUs - 1);
  EXPECT_FALSE(pending());
  sched.run_until(t0 + 40 * kUs);
  EXPECT_TRUE(pending());
  EXPECT_TRUE(acked());

  // The clock is held while pending: nothing happens until the flag is cleared.
  sched.run_until(t0 + 1000 * kUs);
  EXPECT_TRUE(pending());
  Picos t1 = sched.now();
  wr(IICDS, 0x12);
  clear_pending();
  sched.run_until(t1 + 36 * kUs - 1);
  EXPECT_FALSE(pending());
  sched.run_until(t1 + 36 * kUs);
  EXPECT_TRUE(pending());

  Picos t2 = sched.now();
  wr(IICSTAT, rd(IICSTAT) & ~0x20u);
  EXPECT_EQ(rd(IICSTAT) & 0x20, 0x20u) << "STOP noted, not sent while pending";
  clear_pending();
  sched.run_until(t2 + 4 * kUs - 1);
  EXPECT_EQ(rd(IICSTAT) & 0x20, 0x20u);
  sched.run_until(t2 + 4 * kUs);
  EXPECT_EQ(rd(IICSTAT), 0xd0u | (rd(IICSTAT) & 1)) << "mode 3, not busy, output on";

  // Event times: conditions when they happen, bytes when their acknowledge ends.
  const auto& tr = iic.trace();
  ASSERT_EQ(tr.size(), 4u);
  EXPECT_EQ(tr[0].kind, IicEvent::Start);
  EXPECT_EQ(tr[0].time, t0);
  EXPECT_EQ(tr[1].time, t0 + 40 * kUs);
  EXPECT_EQ(tr[2].time, t1 + 36 * kUs);
  EXPECT_EQ(tr[3].kind, IicEvent::Stop);
  EXPECT_EQ(tr[3].time, t2 + 4 * kUs);

  // One interrupt request per pending flag, as the flag sets.
  ASSERT_EQ(irq.raised.size(), 2u);
  EXPECT_EQ(irq.raised[0], std::make_pair(irq::kIic, t0 + 40 * kUs));
  EXPECT_EQ(irq.raised[1], std::make_pair(irq::kIic, t1 + 36 * kUs));
}

// The bus trace is kept only while asked for: a controller as the board
// builds it records nothing however many transactions it carries.
TEST_F(IicTest, TraceOnlyWhenAskedFor) {
  init();
  auto txn = [&] {
    ASSERT_TRUE(start(3, 0xa0));
    ASSERT_TRUE(put(0x10));
    ASSERT_TRUE(put(0x77));
    stop();
    sched.run_until(sched.now() + seconds(0.01));
  };
  IicController fresh(sched, clocks, irq);
  EXPECT_FALSE(fresh.tracing());

  iic.set_trace(false);
  for (int i = 0; i < 50; ++i) txn();
  EXPECT_TRUE(iic.trace().empty());
  EXPECT_EQ(rom.data()[0x10], 0x77) << "the bus works the same";

  iic.set_trace(true);
  txn();
  EXPECT_EQ(trace_text(), "S a0+ 10+ 77+ P");
  iic.set_trace(false);
  txn();
  EXPECT_EQ(trace_text(), "S a0+ 10+ 77+ P") << "kept, not extended";
}

TEST_F(IicTest, NoInterruptRequestWithInterruptDisabled) {
  init();
  wr(IICCON, 0x8f);  // interrupt enable off
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0));
  stop();
  EXPECT_TRUE(irq.raised.empty());
}

TEST_F(IicTest, AcknowledgeBitsAndRepeatedStart) {
  init();
  rom.data()[0x2c + 256] = 0x5a;
  rom.data()[0x2d + 256] = 0x6b;
  ASSERT_TRUE(start(3, 0xa2));
  EXPECT_TRUE(acked());
  ASSERT_TRUE(put(0x2c));
  EXPECT_TRUE(acked());
  ASSERT_TRUE(start(2, 0xa1));  // repeated START in master receive
  EXPECT_EQ(rd(IICSTAT) & 0xe0, 0xa0u) << "mode 2, busy";
  EXPECT_TRUE(acked());
  EXPECT_EQ(get(true), 0x5a);
  EXPECT_TRUE(acked()) << "bit 0 reads the master's own acknowledge";
  EXPECT_EQ(get(false), 0x6b);
  EXPECT_FALSE(acked());
  EXPECT_EQ(rd(IICCON) & 0x80, 0u);
  stop();
  EXPECT_EQ(trace_text(), "S a2+ 2c+ R a1+ 5a<+ 6b<- P");

  // Another device address: nobody answers, and a read gets the idle bus.
  iic.clear_trace();
  ASSERT_TRUE(start(2, 0x91));
  EXPECT_FALSE(acked());
  EXPECT_EQ(get(false), 0xff);
  stop();
  EXPECT_EQ(trace_text(), "S 91- ff<- P");
}

TEST_F(IicTest, NoDeviceFaultLeavesEveryByteUnacknowledged) {
  init();
  rom.data()[5] = 0x00;
  iic.set_fault(IicFault::NoDevice);
  ASSERT_TRUE(start(3, 0xa0));
  EXPECT_FALSE(acked());
  ASSERT_TRUE(put(5));
  ASSERT_TRUE(put(0x77));
  stop(5);
  EXPECT_EQ(byteread(5), 0xff);
  EXPECT_EQ(trace_text(), "S a0- 05- 77- P S a0- 05- R a1- ff<- P");
  EXPECT_EQ(rom.data()[5], 0x00) << "the device never saw the write";
  EXPECT_FALSE(rom.write_cycle_active());

  iic.set_fault(IicFault::None);
  EXPECT_EQ(byteread(5), 0x00);
}

TEST_F(IicTest, StuckBusNeverSetsPendingAndDisablingOutputRecovers) {
  init();
  iic.set_fault(IicFault::StuckBus);
  EXPECT_FALSE(start(3, 0xa0)) << "no event ever comes";
  EXPECT_EQ(rd(IICSTAT) & 0x20, 0x20u) << "busy";
  // The firmware's way out: STOP, clear the flag, output off and on.
  wr(IICSTAT, rd(IICSTAT) & ~0x20u);
  clear_pending();
  sched.run_until(sched.now() + seconds(0.01));
  EXPECT_EQ(rd(IICSTAT) & 0x20, 0x20u) << "the STOP cannot go out either";
  wr(IICSTAT, 0);
  wr(IICSTAT, 0x10);
  EXPECT_EQ(rd(IICSTAT), 0x10u) << "idle, not busy";
  EXPECT_FALSE(pending());
  EXPECT_TRUE(iic.trace().empty());

  iic.set_fault(IicFault::None);
  bytewrite(7, 0x42);
  EXPECT_EQ(rom.data()[7], 0x42);
  EXPECT_EQ(trace_text(), "S a0+ 07+ 42+ P");
}

TEST_F(IicTest, StuckBusReleasedResumesTheHeldByte) {
  init();
  ASSERT_TRUE(start(3, 0xa0));
  iic.set_fault(IicFault::StuckBus);
  wr(IICDS, 0x09);
  clear_pending();
  EXPECT_FALSE(wait_pending());
  sched.run_until(sched.now() + seconds(1));
  Picos t = sched.now();
  iic.set_fault(IicFault::None);
  ASSERT_TRUE(wait_pending());
  EXPECT_EQ(sched.now(), t + 36 * kUs);
  EXPECT_TRUE(acked());
  EXPECT_EQ(rom.address_counter(), 0x09);
}

TEST_F(IicTest, ClockGateOffHoldsTheBus) {
  init();
  clocks.iic_on = false;
  EXPECT_FALSE(start(3, 0xa0));
  clocks.iic_on = true;
  wr(IICADD, 0);  // the next register access sees the clock back
  EXPECT_TRUE(wait_pending());
}

TEST_F(IicTest, StartWrittenDuringStopFollowsOnceTheBusIsFree) {
  init();
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(3));
  wr(IICSTAT, rd(IICSTAT) & ~0x20u);
  clear_pending();
  // No wait: the next transaction starts while the STOP is going out.
  EXPECT_EQ(byteread(3), rom.data()[3]);
  EXPECT_EQ(trace_text(), "S a0+ 03+ P S a0+ 03+ R a1+ ff<- P");
}

TEST_F(IicTest, ResetReturnsRegistersToPowerOnValues) {
  init();
  ASSERT_TRUE(start(3, 0xa0));
  iic.reset();
  EXPECT_EQ(rd(IICCON), 0u);
  EXPECT_EQ(rd(IICSTAT), 0u);
  EXPECT_EQ(rd(IICDS), 0u);
  EXPECT_EQ(sched.next_event_time(), kNever);
  init();
  bytewrite(1, 2);
  EXPECT_EQ(rom.data()[1], 2);
}

// --- AT24C04 ------------------------------------------------------------

TEST_F(IicTest, BlockBitSelectsTheHalfOfTheMemory) {
  init();
  struct Case {
    uint16_t addr;
    uint8_t address_byte, word;
  } cases[] = {{0x00, 0xa0, 0x00}, {0xff, 0xa0, 0xff}, {0x100, 0xa2, 0x00}, {300, 0xa2, 0x2c}, {511, 0xa2, 0xff}};
  uint8_t v = 0x30;
  for (const Case& c : cases) {
    iic.clear_trace();
    bytewrite(c.addr, v);
    char want[32];
    snprintf(want, sizeof want, "S %02x+ %02x+ %02x+ P", c.address_byte, c.word, v);
    EXPECT_EQ(trace_text(), want);
    EXPECT_EQ(rom.data()[c.addr], v) << c.addr;
    EXPECT_EQ(byteread(c.addr), v) << c.addr;
    v++;
  }
}

TEST_F(IicTest, ReadPhaseFollowsTheCounterWhateverItsBlockBit) {
  init();
  for (unsigned i = 0; i < 512; ++i) rom.data()[i] = uint8_t(i * 7);
  // Random read in block 1 with 0xa1, then current-address reads with 0xa1 and 0xa3.
  ASSERT_TRUE(start(3, 0xa2));
  ASSERT_TRUE(put(0x2c));
  ASSERT_TRUE(start(2, 0xa1));
  EXPECT_EQ(get(false), uint8_t(300 * 7));
  stop(5);
  ASSERT_TRUE(start(2, 0xa1));
  EXPECT_EQ(get(false), uint8_t(301 * 7));
  stop(5);
  ASSERT_TRUE(start(2, 0xa3));
  EXPECT_EQ(get(false), uint8_t(302 * 7));
  stop(5);
  EXPECT_EQ(rom.address_counter(), 303);
}

TEST_F(IicTest, SequentialReadCrossesTheBlockBoundaryAndWrapsAt512) {
  init();
  for (unsigned i = 0; i < 512; ++i) rom.data()[i] = uint8_t(i ^ (i >> 8) ^ 0x5c);
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0xfe));
  ASSERT_TRUE(start(2, 0xa1));
  std::vector<uint8_t> got;
  for (int i = 0; i < 3; ++i) got.push_back(get(true).value());
  stop(5);
  EXPECT_EQ(got, (std::vector<uint8_t>{rom.data()[254], rom.data()[255], rom.data()[256]}));

  got.clear();
  ASSERT_TRUE(start(3, 0xa2));
  ASSERT_TRUE(put(0xff));
  ASSERT_TRUE(start(2, 0xa1));
  got.push_back(get(true).value());
  got.push_back(get(false).value());
  got.push_back(get(true).value());  // after its last byte the device lets the line go
  stop(5);
  EXPECT_EQ(got, (std::vector<uint8_t>{rom.data()[511], rom.data()[0], 0xff}));
}

TEST_F(IicTest, PageWriteWrapsWithinItsSixteenBytes) {
  init();
  // 20 bytes from word 0x2e: 0x2e, 0x2f, then 0x20 ... 0x2f, then 0x20, 0x21 again.
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0x2e));
  for (uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(put(0x80 + i));
  stop(5);
  std::vector<uint8_t> page(rom.data().begin() + 0x20, rom.data().begin() + 0x30);
  std::vector<uint8_t> want = {0x92, 0x93, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                               0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91};
  EXPECT_EQ(page, want);
  EXPECT_EQ(rom.data()[0x1f], 0xff);
  EXPECT_EQ(rom.data()[0x30], 0xff);
  EXPECT_EQ(rom.address_counter(), 0x22);

  // A whole page leaves the counter back at the page's first byte.
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0x40));
  for (uint8_t i = 0; i < 16; ++i) ASSERT_TRUE(put(i));
  stop(5);
  EXPECT_EQ(rom.address_counter(), 0x40);
  ASSERT_TRUE(start(2, 0xa1));
  EXPECT_EQ(get(false), 0x00);
  stop(5);
}

TEST_F(IicTest, WriteCycleStartsAtStopAndRefusesTheBusUntilItEnds) {
  init();
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0x40));
  ASSERT_TRUE(put(0x11));
  wr(IICSTAT, rd(IICSTAT) & ~0x20u);
  clear_pending();
  sched.run_until(sched.now() + 4 * kUs);
  Picos stop_time = iic.trace().back().time;
  ASSERT_EQ(iic.trace().back().kind, IicEvent::Stop);
  EXPECT_TRUE(rom.write_cycle_active());
  EXPECT_EQ(rom.data()[0x40], 0xff) << "not programmed before the cycle ends";

  // Acknowledge polling: a poll is answered only if its START went out
  // after the cycle had ended.
  int polls = 0;
  for (;;) {
    ++polls;
    const Picos start_time = sched.now();
    ASSERT_TRUE(start(3, 0xa0));
    bool ok = acked();
    stop();
    EXPECT_EQ(ok, start_time >= stop_time + At24c04::kWriteCycle) << to_seconds(start_time - stop_time);
    if (ok) break;
    sched.run_until(sched.now() + 500 * kUs);
  }
  EXPECT_GT(polls, 5);
  EXPECT_EQ(rom.data()[0x40], 0x11);
}

TEST_F(IicTest, APartBusyAtTheStartIgnoresTheWholeTransaction) {
  // The write cycle is a parameter of the part. A START a little before the
  // cycle ends is refused even though the address byte's acknowledge falls
  // after the end (40 us later), and the write it carries is lost; a START
  // at the end is answered.
  struct Case {
    double cycle_ms, start_after_ms;
    bool answered;
  } cases[] = {
      {5.0, 4.98, false},   {5.0, 5.0, true},   {5.045, 5.0, false},
      {5.045, 5.045, true}, {5.5, 5.48, false}, {5.5, 5.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cycle_ms << " ms cycle, START after " << c.start_after_ms << " ms");
    const Picos cycle = seconds(c.cycle_ms / 1000);
    rom.set_write_cycle(cycle);
    EXPECT_EQ(rom.write_cycle(), cycle);
    init();
    bytewrite(0x20, 0x5a, 0);
    const Picos stop_time = iic.trace().back().time;
    ASSERT_EQ(iic.trace().back().kind, IicEvent::Stop);
    sched.run_until(stop_time + seconds(c.start_after_ms / 1000));
    ASSERT_TRUE(start(3, 0xa0));
    EXPECT_EQ(acked(), c.answered) << "address byte";
    put(0x21);
    put(0xa5);
    stop(6);  // well past any cycle
    EXPECT_EQ(rom.data()[0x20], 0x5a);
    EXPECT_EQ(rom.data()[0x21], c.answered ? 0xa5 : 0xff) << "the second write";
    rom.data()[0x20] = rom.data()[0x21] = 0xff;
  }
}

TEST_F(IicTest, OnlyAStopAfterWholeDataBytesStartsAWriteCycle) {
  init();
  // Word address only (the set-address phase of a read), then STOP.
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0x10));
  stop();
  EXPECT_FALSE(rom.write_cycle_active());
  // Data followed by a repeated START: discarded.
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0x10));
  ASSERT_TRUE(put(0x99));
  ASSERT_TRUE(start(2, 0xa1));
  get(false);
  stop(10);
  EXPECT_FALSE(rom.write_cycle_active());
  EXPECT_EQ(rom.data()[0x10], 0xff);
  // Data, then the controller abandons the transfer (output off): discarded.
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0x10));
  ASSERT_TRUE(put(0x99));
  wr(IICSTAT, 0);
  wr(IICSTAT, 0x10);
  sched.run_until(sched.now() + seconds(0.01));
  EXPECT_EQ(rom.data()[0x10], 0xff);
}

TEST_F(IicTest, PowerCutDuringTheWriteCycleKeepsTheOldPage) {
  init();
  bytewrite(0x50, 0x01);
  ASSERT_TRUE(start(3, 0xa0));
  ASSERT_TRUE(put(0x50));
  ASSERT_TRUE(put(0x02));
  ASSERT_TRUE(put(0x03));
  stop(4.9);
  ASSERT_TRUE(rom.write_cycle_active());
  rom.reset();
  iic.reset();
  sched.run_until(sched.now() + seconds(0.1));
  EXPECT_EQ(rom.data()[0x50], 0x01);
  EXPECT_EQ(rom.data()[0x51], 0xff);
  // After power-up the part works and its counter starts at 0.
  init();
  EXPECT_EQ(rom.address_counter(), 0);
  bytewrite(0x51, 0x04);
  EXPECT_EQ(byteread(0x51), 0x04);
}

// --- The EEPROM file ------------------------------------------------------

class EepromFileTest : public IicTest {
 protected:
  void SetUp() override {
    // Of this process: the same test may run at the same time elsewhere.
    dir = test::temp_dir("ev40_iic_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    path = (dir / "eeprom.bin").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // As the board binds its file: loaded on open, written after each commit.
  bool open_file(const std::string& p, std::string& err) {
    auto f = std::make_unique<EepromFile>();
    if (!f->open(p, rom.data(), err)) return false;
    file = std::move(f);
    rom.set_on_commit([this] {
      std::string e;
      EXPECT_TRUE(file->write(rom.data(), e)) << e;
    });
    return true;
  }
  void close_file() {
    rom.set_on_commit(nullptr);
    file.reset();
  }
  std::vector<uint8_t> file_bytes() {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  void write_file(size_t n, uint8_t v) {
    std::ofstream f(path, std::ios::binary);
    f << std::string(n, char(v));
  }
  std::filesystem::path dir;
  std::string path;
  std::unique_ptr<EepromFile> file;
};

TEST_F(EepromFileTest, MissingFileIsCreatedErased) {
  rom.data().fill(0);
  std::string err;
  ASSERT_TRUE(open_file(path, err)) << err;
  EXPECT_EQ(file_bytes(), std::vector<uint8_t>(512, 0xff));
  for (uint8_t b : rom.data()) ASSERT_EQ(b, 0xff);
}

TEST_F(EepromFileTest, FileOfAnotherSizeOrKindIsRefused) {
  for (size_t n : {0, 511, 513, 1024}) {
    write_file(n, 0x00);
    std::string err;
    EXPECT_FALSE(open_file(path, err)) << n;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(n) + " bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("512"), std::string::npos) << err;
    EXPECT_EQ(file_bytes().size(), n) << "a refused file is left alone";
  }
  std::string err;
  EXPECT_FALSE(open_file(dir.string(), err));
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
  EXPECT_FALSE(open_file((dir / "no" / "such" / "dir.bin").string(), err));
  EXPECT_NE(err.find("cannot create"), std::string::npos) << err;
}

TEST_F(EepromFileTest, ContentsLoadAndWriteBackAfterEachWriteCycle) {
  std::vector<uint8_t> img(512);
  for (unsigned i = 0; i < 512; ++i) img[i] = uint8_t(i);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(img.data()), 512);
  }
  std::string err;
  ASSERT_TRUE(open_file(path, err)) << err;
  init();
  EXPECT_EQ(byteread(300), uint8_t(300));

  ASSERT_TRUE(start(3, 0xa2));
  ASSERT_TRUE(put(0x2c));
  ASSERT_TRUE(put(0xee));
  stop(4.9);
  EXPECT_EQ(file_bytes(), img) << "unchanged during the write cycle";
  sched.run_until(sched.now() + seconds(0.001));
  img[300] = 0xee;
  EXPECT_EQ(file_bytes(), img);

  // A second part on the same file is refused while this one holds it; the
  // next run, once this one has let it go, finds it.
  Scheduler sched2;
  At24c04 next_run(sched2);
  EepromFile next_file;
  EXPECT_FALSE(next_file.open(path, next_run.data(), err));
  EXPECT_NE(err.find("is in use by another emulator"), std::string::npos) << err;
  close_file();
  ASSERT_TRUE(next_file.open(path, next_run.data(), err)) << err;
  EXPECT_EQ(next_run.data()[300], 0xee);
  EXPECT_EQ(std::vector<uint8_t>(next_run.data().begin(), next_run.data().end()), img);
}

}  // namespace
}  // namespace ev40
