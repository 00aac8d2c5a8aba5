// Reverse execution at the packet level on the real firmware: what the
// debugger is told (qSupported, the stop at the start of the history), and
// that inputs from outside the run (UART bytes from the host, the
// debugger's memory writes) are applied again when the run is re-executed:
// going back before them and forward again gives the same UART output (if
// any), the same bytes waiting in UART0's receiver, every model's state and
// the same memory.
#include <gtest/gtest.h>

#include <algorithm>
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

// A packet from its parts (appended: GCC 12 warns wrongly about operator+
// on temporaries at -O2).
template <class... Parts>
std::string packet(const Parts&... parts) {
  std::string p;
  (p.append(parts), ...);
  return p;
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
  std::string m = packet("M", hex32(scratch), ",1:2a");
  ASSERT_EQ(stub.handle_packet(m), "OK");
  // As gdb goes on from a breakpoint: off it with the breakpoint out.
  const std::string bp = packet(",", hex32(tick), ",4");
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

// The delay loop's passes run in closed form (the clock and the count move
// on by whole passes at once) while no breakpoint is set. Stopped inside
// such a loop, going back from the debugger must still stop on every single
// instruction as it executed: each reverse step, and a reverse continue to
// the loop's head, gives the registers, the counter on the stack, the clock
// and the count of a run where every pass executed.
TEST(GdbReversePackets, StepsBackThroughADelayLoopRunInClosedForm) {
  const auto loop = test::firmware_elf().symbol("_ZN12_GLOBAL__N_19busy_loopEj");
  ASSERT_TRUE(loop.has_value());
  const uint32_t entry = loop->addr, head = loop->addr + 0x14, past = loop->addr + 0x2c;  // the pass: [head, past)
  // The keypad driver's debounce delay: a key pressed at 1.2 s.
  auto boot = [](Board& b) {
    std::string err;
    ASSERT_TRUE(load_and_boot(b, test::firmware_elf_path(), BootMode::Rom, err)) << err;
    b.run_until(seconds(1.2));
    b.set_key(1, true);
  };
  Board board;
  boot(board);
  GdbStub stub(board, 0);
  stub.set_time_limit(seconds(5));
  // Into the delay, then on without breakpoints until a slice ends inside
  // its loop after passes ran in closed form.
  ASSERT_EQ(stub.handle_packet("Z0," + hex32(entry) + ",4"), "OK");
  ASSERT_EQ(stub.handle_packet("c"), "T05");
  ASSERT_EQ(stub.handle_packet("z0," + hex32(entry) + ",4"), "OK");
  const uint64_t computed_before = board.cpu().computed_cycles();
  stub.set_interrupt_check([&] {
    const uint32_t pc = board.cpu().pc();
    return pc >= head && pc < past && board.cpu().computed_cycles() > computed_before;
  });
  ASSERT_EQ(stub.handle_packet("c"), "T02");
  stub.set_interrupt_check(nullptr);
  const uint64_t at_stop = board.cpu().instructions();

  struct Seen {
    uint64_t count;
    std::string regs, counter;
    Picos now;
  };
  auto sp_word = [](GdbStub& s) {  // the counter at [sp, #4]
    const std::string regs = s.handle_packet("g");
    uint32_t sp = 0;
    for (int i = 3; i >= 0; --i)
      sp =
          sp << 8 | static_cast<uint32_t>(std::stoul(regs.substr(13 * 8 + static_cast<size_t>(i) * 2, 2), nullptr, 16));
    return s.handle_packet(packet("m", hex32(sp + 4), ",4"));
  };
  auto seen = [&](GdbStub& s, Board& b) {
    return Seen{b.cpu().instructions(), s.handle_packet("g"), sp_word(s), b.scheduler().now()};
  };
  // Back over the last pass and into the one before it, a step at a time,
  // then back to the loop's head: the last pass that reached it.
  std::vector<Seen> back;
  for (uint64_t k = 1; k <= 14; ++k) {
    ASSERT_EQ(stub.handle_packet("bs"), "T05") << k;
    back.push_back(seen(stub, board));
    ASSERT_EQ(back.back().count, at_stop - k);
  }
  ASSERT_EQ(stub.handle_packet("Z0," + hex32(head) + ",4"), "OK");
  ASSERT_EQ(stub.handle_packet("bc"), "T05");
  back.push_back(seen(stub, board));
  ASSERT_LT(back.back().count, at_stop - 14);
  ASSERT_EQ(back.back().regs.substr(15 * 8, 8), seen(stub, board).regs.substr(15 * 8, 8));

  // The same program with every pass executed, stopped at those counts.
  Board plain;
  boot(plain);
  plain.cpu().set_idle_skip(false);
  const uint64_t plain_computed = plain.cpu().computed_cycles();
  GdbStub plain_stub(plain, 0);
  std::sort(back.begin(), back.end(), [](const Seen& a, const Seen& b) { return a.count < b.count; });
  for (const Seen& s : back) {
    plain.run_to(s.count, seconds(5));
    ASSERT_EQ(plain.cpu().instructions(), s.count);
    const Seen p = seen(plain_stub, plain);
    EXPECT_EQ(s.regs, p.regs) << "at count " << s.count;
    EXPECT_EQ(s.counter, p.counter) << "at count " << s.count;
    EXPECT_EQ(s.now, p.now) << "at count " << s.count;
  }
  EXPECT_EQ(plain.cpu().computed_cycles(), plain_computed) << "every pass executed";
}

}  // namespace
}  // namespace ev40
