// The run's history: the instruction count names a position exactly (the
// same however the core runs), and going back to any recorded position
// gives the board exactly as the run had it there, inputs from outside
// included; the memory budget drops the oldest snapshots first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/history.h"
#include "board/loader.h"
#include "board/snapshot.h"
#include "core/state.h"
#include "devices/lcd.h"
#include "frontends/script.h"
#include "harness/harness.h"

namespace ev40 {
namespace {

constexpr Picos kSlice = kPsPerMs;

std::unique_ptr<Board> booted() {
  auto b = std::make_unique<Board>();
  std::string error;
  EXPECT_TRUE(load_and_boot(*b, test::firmware_elf_path(), BootMode::Rom, error)) << error;
  return b;
}

// Everything observable of the board at one moment: the CPU's registers in
// every mode, its counts, the memories, and every model's state (the
// board's state with the CPU's part, which holds the idle detector's
// bookkeeping, left out).
struct Observed {
  uint64_t instructions = 0, cycles = 0;
  Picos time = 0;
  std::vector<uint32_t> regs;
  uint64_t sdram = 0, sram = 0, devices = 0;
  std::string uart;
  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(Board& b, const std::string& uart) {
  Observed o;
  Cpu& cpu = b.cpu();
  o.instructions = cpu.instructions();
  o.cycles = cpu.cycles();
  o.time = b.scheduler().now();
  for (unsigned mode : {0x10u, 0x11u, 0x12u, 0x13u, 0x17u, 0x1Bu})
    for (unsigned r = 0; r < 18; ++r) o.regs.push_back(cpu.banked_reg(mode, r));
  for (unsigned r = 0; r < 18; ++r) o.regs.push_back(cpu.reg(r));
  o.sdram = fnv1a64(b.bus().sdram().data(), b.bus().sdram().size() * 4);
  o.sram = fnv1a64(b.bus().sram().data(), b.bus().sram().size() * 4);
  StateWriter cpu_part;
  cpu.save(cpu_part);
  StateWriter all;
  b.save_state(all, false);
  const auto& bytes = all.buffer();
  o.devices = fnv1a64(bytes.data() + cpu_part.buffer().size(), bytes.size() - cpu_part.buffer().size());
  o.uart = uart;
  return o;
}

// The count is the same whether idle loops are skipped or run, whether the
// core runs freely or one instruction at a time (the core's own step), and
// on any core (mGBA's, ours, ours with the translator), and so are the cycles: checked every
// 50 ms of the start (banner, delay calibration, the first screens and the
// idle main loop).
TEST(InstructionCount, SameHoweverTheCoreRuns) {
  struct Way {
    const char* name;
    bool idle_skip, one_at_a_time;
    CpuKind kind;
  };
  const Way ways[] = {{"idle skipping", true, false, CpuKind::Mgba},
                      {"no idle skipping", false, false, CpuKind::Mgba},
                      {"one at a time", false, true, CpuKind::Mgba},
                      {"our core, idle skipping", true, false, CpuKind::Interp},
                      {"our core, no idle skipping", false, false, CpuKind::Interp},
                      {"translator, idle skipping", true, false, CpuKind::Jit},
                      {"translator, no idle skipping", false, false, CpuKind::Jit}};
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> seen;
  std::vector<const char*> names;
  uint64_t skipped = 0;
  const CpuKind saved = Cpu::default_kind();
  for (const Way& w : ways) {
    if (!cpu_kind_available(w.kind)) continue;
    Cpu::set_default_kind(w.kind);
    auto b = booted();
    Cpu::set_default_kind(saved);
    ASSERT_EQ(b->cpu().kind(), w.kind);
    b->cpu().set_idle_skip(w.idle_skip);
    b->cpu().set_count_instructions(w.one_at_a_time);
    std::vector<std::pair<uint64_t, uint64_t>> counts;
    for (Picos t = 50 * kPsPerMs; t <= 1500 * kPsPerMs; t += 50 * kPsPerMs) {
      b->run_until(t);
      counts.emplace_back(b->cpu().instructions(), b->cpu().cycles());
    }
    if (w.idle_skip) skipped = b->cpu().skipped_cycles();
    seen.push_back(counts);
    names.push_back(w.name);
  }
  EXPECT_GT(skipped, 0u) << "idle skipping never came into play";
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[0]) << names[i] << " vs " << names[0];
  // Every instruction takes at least a cycle; the count grows all along.
  EXPECT_LT(seen[0].back().first, seen[0].back().second);
  for (size_t i = 1; i < seen[0].size(); ++i) EXPECT_GT(seen[0][i].first, seen[0][i - 1].first);
}

// run_to() stops exactly at the instruction asked for, wherever it falls
// (in an idle loop being skipped, in an interrupt handler), and running on
// from there is the run without the stop.
TEST(InstructionCount, RunToStopsThereAndChangesNothing) {
  auto whole = booted();
  whole->run_until(1200 * kPsPerMs);
  const uint64_t end_count = whole->cpu().instructions();

  auto b = booted();
  std::mt19937_64 rng(7);
  uint64_t at = 0;
  int stops = 0;
  while (at < end_count - 500000) {
    at += 1 + rng() % 500000;
    ASSERT_EQ(b->run_to(at, kNever), StopReason::TimeReached);
    ASSERT_EQ(b->cpu().instructions(), at);
    ++stops;
  }
  b->run_until(1200 * kPsPerMs);
  EXPECT_GT(stops, 10);
  EXPECT_EQ(b->cpu().instructions(), end_count);
  EXPECT_EQ(b->cpu().cycles(), whole->cpu().cycles());
  for (unsigned r = 0; r < 18; ++r) EXPECT_EQ(b->cpu().reg(r), whole->cpu().reg(r)) << "r" << r;
}

// A stop at a breakpoint is a position like any other: running to its
// count on another board stops at the breakpoint's address with the same
// cycles (the breakpoint's patch in memory counts as no instruction).
TEST(InstructionCount, BreakpointStopsAreAtTheirCount) {
  const uint32_t tick = test::firmware_elf().symbol("tick")->addr;
  auto b = booted();
  b->cpu().add_breakpoint(tick);
  std::vector<std::pair<uint64_t, uint64_t>> hits;
  while (b->scheduler().now() < 3000 * kPsPerMs) {
    if (b->run_until(3000 * kPsPerMs) == StopReason::Breakpoint)
      hits.emplace_back(b->cpu().instructions(), b->cpu().cycles());
  }
  ASSERT_GE(hits.size(), 3u);
  auto other = booted();
  for (auto [n, cycles] : hits) {
    other->run_to(n, kNever);
    EXPECT_EQ(other->cpu().pc(), tick);
    EXPECT_EQ(other->cpu().cycles(), cycles);
  }
}

// A debugging session's worth of history: a script's actions (inside the
// run), inputs from outside between runs (keys, a memory write), stops at
// arbitrary instructions. Going back to each observed moment, in any order,
// gives it exactly; going on from one of them to the end of the history
// gives the end exactly, UART bytes included.
TEST(History, GoingBackGivesExactlyWhatTheRunHad) {
  auto b = booted();
  Script script;
  ScriptEvents events;
  ScriptHooks hooks;
  std::string error;
  auto parsed = parse_script("at 1.0 key 5\nat 1.6 key 4\nat 2.2 key 1 for 0.3\n", "session", error);
  ASSERT_TRUE(parsed) << error;
  script = *parsed;
  SnapshotExtra extra;
  extra.save = [&](StateWriter& w) { save_script_position(w, *b, &script, events); };
  extra.load = [&](StateReader& r) { return load_script_position(r, *b, &script, hooks, events); };
  schedule_script(*b, script, hooks, &events);
  std::string uart;
  b->uart(0).add_tx_observer([&](uint8_t c) { uart.push_back(static_cast<char>(c)); });

  b->run_until(500 * kPsPerMs);
  History history(*b, HistoryOptions{}, &extra);
  const Position start = history.now();
  std::vector<Observed> moments;
  std::vector<std::string> sent;  // UART bytes by each moment
  const uint32_t tick = test::firmware_elf().symbol("tick_count")->addr;
  std::mt19937_64 rng(11);
  for (Picos t = 501 * kPsPerMs; t <= 3000 * kPsPerMs; t += kSlice) {
    b->run_until(t);
    if (t % (250 * kPsPerMs) == 0) {
      // Stop somewhere inside the next slice, at an instruction.
      b->run_to(b->cpu().instructions() + rng() % 20000, t + kSlice);
      moments.push_back(observe(*b, ""));
      sent.push_back(uart);
    }
    // Inputs from outside between runs.
    if (t == 1300 * kPsPerMs) history.input([&] { b->set_key(4, true); });
    if (t == 1400 * kPsPerMs) history.input([&] { b->set_key(4, false); });
    if (t == 1800 * kPsPerMs) history.input([&] { b->bus().poke(tick, 59, 1); });
    if (t == 2600 * kPsPerMs) {
      history.input([&] { b->set_button(Button::Right, true); });
      moments.push_back(observe(*b, ""));  // just after an input
      sent.push_back(uart);
    }
    if (t == 2700 * kPsPerMs) history.input([&] { b->set_button(Button::Right, false); });
    history.after_run();
  }
  const Observed end = observe(*b, uart);
  ASSERT_GT(history.snapshots(), 400u);  // one every 5 ms
  EXPECT_EQ(history.inputs(), 5u);
  EXPECT_EQ(history.dropped(), 0u);

  std::vector<size_t> order(moments.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i : order) {
    SCOPED_TRACE("moment " + std::to_string(i));
    const Observed& m = moments[i];
    ASSERT_TRUE(history.seek(Position{m.instructions, m.time}));
    EXPECT_EQ(observe(*b, ""), m);
  }
  // The start of the history, and one position before it (refused).
  ASSERT_TRUE(history.seek(start));
  EXPECT_EQ(history.now(), start);
  EXPECT_FALSE(history.seek(Position{start.instructions - 1, start.time}));

  // From the second moment on to the end: the same end, the same bytes.
  ASSERT_TRUE(history.seek(Position{moments[1].instructions, moments[1].time}));
  uart = sent[1];
  EXPECT_EQ(history.replay(history.newest()), StopReason::TimeReached);
  EXPECT_EQ(observe(*b, uart), end);
  EXPECT_FALSE(history.in_past());
}

// An input given in the past changes history: what came after is dropped,
// and the run goes on from there with the new input.
TEST(History, AnInputInThePastDropsTheFuture) {
  auto b = booted();
  b->run_until(500 * kPsPerMs);
  History history(*b);
  for (Picos t = 501 * kPsPerMs; t <= 700 * kPsPerMs; t += kSlice) {
    b->run_until(t);
    history.after_run();
  }
  const Position end = history.newest();
  const size_t n = history.snapshots();
  // A position by count alone: its time is what the run had there.
  ASSERT_TRUE(history.seek(history.snapshot_position(n / 2)));
  EXPECT_TRUE(history.in_past());
  history.input([&] { b->set_key(5, true); });
  EXPECT_FALSE(history.in_past());
  EXPECT_LT(history.newest(), end);
  EXPECT_LE(history.snapshots(), n / 2 + 1);
  EXPECT_FALSE(history.seek(end));
}

// With a small budget the oldest snapshots go first and the history stays
// within it; the oldest one left is still exact.
TEST(History, TheBudgetDropsTheOldestFirst) {
  auto whole = booted();
  whole->run_until(900 * kPsPerMs);
  auto b = booted();
  b->run_until(200 * kPsPerMs);
  // The first snapshot holds all 10 MB of memories; room for some 50 more.
  const size_t first = History(*b).bytes();
  HistoryOptions opts;
  opts.budget_bytes = first + (200u << 10);
  History history(*b, opts);
  std::vector<std::pair<Position, Observed>> seen;
  for (Picos t = 201 * kPsPerMs; t <= 900 * kPsPerMs; t += kSlice) {
    b->run_until(t);
    history.after_run();
    if (t % (50 * kPsPerMs) == 0) seen.emplace_back(history.now(), observe(*b, ""));
    EXPECT_LE(history.bytes(), opts.budget_bytes);
  }
  EXPECT_GT(history.dropped(), 0u);
  const Position oldest = history.oldest();
  EXPECT_LT(Position{}, oldest);
  for (const auto& [p, o] : seen) {
    if (p < oldest) {
      EXPECT_FALSE(history.seek(p));
    } else {
      ASSERT_TRUE(history.seek(p));
      EXPECT_EQ(observe(*b, ""), o);
    }
  }
  ASSERT_TRUE(history.seek(history.newest()));
  EXPECT_EQ(observe(*b, ""), observe(*whole, ""));
}

}  // namespace
}  // namespace ev40
