// Reverse execution at the packet level on the real firmware: what the
// debugger is told (qSupported, the stop at the start of the history), and
// that inputs from outside the run (UART bytes from the host, the
// debugger's memory writes) are applied again when the run is re-executed:
// going back before them and forward again gives the same UART output (if
// any), the same bytes waiting in UART0's receiver, every model's state and
// the same memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/loader.h"
#include "board/serial_line.h"
#include "board/snapshot.h"
#include "core/state.h"
#include "devices/uart.h"
#include "frontends/gdb_stub.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

// Every model's state (the board's state without the CPU's part and the
// memories), as a hash.
uint64_t models(Board& b) {
  StateWriter cpu, all;
  b.cpu().save(cpu);
  b.save_state(all, false);
  return fnv1a64(all.buffer().data() + cpu.buffer().size(), all.buffer().size() - cpu.buffer().size());
}

uint32_t received(Board& b) {
  Uart& u = b.uart(0).model();
  return u.peek(*u.find("UTRSTAT"));
}

std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

TEST(GdbReversePackets, InputsFromOutsideRepeatWhenTheRunIsReExecuted) {
  Board board;
  std::string err;
  ASSERT_TRUE(load_and_boot(board, test::firmware_elf_path(), BootMode::Rom, err)) << err;
  board.run_until(seconds(1.2));
  const Picos start = board.scheduler().now();
  GdbStub stub(board, 0);
  stub.set_time_limit(seconds(30));
  std::vector<std::pair<Picos, char>> sent;  // UART0 bytes with their times
  board.uart(0).add_tx_observer([&](uint8_t c) { sent.emplace_back(board.scheduler().now(), static_cast<char>(c)); });
  // The host types a line once, after the first tick.
  Picos type_after = kNever;
  bool typed = false;
  stub.set_host_input([&] {
    if (typed || board.scheduler().now() < type_after) return;
    typed = true;
    stub.outside([&board] { board.uart(0).line().send("hi\r"); });
  });

  EXPECT_NE(stub.handle_packet("qSupported:swbreak+").find("ReverseStep+;ReverseContinue+"), std::string::npos);
  const uint32_t tick = test::firmware_elf().symbol("tick")->addr;
  const uint32_t scratch = test::firmware_elf().symbol("tick_count")->addr;
  ASSERT_EQ(stub.handle_packet("Z0," + hex32(tick) + ",4"), "OK");
  // Nothing to go back over yet: the start of the history.
  EXPECT_EQ(stub.handle_packet("bs"), "T05replaylog:begin;");
  ASSERT_EQ(stub.handle_packet("c"), "T05");  // first tick
  const Picos hit1 = board.scheduler().now();
  type_after = hit1;
  ASSERT_EQ(stub.handle_packet("c"), "T05");  // second tick; the line typed on the way
  ASSERT_TRUE(typed);
  const Picos hit2 = board.scheduler().now();
  // A write by the debugger at the second tick.
  std::string m = "M" + hex32(scratch) + ",1:2a";
  ASSERT_EQ(stub.handle_packet(m), "OK");
  // As gdb goes on from a breakpoint: off it with the breakpoint out.
  const std::string bp = "," + hex32(tick) + ",4";
  ASSERT_EQ(stub.handle_packet("z0" + bp), "OK");
  ASSERT_EQ(stub.handle_packet("s"), "T05");
  ASSERT_EQ(stub.handle_packet("Z0" + bp), "OK");
  ASSERT_EQ(stub.handle_packet("c"), "T05");  // third tick
  const Picos hit3 = board.scheduler().now();
  ASSERT_GT(hit3, hit2);
  std::string live;
  for (auto [t, c] : sent)
    if (t > hit1 && t <= hit3) live.push_back(c);
  // The firmware does not read UART0: the bytes wait in its receiver.
  ASSERT_TRUE(Uart::UTRSTAT_RXREADY.in(received(board)));
  const uint64_t models_live = models(board);
  std::string tick_live = stub.handle_packet("m" + hex32(scratch) + ",1");

  // Back to the first tick (two hits back), then forward again to the third.
  ASSERT_EQ(stub.handle_packet("bc"), "T05");
  EXPECT_EQ(board.scheduler().now(), hit2);
  ASSERT_EQ(stub.handle_packet("bc"), "T05");
  EXPECT_EQ(board.scheduler().now(), hit1);
  EXPECT_FALSE(Uart::UTRSTAT_RXREADY.in(received(board))) << "before the line was typed";
  sent.clear();
  for (Picos hit : {hit2, hit3}) {
    ASSERT_EQ(stub.handle_packet("z0" + bp), "OK");
    ASSERT_EQ(stub.handle_packet("s"), "T05");
    ASSERT_EQ(stub.handle_packet("Z0" + bp), "OK");
    ASSERT_EQ(stub.handle_packet("c"), "T05");
    EXPECT_EQ(board.scheduler().now(), hit);
  }
  std::string again;
  for (auto [t, c] : sent) again.push_back(c);
  EXPECT_EQ(again, live);
  EXPECT_EQ(models(board), models_live);
  EXPECT_EQ(stub.handle_packet("m" + hex32(scratch) + ",1"), tick_live);

  // With the breakpoint gone, reverse-continue goes to the start.
  ASSERT_EQ(stub.handle_packet("z0" + bp), "OK");
  EXPECT_EQ(stub.handle_packet("bc"), "T05replaylog:begin;");
  EXPECT_EQ(board.scheduler().now(), start);
  EXPECT_EQ(stub.handle_packet("bs"), "T05replaylog:begin;");
}

}  // namespace
}  // namespace ev40
