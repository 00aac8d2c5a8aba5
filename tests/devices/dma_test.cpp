// General DMA channels: memory-to-memory copies in whole-service mode, UART
// transfers paced by the UART's requests, the interrupt, the bus time a
// transfer takes, pause and cancel, the clock gate and snapshots.
#include "devices/dma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bus.h"
#include "core/scheduler.h"
#include "core/state.h"
#include "devices/uart.h"
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::IrqLog;
using devtest::rd;
using devtest::wr;

struct GatedClock : ClockTree {
  uint32_t clkcon = 0x7FF8;
  uint64_t mclk_hz() const override { return 64'000'000; }
  bool clock_enabled(unsigned bit) const override { return (clkcon >> bit) & 1u; }
};

// DISRC/DIDES fields: data size, direction, address.
constexpr uint32_t kByte = 0u << 30, kHalf = 1u << 30, kWord = 2u << 30;
constexpr uint32_t kInc = 1u << 28, kDec = 2u << 28, kFixed = 3u << 28;
constexpr uint32_t kToIo = 1u << 30, kFromIo = 2u << 30;  // BDMA DIDES transfer direction
// DICNT fields.
constexpr uint32_t kQscUart = 1u << 30, kHandshake = 1u << 28, kWhole = 2u << 28, kUnit = 1u << 26;
constexpr uint32_t kIntAtEnd = 3u << 22, kAutoReload = 1u << 21, kEnable = 1u << 20;
constexpr uint32_t kStart = 1, kPause = 2, kCancel = 3;

constexpr Picos kCycle = 15'625;  // 64 MHz

struct Rig {
  Scheduler sched;
  Bus bus{sched};
  GatedClock clock;
  IrqLog irq;
  Uart uart0{"UART0", Uart::kUart0Base, sched, clock, irq, irq::kUrxd0, irq::kUtxd0, irq::kUerr01};
  DmaChannel zdma0{DmaChannel::Kind::Z, 0, sched, bus, clock, irq};
  DmaChannel bdma0{DmaChannel::Kind::B, 0, sched, bus, clock, irq};
  std::vector<std::string> misuses;
  std::vector<std::pair<uint8_t, Picos>> sent;
  Rig() {
    irq.sched = &sched;
    // SDRAM on a 16-bit bus: 2 cycles for the first transfer, 1 for the next.
    bus.set_bank_timing(6, BankTiming{2, 2, 1});
    bus.map(uart0);
    bus.map(zdma0);
    bus.map(bdma0);
    bdma0.attach_uart(&uart0);
    for (Device* d : {static_cast<Device*>(&zdma0), static_cast<Device*>(&bdma0), static_cast<Device*>(&uart0)})
      d->report_misuse_to([this](const std::string& m) { misuses.push_back(m); });
    uart0.on_tx([this](uint8_t b) { sent.emplace_back(b, sched.now()); });
  }
  uint8_t byte_at(uint32_t addr) {
    uint32_t v = 0;
    bus.peek(addr, 1, v);
    return static_cast<uint8_t>(v);
  }
};

constexpr uint32_t kSrc = 0x0C100000, kDst = 0x0C200000;

// Whole service: the start command copies the block; the copy agrees with
// the addresses the directions give (computed here byte by byte), the
// current registers end at the last addresses, DCCNT at 0, the status at
// terminal count and one interrupt, at the end of the transfer's bus time.
TEST(DmaTest, WholeServiceCopiesAsTheDirectionsSay) {
  struct Case {
    const char* what;
    uint32_t size_bits;
    unsigned size;
    uint32_t src_dir, dst_dir;
    uint32_t count;
    int cycles_per_unit;  // read + write on the 16-bit SDRAM bus
  } cases[] = {
      {"words, both increment", kWord, 4, kInc, kInc, 64, 3 + 3},
      {"halfwords, both increment", kHalf, 2, kInc, kInc, 32, 2 + 2},
      {"bytes, source decrements", kByte, 1, kDec, kInc, 10, 2 + 2},
      {"words, destination fixed", kWord, 4, kInc, kFixed, 16, 3 + 3},
      {"count not a multiple: the rest stays", kWord, 4, kInc, kInc, 10, 3 + 3},
  };
  for (const Case& c : cases) {
    Rig r;
    for (uint32_t i = 0; i < 256; ++i) {
      r.bus.poke(kSrc - 128 + i, static_cast<uint8_t>(i * 7 + 1), 1);
      r.bus.poke(kDst - 128 + i, 0xEE, 1);
    }
    // Expected destination: each unit reads `size` bytes at the source
    // and writes them at the destination, both then stepping.
    std::vector<uint8_t> want(256, 0xEE);
    uint32_t s = kSrc, d = kDst;
    unsigned units = c.count / c.size;
    for (unsigned u = 0; u < units; ++u) {
      for (unsigned k = 0; k < c.size; ++k)
        want[d - (kDst - 128) + k] = static_cast<uint8_t>((s - (kSrc - 128) + k) * 7 + 1);
      s = c.src_dir == kInc ? s + c.size : c.src_dir == kDec ? s - c.size : s;
      d = c.dst_dir == kInc ? d + c.size : c.dst_dir == kDec ? d - c.size : d;
    }
    wr(r.zdma0, "DISRC", c.size_bits | c.src_dir | kSrc);
    wr(r.zdma0, "DIDES", c.dst_dir | kDst);
    wr(r.zdma0, "DICNT", kWhole | kUnit | kIntAtEnd | kEnable | c.count);
    EXPECT_EQ(rd(r.zdma0, "DCON") >> 4 & 3, 0u) << c.what << ": ready before the start";
    r.sched.run_until(kPsPerUs);
    Picos t0 = r.sched.now();
    wr(r.zdma0, "DCON", kStart);
    r.sched.run_until(t0 + 100 * kPsPerUs);
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(r.byte_at(kDst - 128 + i), want[i]) << c.what << " at byte " << i;
    EXPECT_EQ(rd(r.zdma0, "DCSRC"), s) << c.what;
    EXPECT_EQ(rd(r.zdma0, "DCDES"), d) << c.what;
    EXPECT_EQ(rd(r.zdma0, "DCCNT"), c.count - units * c.size) << c.what;
    EXPECT_EQ(rd(r.zdma0, "DCON") >> 4 & 3, 2u) << c.what << ": terminal count";
    EXPECT_EQ(rd(r.zdma0, "DCON") & 3, 0u) << c.what << ": the command reads 00";
    ASSERT_EQ(r.irq.times(irq::kZdma0).size(), 1u) << c.what;
    EXPECT_EQ(r.irq.times(irq::kZdma0)[0], t0 + Picos(units) * c.cycles_per_unit * kCycle) << c.what;
    EXPECT_TRUE(r.misuses.empty()) << c.what;
  }
}

// ROM on its 16-bit bus at its own wait states: a word read is two
// transfers.
TEST(DmaTest, BusTimeFollowsTheMemoriesTouched) {
  Rig r;
  r.bus.set_bank_timing(0, BankTiming{2, 4, 2});
  wr(r.zdma0, "DISRC", kWord | kInc | 0x100);
  wr(r.zdma0, "DIDES", kInc | kDst);
  wr(r.zdma0, "DICNT", kWhole | kUnit | kIntAtEnd | kEnable | 40);
  wr(r.zdma0, "DCON", kStart);
  r.sched.run_until(kPsPerUs);
  ASSERT_EQ(r.irq.times(irq::kZdma0).size(), 1u);
  EXPECT_EQ(r.irq.times(irq::kZdma0)[0], 10u * ((4 + 2) + (2 + 1)) * kCycle);
}

// Without enable nothing moves; a count of 0 ends at once; auto-reload runs
// the block again from the initial registers.
TEST(DmaTest, EnableZeroCountAndAutoReload) {
  Rig r;
  r.bus.poke(kSrc, 0x11223344, 4);
  wr(r.zdma0, "DISRC", kWord | kInc | kSrc);
  wr(r.zdma0, "DIDES", kInc | kDst);
  wr(r.zdma0, "DICNT", kWhole | kIntAtEnd | 4);
  wr(r.zdma0, "DCON", kStart);
  r.sched.run_until(kPsPerUs);
  EXPECT_EQ(r.zdma0.units_moved(), 0u) << "not enabled";
  wr(r.zdma0, "DICNT", kWhole | kIntAtEnd | kEnable | 4);
  r.sched.run_until(2 * kPsPerUs);
  EXPECT_EQ(r.zdma0.units_moved(), 1u) << "enabling a started channel lets it run";
  uint32_t v = 0;
  r.bus.peek(kDst, 4, v);
  EXPECT_EQ(v, 0x11223344u);

  Rig z;
  wr(z.zdma0, "DICNT", kWhole | kIntAtEnd | kEnable | 0);
  wr(z.zdma0, "DCON", kStart);
  z.sched.run_until(kPsPerUs);
  EXPECT_EQ(z.zdma0.units_moved(), 0u);
  EXPECT_EQ(z.irq.times(irq::kZdma0).size(), 1u) << "a count of 0 is a terminal count at once";
  EXPECT_EQ(rd(z.zdma0, "DCON") >> 4 & 3, 2u);

  // A whole-service block with auto-reload runs until cancelled.
  Rig a;
  wr(a.zdma0, "DISRC", kWord | kFixed | kSrc);
  wr(a.zdma0, "DIDES", kFixed | kDst);
  wr(a.zdma0, "DICNT", kWhole | kIntAtEnd | kAutoReload | kEnable | 8);
  wr(a.zdma0, "DCON", kStart);
  // Two units of 6 cycles per block and a cycle between blocks: a block
  // every 13 cycles, for as long as it runs.
  a.sched.run_until(56 * kCycle);  // the fifth block starts at 52 and holds the bus to its end
  ASSERT_EQ(a.irq.times(irq::kZdma0).size(), 5u);
  EXPECT_EQ(a.irq.times(irq::kZdma0)[0], 12 * kCycle);
  EXPECT_EQ(a.irq.times(irq::kZdma0)[4] - a.irq.times(irq::kZdma0)[3], 13 * kCycle);
  wr(a.zdma0, "DCON", kCancel);
  a.sched.run_until(kPsPerMs);
  EXPECT_EQ(a.irq.times(irq::kZdma0).size(), 5u) << "cancelled";
}

// Transmit by DMA: UART0 in its BDMA0 mode, BDMA0 from memory to UTXH0. The
// UART asks for a byte whenever its holding register is empty, so the bytes
// leave back to back, one frame apart, in order; the channel's interrupt
// comes when the last byte is in the UART.
TEST(DmaTest, Bdma0FeedsUart0Transmitter) {
  Rig r;
  const std::string text = "DMA to UART0\n";
  for (size_t i = 0; i < text.size(); ++i)
    r.bus.poke(kSrc + static_cast<uint32_t>(i), static_cast<uint8_t>(text[i]), 1);
  wr(r.uart0, "ULCON", 0x03);  // 8N1
  wr(r.uart0, "UBRDIV", 34);   // 64 MHz / (16 * 35): 114 285 baud
  wr(r.uart0, "UFCON", 0);     // no FIFO
  wr(r.bdma0, "DISRC", kByte | kInc | kSrc);
  wr(r.bdma0, "DIDES", kToIo | kFixed | 0x01D00020);  // UTXH0
  wr(r.bdma0, "DICNT", kQscUart | kHandshake | kUnit | kIntAtEnd | kEnable | static_cast<uint32_t>(text.size()));
  wr(r.bdma0, "DCON", kStart);
  r.sched.run_until(kPsPerUs);
  EXPECT_EQ(r.bdma0.units_moved(), 0u) << "no request while the UART is not in its DMA mode";
  Picos t0 = r.sched.now();
  wr(r.uart0, "UCON", 0x2 << 2);  // transmit mode 10: BDMA0 request
  r.sched.run_until(t0 + 5 * kPsPerMs);
  std::string got;
  for (auto& [b, t] : r.sent) got.push_back(static_cast<char>(b));
  EXPECT_EQ(got, text);
  Picos frame = r.uart0.frame_time();
  ASSERT_EQ(r.sent.size(), text.size());
  for (size_t i = 1; i < r.sent.size(); ++i) EXPECT_EQ(r.sent[i].second - r.sent[i - 1].second, frame) << i;
  // The first byte enters the UART when the SDRAM read (2 cycles) is done,
  // and leaves one frame later.
  EXPECT_EQ(r.sent[0].second, t0 + 2 * kCycle + frame);
  ASSERT_EQ(r.irq.times(irq::kBdma0).size(), 1u);
  // The last byte enters the holding register when the one before it
  // starts its frame: one frame before the end of the one before it.
  EXPECT_EQ(r.irq.times(irq::kBdma0)[0], r.sent[text.size() - 2].second - frame + 4 * kCycle);
  EXPECT_EQ(rd(r.bdma0, "DCCNT"), 0u);
  EXPECT_TRUE(r.irq.times(irq::kUtxd0).empty()) << "no UART interrupt in DMA mode";
}

// Receive by DMA: what the host sends lands in memory; pause holds the
// channel (bytes then wait in the UART), a new start goes on where it stood,
// cancel returns it to ready.
TEST(DmaTest, Bdma0StoresUart0ReceiverPauseAndCancel) {
  Rig r;
  wr(r.uart0, "ULCON", 0x03);
  wr(r.uart0, "UBRDIV", 34);
  wr(r.uart0, "UCON", 0x2);                           // receive mode 10: BDMA0
  wr(r.bdma0, "DISRC", kByte | kFixed | 0x01D00024);  // URXH0
  wr(r.bdma0, "DIDES", kFromIo | kInc | kDst);
  wr(r.bdma0, "DICNT", kQscUart | kHandshake | kUnit | kIntAtEnd | kEnable | 6);
  wr(r.bdma0, "DCON", kStart);
  for (char ch : std::string("abc")) r.uart0.receive(static_cast<uint8_t>(ch));
  Picos frame = r.uart0.frame_time();
  r.sched.run_until(4 * frame);
  EXPECT_EQ(r.byte_at(kDst), 'a');
  EXPECT_EQ(r.byte_at(kDst + 2), 'c');
  EXPECT_EQ(rd(r.bdma0, "DCCNT"), 3u);
  wr(r.bdma0, "DCON", kPause);
  r.uart0.receive('d');
  r.sched.run_until(6 * frame);
  EXPECT_EQ(r.byte_at(kDst + 3), 0u) << "paused: the byte waits in the UART";
  EXPECT_EQ(r.uart0.rx_fifo_count(), 1u);
  wr(r.bdma0, "DCON", kStart);
  r.uart0.receive('e');
  r.uart0.receive('f');
  r.sched.run_until(10 * frame);
  EXPECT_EQ(std::string({char(r.byte_at(kDst + 3)), char(r.byte_at(kDst + 4)), char(r.byte_at(kDst + 5))}), "def");
  EXPECT_EQ(r.irq.times(irq::kBdma0).size(), 1u);
  EXPECT_EQ(rd(r.bdma0, "DCON") >> 4 & 3, 2u);
  wr(r.bdma0, "DCON", kCancel);
  EXPECT_EQ(rd(r.bdma0, "DCON") >> 4 & 3, 0u);
}

// Gated, a channel moves nothing and every access is reported; with the
// clock back it runs. A request source that is not modelled is reported.
TEST(DmaTest, ClockGateAndUnmodelledSource) {
  Rig r;
  r.clock.clkcon &= ~(1u << 4);  // ZDMA clock off
  wr(r.zdma0, "DISRC", kWord | kInc | kSrc);
  wr(r.zdma0, "DIDES", kInc | kDst);
  wr(r.zdma0, "DICNT", kWhole | kEnable | 16);
  wr(r.zdma0, "DCON", kStart);
  r.sched.run_until(kPsPerUs);
  EXPECT_EQ(r.zdma0.units_moved(), 0u);
  ASSERT_FALSE(r.misuses.empty());
  EXPECT_EQ(r.misuses[0], "ZDMA0 used while its clock is off (CLKCON)");
  r.clock.clkcon |= 1u << 4;
  r.zdma0.gates_changed();
  r.sched.run_until(2 * kPsPerUs);
  EXPECT_EQ(r.zdma0.units_moved(), 4u);

  Rig q;
  wr(q.zdma0, "DICNT", (0u << 30) | kHandshake | kEnable | 16);  // nXDREQ0
  wr(q.zdma0, "DCON", kStart);
  q.sched.run_until(kPsPerUs);
  EXPECT_EQ(q.zdma0.units_moved(), 0u);
  ASSERT_EQ(q.misuses.size(), 1u);
  EXPECT_EQ(q.misuses[0], "ZDMA0 waits for a request source that is not modelled");
}

// A snapshot taken in the middle of a UART transfer goes on as the
// original does.
TEST(DmaTest, SnapshotMidTransferContinuesTheSame) {
  auto setup = [](Rig& r) {
    for (uint32_t i = 0; i < 8; ++i) r.bus.poke(kSrc + i, 'A' + i, 1);
    wr(r.uart0, "ULCON", 0x03);
    wr(r.uart0, "UBRDIV", 34);
    wr(r.bdma0, "DISRC", kByte | kInc | kSrc);
    wr(r.bdma0, "DIDES", kToIo | kFixed | 0x01D00020);
    wr(r.bdma0, "DICNT", kQscUart | kHandshake | kUnit | kIntAtEnd | kEnable | 8);
    wr(r.bdma0, "DCON", kStart);
    wr(r.uart0, "UCON", 0x2 << 2);
  };
  Rig a;
  setup(a);
  Picos frame = a.uart0.frame_time();
  a.sched.run_until(3 * frame + frame / 2);
  StateWriter w;
  a.sched.save(w);
  a.uart0.save(w);
  a.bdma0.save(w);
  a.sched.run_until(20 * frame);

  Rig b;
  setup(b);
  for (uint32_t i = 0; i < 8; ++i) b.bus.poke(kSrc + i, 'A' + i, 1);
  StateReader rd_(w.buffer());
  ASSERT_TRUE(b.sched.load(rd_));
  ASSERT_TRUE(b.uart0.load(rd_));
  ASSERT_TRUE(b.bdma0.load(rd_));
  b.sent.clear();
  b.sched.run_until(20 * frame);
  std::vector<std::pair<uint8_t, Picos>> tail(a.sent.end() - static_cast<long>(b.sent.size()), a.sent.end());
  EXPECT_EQ(b.sent, tail);
  EXPECT_EQ(b.sent.size(), 5u);
  EXPECT_EQ(b.irq.times(irq::kBdma0), a.irq.times(irq::kBdma0));
}

}  // namespace
}  // namespace ev40
