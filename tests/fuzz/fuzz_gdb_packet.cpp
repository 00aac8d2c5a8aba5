// The GDB remote protocol below the socket: the byte stream split into
// packets, and every packet answered by a stub on a board. Runs ('c', 's')
// are bounded by a short emulated-time limit.
#include <cstdint>
#include <memory>
#include <string>

#include "board/board.h"
#include "frontends/gdb_stub.h"

// The stub's packets are what is fuzzed, with our interpreter behind them:
// the translator (the default core) keeps what it translated from one input
// to the next, so nearly every input would end with more allocations than
// frees, and the replay's leak check, which then scans the whole heap (the
// run history's copies of memory), would triple the test's time.
ev40::Board& fuzz_board() {
  ev40::Cpu::set_default_kind(ev40::CpuKind::Interp);
  static ev40::Board board;
  return board;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ev40::Board& board = fuzz_board();
  board.power_cycle();
  auto stub = std::make_unique<ev40::GdbStub>(board, 0);
  stub->set_time_limit(board.scheduler().now() + ev40::seconds(0.0001));
  ev40::RspParser parser;
  for (size_t i = 0; i < size; ++i) {
    auto ev = parser.feed(static_cast<char>(data[i]));
    if (ev.kind != ev40::RspParser::Kind::Packet) continue;
    (void)stub->handle_packet(ev.payload);
    if (stub->finished()) {
      stub = std::make_unique<ev40::GdbStub>(board, 0);
      stub->set_time_limit(board.scheduler().now() + ev40::seconds(0.0001));
    }
  }
  stub->clear_debug_state();
  return 0;
}
