// UART: transmit FIFO drain at the bit rate, status registers, receive
// pacing and overrun, interrupt modes, loop-back.
#include "devices/uart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler.h"
#include "fakes.h"

namespace ev40 {
namespace {

using devtest::rd;
using devtest::wr;

// Fixture that drives one UART through its registers and moves time only through the scheduler.
// The clock, interrupt and scheduler objects are declared before the UART because it is
// constructed with them, and members are built in declaration order.
class UartTest : public ::testing::Test {
 protected:
  UartTest() {
    // A byte is reported when its frame ends, not when it is written, so the first entry in
    // sent_at after a write at time 0 is one full frame.
    uart.on_tx([this](uint8_t b) {
      sent.push_back(b);
      sent_at.push_back(sched.now());
    });
  }
  // uart0_init's values: 8N1, FIFOs on, interrupt/polling mode, 114 286 bit/s.
  void console_init() {
    wr(uart, "UFCON", 0x1);
    wr(uart, "UMCON", 0x0);
    wr(uart, "ULCON", 0x3);
    // 0x22 is 34, and the divider counts one more: 16 * 35 = 560 cycles a bit at 64 MHz.
    wr(uart, "UBRDIV", 0x22);
    // Written last, so the FIFO, frame format and divisor are in place when both directions are
    // enabled. Enabling the transmitter on an empty FIFO also raises one transmit request, which
    // later counts must include.
    wr(uart, "UCON", 0x5);
  }
  // No time passes between the writes, so the whole string is queued at one instant and a long one
  // can overfill the FIFO.
  void put(const std::string& s) {
    for (char c : s) wr(uart, "UTXH", static_cast<uint8_t>(c));
  }
  // The count field has four bits and reads 0 both for an empty FIFO and for 16 bytes; bit 9, the
  // full flag, tells them apart.
  uint32_t tx_count() { return (rd(uart, "UFSTAT") >> 4) & 0xF; }
  // Receive count, with the same wrap at 16; its full flag is bit 8.
  uint32_t rx_count() { return rd(uart, "UFSTAT") & 0xF; }

  Scheduler sched;
  devtest::FakeClock clock{64'000'000};
  devtest::FakeIrq irq;
  Uart uart{"uart0", Uart::kUart0Base, sched, clock, irq, irq::kUrxd0, irq::kUtxd0, irq::kUerr01};
  std::string sent;
  std::vector<Picos> sent_at;
  // 5600 cycles of 15 625 ps each. It holds only for 8N1 with divisor 34 at 64 MHz.
  static constexpr Picos kFrame = 87'500'000;  // 10 bits * 16 * 35 cycles at 64 MHz
};

TEST_F(UartTest, FifoDrainsOneFrameAtATime) {
  console_init();
  EXPECT_EQ(uart.frame_time(), kFrame);
  put("0123456789ABCDEF");
  // One byte went straight to the shift register; 15 wait in the FIFO.
  EXPECT_EQ(tx_count(), 15u);
  EXPECT_EQ(rd(uart, "UFSTAT") & 0x200, 0u);
  put("G");
  EXPECT_EQ(rd(uart, "UFSTAT"), 0x200u) << "16 bytes: full bit set, count field 0";
  put("H");  // lost: the FIFO is full
  // One picosecond short of the frame end, to pin the exact moment the byte is reported.
  sched.run_until(kFrame - 1);
  EXPECT_TRUE(sent.empty());
  sched.run_until(kFrame);
  EXPECT_EQ(sent, "0");
  EXPECT_EQ(tx_count(), 15u);  // '1' moved into the shift register
  // Seventeen frames cover the byte in the shifter plus the 16 in the FIFO; H never appears
  // because it was dropped when written.
  sched.run_until(17 * kFrame);
  EXPECT_EQ(sent, "0123456789ABCDEFG");
  for (size_t i = 0; i < sent_at.size(); ++i) EXPECT_EQ(sent_at[i], (i + 1) * kFrame) << i;
  EXPECT_EQ(rd(uart, "UTRSTAT"), 0x6u);
}

TEST_F(UartTest, SixteenBytesAt115200TakeSixteenFrames) {
  clock.hz = 14'745'600;  // 115 200 * 16 * 8
  wr(uart, "UFCON", 1);
  wr(uart, "ULCON", 3);
  wr(uart, "UBRDIV", 7);
  wr(uart, "UCON", 5);
  put("abcdefghijklmnop");
  sched.run_until(seconds(1));
  ASSERT_EQ(sent.size(), 16u);
  const double expected = 16 * 10 / 115200.0;
  // A frame is 1280 cycles at 14.7456 MHz, about 86 805 555.6 ps, which is not whole, so the
  // tolerance allows 1 ps of rounding for each of the 16 frames.
  EXPECT_NEAR(to_seconds(sent_at.back()), expected, 16e-12);
  EXPECT_NEAR(to_seconds(sent_at.front()), 10 / 115200.0, 1e-12);
}

TEST_F(UartTest, FrameLengthFollowsUlcon) {
  // Bits on the line are one start bit, 5 to 8 data bits from the low two bits, a second stop bit
  // if bit 2 is set, and a parity bit if bit 5 is set. For 0x3F that is 1 + 8 + 1 + 2 = 12.
  struct Case {
    uint32_t ulcon;
    unsigned bits;
  } cases[] = {
      {0x03, 10},  // 8N1
      {0x00, 7},   // 5N1
      {0x02, 9},   // 7N1
      {0x07, 11},  // 8N2
      {0x23, 11},  // 8O1
      {0x2B, 11},  // 8E1
      {0x3F, 12},  // 8, parity forced 0, 2 stop bits
      {0x43, 10},  // infra-red mode, timed as normal
  };
  wr(uart, "UBRDIV", 34);
  for (const Case& c : cases) {
    wr(uart, "ULCON", c.ulcon);
    EXPECT_EQ(uart.frame_time(), c.bits * 8'750'000u) << std::hex << c.ulcon;
  }
}

TEST_F(UartTest, WithoutFifoOneHoldingRegister) {
  wr(uart, "ULCON", 3);
  wr(uart, "UBRDIV", 34);
  wr(uart, "UCON", 5);
  EXPECT_EQ(rd(uart, "UTRSTAT"), 0x6u);
  put("a");
  EXPECT_EQ(rd(uart, "UTRSTAT"), 0x2u) << "holding register empty, shifter busy";
  put("b");
  EXPECT_EQ(rd(uart, "UTRSTAT"), 0x0u);
  put("c");  // replaces b
  EXPECT_EQ(rd(uart, "UFSTAT"), 0u);
  // a has left and c moves from the holding register to the shifter, so bit 1 (holding register
  // empty) returns while bit 2 (shifter empty) stays clear.
  sched.run_until(kFrame);
  EXPECT_EQ(rd(uart, "UTRSTAT"), 0x2u);
  sched.run_until(2 * kFrame);
  EXPECT_EQ(sent, "ac");
  EXPECT_EQ(rd(uart, "UTRSTAT"), 0x6u);
}

TEST_F(UartTest, DisabledTransmitterHoldsItsBytes) {
  wr(uart, "UFCON", 1);
  wr(uart, "UBRDIV", 34);
  wr(uart, "ULCON", 3);
  put("xy");
  sched.run_until(10 * kFrame);
  EXPECT_TRUE(sent.empty());
  // Both bytes are still counted in the FIFO: a disabled transmitter does not move the first one
  // into the shifter.
  EXPECT_EQ(tx_count(), 2u);
  wr(uart, "UCON", 5);
  sched.run_until(10 * kFrame + 2 * kFrame);
  EXPECT_EQ(sent, "xy");
  // Resetting the FIFO drops what waits but not the byte being sent.
  put("123");
  // Bit 2 empties the transmit FIFO and clears itself, so the register reads back 0x1. The 1 was
  // already in the shifter and still goes out.
  wr(uart, "UFCON", 0x5);
  EXPECT_EQ(rd(uart, "UFCON"), 0x1u);
  sched.run_until(20 * kFrame);
  EXPECT_EQ(sent, "xy1");
}

TEST_F(UartTest, ReceivedBytesArriveAtTheLineRate) {
  console_init();
  // All three bytes are handed over at once; the model spaces them out, and each is counted only
  // when its own frame has ended.
  for (char c : std::string("abc")) uart.receive(static_cast<uint8_t>(c));
  EXPECT_EQ(rx_count(), 0u);
  sched.run_until(kFrame);
  EXPECT_EQ(rx_count(), 1u);
  EXPECT_EQ(rd(uart, "UTRSTAT") & 1, 1u);
  sched.run_until(3 * kFrame);
  EXPECT_EQ(rx_count(), 3u);
  EXPECT_EQ(rd(uart, "URXH"), uint32_t{'a'});
  EXPECT_EQ(rd(uart, "URXH"), uint32_t{'b'});
  EXPECT_EQ(rd(uart, "URXH"), uint32_t{'c'});
  EXPECT_EQ(rx_count(), 0u);
  EXPECT_EQ(rd(uart, "UTRSTAT") & 1, 0u);
  EXPECT_EQ(rd(uart, "UERSTAT"), 0u);
}

TEST_F(UartTest, SeventeenthByteOverruns) {
  console_init();
  wr(uart, "UCON", 0x45);  // with the error interrupt
  for (int i = 0; i < 17; ++i) uart.receive(static_cast<uint8_t>('A' + i));
  // The FIFO is exactly full here, which is not yet an error; the overrun comes when the next byte
  // finds no room.
  sched.run_until(16 * kFrame);
  EXPECT_EQ(rd(uart, "UFSTAT"), 0x100u) << "16 bytes: full bit, count field 0";
  EXPECT_EQ(irq.raises[irq::kUerr01], 0u);
  sched.run_until(17 * kFrame);
  EXPECT_EQ(irq.raises[irq::kUerr01], 1u);
  EXPECT_EQ(rd(uart, "UERSTAT"), 1u);
  EXPECT_EQ(rd(uart, "UERSTAT"), 0u) << "cleared by reading";
  std::string got;
  while (rd(uart, "UTRSTAT") & 1) got += static_cast<char>(rd(uart, "URXH"));
  EXPECT_EQ(got, "ABCDEFGHIJKLMNOP") << "the 17th byte is lost";
}

TEST_F(UartTest, OverrunWithoutFifoKeepsTheNewestByte) {
  wr(uart, "ULCON", 3);
  wr(uart, "UBRDIV", 34);
  wr(uart, "UCON", 0x5);
  uart.receive('1');
  uart.receive('2');
  sched.run_until(2 * kFrame);
  EXPECT_EQ(rd(uart, "UERSTAT"), 1u);
  EXPECT_EQ(irq.raises[irq::kUerr01], 0u) << "error interrupt off";
  EXPECT_EQ(rd(uart, "URXH"), uint32_t{'2'});
}

TEST_F(UartTest, DisabledReceiverDropsInput) {
  // The receiver is still off after construction, so the byte must be lost rather than kept until
  // console_init() enables it.
  uart.receive('z');
  sched.run_until(seconds(0.01));
  console_init();
  EXPECT_EQ(rd(uart, "UTRSTAT") & 1, 0u);
}

TEST_F(UartTest, PulseInterrupts) {
  // Transmit, FIFO, trigger "empty": a request each time the FIFO empties.
  console_init();
  EXPECT_EQ(irq.raises[irq::kUtxd0], 1u) << "enabled with an empty FIFO";
  put("abc");  // a to the shifter, b c wait
  EXPECT_EQ(irq.raises[irq::kUtxd0], 1u);
  sched.run_until(2 * kFrame);  // c moved to the shifter: FIFO empty again
  EXPECT_EQ(irq.raises[irq::kUtxd0], 2u);
  // The shifter running dry adds no request, because the FIFO was already empty.
  sched.run_until(3 * kFrame);
  EXPECT_EQ(irq.raises[irq::kUtxd0], 2u);
  // Receive, FIFO, trigger 4: one request when the fourth byte arrives.
  for (int i = 0; i < 6; ++i) uart.receive('r');
  sched.run_until(3 * kFrame + 3 * kFrame);
  EXPECT_EQ(irq.raises[irq::kUrxd0], 0u);
  sched.run_until(3 * kFrame + 4 * kFrame);
  EXPECT_EQ(irq.raises[irq::kUrxd0], 1u);
  // Bytes five and six arrive above the trigger level and raise nothing more; only reaching the
  // level counts.
  sched.run_until(3 * kFrame + 6 * kFrame);
  EXPECT_EQ(irq.raises[irq::kUrxd0], 1u);
  EXPECT_FALSE(irq.levels[irq::kUrxd0]);
  EXPECT_FALSE(irq.levels[irq::kUtxd0]);
}

TEST_F(UartTest, NonFifoReceivePulsesEveryByte) {
  wr(uart, "ULCON", 3);
  wr(uart, "UBRDIV", 34);
  wr(uart, "UCON", 0x1);
  uart.receive('1');
  uart.receive('2');
  sched.run_until(kFrame);
  EXPECT_EQ(irq.raises[irq::kUrxd0], 1u);
  // Empties the holding register so that the second byte arrives without an overrun.
  rd(uart, "URXH");
  sched.run_until(2 * kFrame);
  EXPECT_EQ(irq.raises[irq::kUrxd0], 2u);
}

TEST_F(UartTest, LevelInterruptsFollowTheFifo) {
  wr(uart, "ULCON", 3);
  wr(uart, "UBRDIV", 34);
  wr(uart, "UFCON", 0x1 | (1 << 6) | (0 << 4));  // tx trigger 4, rx trigger 4
  // 0x300 selects level mode for both directions. The transmit line is high while the FIFO holds 4
  // bytes or fewer, the receive line while it holds 4 or more.
  wr(uart, "UCON", 0x305);
  EXPECT_TRUE(irq.levels[irq::kUtxd0]);
  put("123456");  // 1 in the shifter, 5 in the FIFO
  EXPECT_FALSE(irq.levels[irq::kUtxd0]);
  sched.run_until(kFrame);  // 4 left
  EXPECT_TRUE(irq.levels[irq::kUtxd0]);
  for (int i = 0; i < 4; ++i) uart.receive('r');
  sched.run_until(kFrame + 4 * kFrame);
  EXPECT_TRUE(irq.levels[irq::kUrxd0]);
  rd(uart, "URXH");
  EXPECT_FALSE(irq.levels[irq::kUrxd0]);
  // Back to pulse mode drops the level.
  wr(uart, "UCON", 0x5);
  // The FIFO is empty by now, yet the switch to pulse mode raises no request, as the transmitter
  // was already enabled.
  EXPECT_FALSE(irq.levels[irq::kUtxd0]);
  EXPECT_EQ(irq.raises[irq::kUtxd0], 0u);
}

TEST_F(UartTest, ReceiveTimeoutRequestsBelowTheTrigger) {
  console_init();
  wr(uart, "UCON", 0x85);  // time-out on
  uart.receive('a');
  uart.receive('b');
  // The time-out is three frame times after the last byte, which arrived at 2 * kFrame.
  sched.run_until(2 * kFrame + 3 * kFrame - 1);
  EXPECT_EQ(irq.raises[irq::kUrxd0], 0u);
  sched.run_until(2 * kFrame + 3 * kFrame);
  EXPECT_EQ(irq.raises[irq::kUrxd0], 1u);
  rd(uart, "URXH");
  rd(uart, "URXH");
  uart.receive('c');
  // The new byte starts a new time-out, and leaving it unread for the rest of the second adds only
  // that one request.
  sched.run_until(seconds(1));
  EXPECT_EQ(irq.raises[irq::kUrxd0], 2u);
}

TEST_F(UartTest, LoopBackFeedsTheReceiver) {
  console_init();
  wr(uart, "UCON", 0x25);
  put("hi");
  // Two frames are enough: a looped byte is received as its transmit frame ends, with no further
  // frame of delay.
  sched.run_until(2 * kFrame);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(rx_count(), 2u);
  EXPECT_EQ(rd(uart, "URXH"), uint32_t{'h'});
}

TEST_F(UartTest, ByteStoreAndResetCancelling) {
  console_init();
  const RegDef& utxh = devtest::reg(uart, "UTXH");
  // A one-byte store must queue the byte just as the word writes made by put() do.
  uart.write(utxh, utxh.offset, 'q', 1);
  put("rs");
  EXPECT_EQ(tx_count(), 2u);
  EXPECT_EQ(rd(uart, "UTRSTAT") & 4, 0u) << "q in the shift register";
  // Reset must also cancel the pending end of the frame for q, or the byte would still be reported
  // later.
  uart.reset();
  sched.run_until(seconds(1));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(rd(uart, "UTRSTAT"), 0x6u);
  EXPECT_EQ(rd(uart, "UCON"), 0u);
}

// The transmit line bit by bit, as an asynchronous serial frame is laid
// out: a low start bit, the data bits least significant first, the parity
// bit, high stop bits.
TEST(UartFrame, LineLevelsOfAFrame) {
  // The parity values are 4 odd, 5 even, 6 always 1 and 7 always 0; below 4 there is no parity
  // bit. For 0x41 without parity the line is 0, then 10000010, then 1.
  struct Case {
    const char* what;
    uint8_t byte;
    unsigned data_bits, parity, stop_bits;
    const char* levels;  // the line, bit by bit from the start bit
  } cases[] = {
      {"8N1 'A'", 0x41, 8, 0, 1, "0100000101"},
      {"8N2 0xFF", 0xFF, 8, 0, 2, "01111111111"},
      {"8O1 'A' (two ones: parity 1)", 0x41, 8, 4, 1, "01000001011"},
      {"8E1 'A' (two ones: parity 0)", 0x41, 8, 5, 1, "01000001001"},
      {"8E1 'C' (three ones: parity 1)", 0x43, 8, 5, 1, "01100001011"},
      {"8O1 'C' (three ones: parity 0)", 0x43, 8, 4, 1, "01100001001"},
      {"7 bits, parity always 1", 0x00, 7, 6, 1,
       "000000001"
       "1"},
      {"7 bits, parity always 0, 2 stop", 0x7F, 7, 7, 2,
       "01111111"
       "0"
       "11"},
      {"5N1 0x15", 0x15, 5, 0, 1, "0101011"},
      {"parity field 0b011 is none", 0x41, 8, 3, 1, "0100000101"},
  };
  for (const Case& c : cases) {
    UartFrame f;
    f.byte = c.byte;
    f.data_bits = c.data_bits;
    f.parity = c.parity;
    f.stop_bits = c.stop_bits;
    std::string got;
    // Building the string up to bits() also checks the frame length, since a wrong count gives a
    // string of another length.
    for (unsigned k = 0; k < f.bits(); ++k) got += f.level(k) ? '1' : '0';
    EXPECT_EQ(got, c.levels) << c.what;
  }
}

TEST_F(UartTest, EachFrameIsAnnouncedAsItStartsOnTheLine) {
  std::vector<UartFrame> frames;
  // Unlike the on_tx callback, this one is called when a frame starts, and it carries the frame's
  // timing and format.
  uart.on_tx_frame([&frames](const UartFrame& f) { frames.push_back(f); });
  console_init();
  // Starting away from time 0 shows that the start field is absolute scheduler time.
  sched.run_until(1000);
  put("AB");
  sched.run_until(3 * kFrame);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].start, 1000u);
  EXPECT_EQ(frames[1].start, 1000u + kFrame) << "back to back";
  for (const UartFrame& f : frames) {
    EXPECT_EQ(f.duration, kFrame);
    EXPECT_EQ(f.bits(), 10u);
    EXPECT_FALSE(f.has_parity());
  }
  EXPECT_EQ(frames[0].byte, 'A');
  EXPECT_EQ(frames[1].byte, 'B');
  // In loop-back nothing goes out on the line.
  wr(uart, "UCON", 0x5 | 0x20);
  put("C");
  sched.run_until(5 * kFrame);
  EXPECT_EQ(frames.size(), 2u);
}

}  // namespace
}  // namespace ev40
