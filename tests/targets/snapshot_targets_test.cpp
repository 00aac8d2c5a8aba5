// Snapshots and the run's history on the small test programs, at moments
// the bicycle computer never reaches: an ADC conversion in progress, the
// core asleep in IDLE, and a misuse of the chip already reported.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/history.h"
#include "board/snapshot.h"
#include "devices/adc.h"
#include "frontends/access_report.h"
#include "targets/target_run.h"

namespace ev40::test {
namespace {

struct Case {
  const char* what;
  std::string elf;
  std::function<void(Board&)> setup;  // inputs from the start
  std::function<bool(Board&)> holds;  // the moment to save at
  Picos end;
};

std::vector<Case> cases() {
  const std::string hello = std::string(EV40_EXAMPLES_DIR) + "/hello/hello.elf";
  auto adc_inputs = [](Board& b) {
    b.adc().set_input(0, 1'250'000);
    b.adc().set_input(1, 3'000'000);
  };
  return {
      {"during an ADC conversion", hello, adc_inputs, [](Board& b) { return b.adc().converting(); }, seconds(1.2)},
      {"while the core sleeps in IDLE", std::string(EV40_TARGETS_DIR) + "/idle.elf", [](Board&) {},
       [](Board& b) { return b.cpu().halted(); }, seconds(0.05)},
      {"after a misuse was reported", std::string(EV40_TARGETS_DIR) + "/uart_pins.elf", [](Board&) {},
       [](Board& b) { return !b.bus().misuses().empty(); }, seconds(0.05)},
  };
}

struct End {
  std::string uart;
  uint64_t cycles = 0, instructions = 0;
  std::vector<uint32_t> regs;
  std::string report;
  friend bool operator==(const End&, const End&) = default;
};

End end_of(TargetProgram& p, size_t uart_from) {
  End e;
  e.uart = p.uart().substr(uart_from);
  e.cycles = p.board().cpu().cycles();
  e.instructions = p.board().cpu().instructions();
  for (unsigned r = 0; r < 18; ++r) e.regs.push_back(p.board().cpu().reg(r));
  e.report = format_access_report(p.board().bus());
  return e;
}

// Saved at the first 10 us boundary where the moment holds and restored on
// a fresh board, the run goes on exactly as the uninterrupted one: the UART
// bytes after the moment, cycles, instruction count, registers and the
// access report (with what was reported before the moment).
TEST(SnapshotTargets, RestoredAtTheMomentTheProgramGoesOnExactly) {
  constexpr Picos kStep = 10 * kPsPerUs;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    TargetProgram whole(c.elf, BootMode::Rom, TargetProgram::Path{});
    c.setup(whole.board());
    whole.board().run_until(c.end);
    const End expected = end_of(whole, 0);

    TargetProgram first(c.elf, BootMode::Rom, TargetProgram::Path{});
    c.setup(first.board());
    std::vector<uint8_t> state;
    size_t uart_before = 0;
    for (Picos t = kStep; t < c.end && state.empty(); t += kStep) {
      first.board().run_until(t);
      if (c.holds(first.board())) {
        state = capture_state(first.board());
        uart_before = first.uart().size();
      }
    }
    ASSERT_FALSE(state.empty()) << "the moment never came";

    TargetProgram second(c.elf, BootMode::Rom, TargetProgram::Path{});
    std::string error;
    ASSERT_TRUE(restore_state(second.board(), state, error)) << error;
    EXPECT_TRUE(c.holds(second.board()));
    second.board().run_until(c.end);
    End got = end_of(second, 0);
    EXPECT_EQ(got.uart, expected.uart.substr(uart_before));
    got.uart = expected.uart;
    EXPECT_EQ(got, expected);
  }
}

// The history goes back to moments inside an IDLE sleep (same instruction
// count, later time) exactly.
TEST(SnapshotTargets, HistoryGoesBackIntoAnIdleSleep) {
  TargetProgram p("idle");
  Board& b = p.board();
  History history(b);
  struct Seen {
    Position at;
    bool halted;
    uint64_t cycles;
    uint32_t pc, wakes;
  };
  std::vector<Seen> seen;
  const uint32_t wakes = p.sym("wakes");
  for (Picos t = 100 * kPsPerUs; t <= 20 * kPsPerMs; t += 100 * kPsPerUs) {
    b.run_until(t);
    seen.push_back({history.now(), b.cpu().halted(), b.cpu().cycles(), b.cpu().pc(), p.word(wakes)});
    history.after_run();
  }
  size_t asleep = 0;
  for (const Seen& s : seen) asleep += s.halted;
  ASSERT_GT(asleep, 20u);
  for (size_t i = seen.size(); i-- > 0;) {
    const Seen& s = seen[i];
    ASSERT_TRUE(history.seek(s.at)) << i;
    EXPECT_EQ(b.cpu().halted(), s.halted) << i;
    EXPECT_EQ(b.cpu().cycles(), s.cycles) << i;
    EXPECT_EQ(b.cpu().pc(), s.pc) << i;
    EXPECT_EQ(p.word(wakes), s.wakes) << i;
  }
}

}  // namespace
}  // namespace ev40::test
