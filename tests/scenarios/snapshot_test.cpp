// Snapshots: a board saved at a chosen moment of a scripted session and
// restored on a fresh board gives what the uninterrupted session gives from
// that moment: UART bytes, screens, EEPROM bytes, cycles and CPU registers.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/loader.h"
#include "board/snapshot.h"
#include "core/state.h"
#include "devices/at24c04.h"
#include "devices/intc.h"
#include "devices/keypad.h"
#include "devices/lcd.h"
#include "devices/timers.h"
#include "devices/uart.h"
#include "frontends/script.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

// Setup pages with presses and long presses, normal mode (its first save),
// the wheel turning, the right button.
constexpr const char* kSession = R"(
at 1.0 key 5
at 1.6 key 4
at 2.2 key 1
at 2.8 key 5
at 3.4 key 1 for 0.4
at 4.2 key 4
at 4.8 key 5
at 5.4 key 5
at 6.6 key 5
at 8 button right for 0.1
)";
constexpr Picos kSlice = kPsPerMs;
constexpr Picos kEnd = 8500 * kPsPerMs;
// In normal mode the record is saved when the half-second tick counter
// reaches 60: set to 59 here, the next tick saves (instead of 30 s later).
constexpr Picos kSaveSoon = 7 * kPsPerSecond;

struct Outputs {
  std::string uart;                                 // bytes from the snapshot on
  std::vector<std::pair<Picos, uint64_t>> screens;  // frame hashes every 0.25 s
  std::array<uint8_t, 512> eeprom{};
  uint64_t cycles = 0;
  std::array<uint32_t, 18> regs{};
};

// One board running the session, sliced at whole milliseconds.
struct Session {
  std::unique_ptr<Board> board = std::make_unique<Board>();
  Script script;
  ScriptEvents events;
  ScriptHooks hooks;
  SnapshotExtra extra;
  Outputs out;

  explicit Session(bool idle) {
    board->cpu().set_idle_skip(idle);
    std::string error;
    EXPECT_TRUE(load_and_boot(*board, test::firmware_elf_path(), BootMode::Rom, error)) << error;
    auto parsed = parse_script(kSession, "session", error);
    EXPECT_TRUE(parsed) << error;
    script = *parsed;
    board->uart(0).add_tx_observer([this](uint8_t b) { out.uart.push_back(static_cast<char>(b)); });
    extra.save = [this](StateWriter& w) { save_script_position(w, *board, &script, events); };
    extra.load = [this](StateReader& r) { return load_script_position(r, *board, &script, hooks, events); };
  }
  void start_script() { schedule_script(*board, script, hooks, &events); }

  // Runs to `end`; `probe` is asked at every slice boundary.
  void run_to(Picos end, const std::function<void()>& probe = {}) {
    Picos t = (board->scheduler().now() / kSlice + 1) * kSlice;
    for (; t <= end; t += kSlice) {
      board->run_until(t);
      if (t == kSaveSoon) board->bus().poke(test::firmware_elf().symbol("tick_count")->addr, 59, 1);
      if (t % (kPsPerSecond / 4) == 0) {
        const auto& f = board->lcd().frame();
        out.screens.emplace_back(t, fnv1a64(f.data(), f.size()));
      }
      if (probe) probe();
    }
    out.eeprom = board->eeprom().data();
    out.cycles = board->cpu().cycles();
    for (unsigned r = 0; r < 18; ++r) out.regs[r] = board->cpu().reg(r);
  }
};

struct Moment {
  const char* what;
  std::function<bool(Board&)> holds;
};

const Moment kMoments[] = {
    {"during the delay calibration (a timer counting before the first second)",
     [](Board& b) { return b.scheduler().now() < kPsPerSecond && (b.timers().counting(0) || b.timers().counting(3)); }},
    {"between two UART characters of the banner",
     [](Board& b) {
       const RegDef& utrstat = *b.uart(0).model().find("UTRSTAT");
       return !Uart::UTRSTAT_TXSHIFTEMPTY.in(b.uart(0).model().peek(utrstat));
     }},
    {"during a key press", [](Board& b) { return b.keypad().key_down(4); }},
    {"with an interrupt pending",
     [](Board& b) { return b.scheduler().now() > 2 * kPsPerSecond && b.intc().pending() != 0; }},
    {"during a save to the EEPROM", [](Board& b) { return b.eeprom().write_cycle_active(); }},
};

class SnapshotEquivalence : public ::testing::TestWithParam<bool> {};

TEST_P(SnapshotEquivalence, RestoredOnAFreshBoardTheSessionGoesOnExactly) {
  const bool idle = GetParam();
  Session whole(idle);  // the uninterrupted session
  whole.start_script();
  whole.run_to(kEnd);
  ASSERT_FALSE(whole.out.uart.empty());

  // The same session, saved at the first slice boundary where each moment holds.
  struct Saved {
    Picos at = 0;
    size_t uart_before = 0;
    std::vector<uint8_t> state;
  };
  std::vector<Saved> saved(std::size(kMoments));
  Session first(idle);
  first.start_script();
  first.run_to(kEnd, [&] {
    for (size_t i = 0; i < std::size(kMoments); ++i) {
      if (!saved[i].state.empty() || !kMoments[i].holds(*first.board)) continue;
      saved[i] = {first.board->scheduler().now(), first.out.uart.size(), capture_state(*first.board, &first.extra)};
    }
  });
  // Saving changed nothing in the session.
  EXPECT_EQ(first.out.uart, whole.out.uart);
  EXPECT_EQ(first.out.screens, whole.out.screens);
  EXPECT_EQ(first.out.cycles, whole.out.cycles);

  for (size_t i = 0; i < std::size(kMoments); ++i) {
    SCOPED_TRACE(kMoments[i].what);
    ASSERT_FALSE(saved[i].state.empty()) << "the moment never came";
    Session second(idle);  // a fresh board with the same image, its script not started
    std::string error;
    ASSERT_TRUE(restore_state(*second.board, saved[i].state, error, &second.extra)) << error;
    Picos at = saved[i].at;
    EXPECT_EQ(second.board->scheduler().now(), at);
    EXPECT_TRUE(kMoments[i].holds(*second.board));
    second.run_to(kEnd);
    EXPECT_EQ(second.out.uart, whole.out.uart.substr(saved[i].uart_before)) << "from " << to_seconds(at) << " s";
    std::vector<std::pair<Picos, uint64_t>> later;
    for (const auto& s : whole.out.screens)
      if (s.first > at) later.push_back(s);
    EXPECT_EQ(second.out.screens, later);
    EXPECT_EQ(second.out.eeprom, whole.out.eeprom);
    EXPECT_EQ(second.out.cycles, whole.out.cycles);
    EXPECT_EQ(second.out.regs, whole.out.regs);
  }
  // The session did something: a record saved, screens that changed.
  EXPECT_EQ(std::string(whole.out.eeprom.begin(), whole.out.eeprom.begin() + 10), "QORLIN2016");
  EXPECT_NE(whole.out.screens.front().second, whole.out.screens.back().second);
}

// A state that passed the file's checks but holds nonsense (cut short,
// bytes changed) is refused or restored into something the board can run:
// never a crash, a hang or a read past its end (the sanitizers watch).
TEST(SnapshotState, DamagedStatesAreRefusedOrRunSafely) {
  Session s(true);
  s.start_script();
  s.run_to(2 * kPsPerSecond);
  const std::vector<uint8_t> good = capture_state(*s.board, &s.extra);
  auto board = std::make_unique<Board>();
  std::string error;
  ASSERT_TRUE(load_and_boot(*board, test::firmware_elf_path(), BootMode::Rom, error)) << error;
  for (size_t cut : {size_t{0}, size_t{3}, size_t{100}, good.size() / 3, good.size() / 2, good.size() - 1}) {
    std::vector<uint8_t> bad(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(restore_state(*board, bad, error)) << "cut at " << cut;
    EXPECT_FALSE(error.empty());
  }
  // Changed bytes: outside the memories (where any value is a state), so
  // the registers, counters, events and FIFOs get the nonsense.
  const size_t memories = (2u << 20) + (8u << 20) + (8u << 10);
  ASSERT_GT(good.size(), memories + 1000);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  int refused = 0, restored = 0;
  for (int k = 0; k < 60; ++k) {
    std::vector<uint8_t> bad = good;
    size_t span = bad.size() - memories;
    for (int j = 0; j < 4; ++j) {
      size_t at = next() % span;
      if (at > 64) at += memories;  // the CPU's part comes first, then the clock and the memories
      bad[at] = static_cast<uint8_t>(next() >> 8);
    }
    auto b = std::make_unique<Board>();
    ASSERT_TRUE(load_and_boot(*b, test::firmware_elf_path(), BootMode::Rom, error)) << error;
    if (restore_state(*b, bad, error)) {
      ++restored;
      b->run_until(b->scheduler().now() + kPsPerMs);  // and it runs
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(refused + restored, 60);
}

INSTANTIATE_TEST_SUITE_P(IdleSkipping, SnapshotEquivalence, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace ev40
