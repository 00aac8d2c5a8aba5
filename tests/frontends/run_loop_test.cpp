// The front ends' run loop: slicing, stop reasons and real-time pacing,
// driven by a fake wall clock (no sleeps, no real time).
#include "frontends/run_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "frontends/interactive.h"

namespace ev40 {
namespace {

using std::chrono::milliseconds;

// Wall time moves only when the loop sleeps or the test says so.
class FakeClock final : public WallClock {
 public:
  time_point now() override { return t_; }
  void sleep_until(time_point t) override {
    if (t > t_) t_ = t;
    ++sleeps;
  }
  void pass(Clock::duration d) { t_ += d; }
  double seconds_since_start() const { return std::chrono::duration<double>(t_ - time_point{}).count(); }
  unsigned sleeps = 0;

 private:
  time_point t_{};
};

struct Sample {
  double emulated, wall;
};

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.bus().set_logger(nullptr);
    board_.power_on();  // no image: the core runs the empty ROM
  }
  Board board_;
  FakeClock clock_;
};

TEST_F(RunLoopTest, RunsInSlicesToTheEndAndReportsIt) {
  RunLoop loop(board_, clock_);
  unsigned slices = 0;
  loop.set_between([&] { ++slices; });
  EXPECT_EQ(loop.run(seconds(0.105)), StopReason::TimeReached);
  EXPECT_GE(board_.scheduler().now(), seconds(0.105));
  EXPECT_EQ(slices, 11u) << "10 slices of 10 ms and the 5 ms rest";
  EXPECT_EQ(clock_.sleeps, 0u) << "maximum speed never waits";
  EXPECT_EQ(loop.run(seconds(0.1)), StopReason::TimeReached) << "already there";
}

TEST_F(RunLoopTest, AStopRequestOrAnInterruptEndsTheRunBetweenSlices) {
  RunLoop loop(board_, clock_);
  board_.scheduler().schedule_at(seconds(0.0333), [&](Picos) { board_.request_stop(); });
  EXPECT_EQ(loop.run(seconds(1)), StopReason::Requested);
  EXPECT_LT(board_.scheduler().now(), seconds(0.04));

  unsigned checks = 0;
  loop.set_interrupt_check([&] { return ++checks == 3; });
  Picos from = board_.scheduler().now();
  EXPECT_EQ(loop.run(seconds(1)), StopReason::Requested);
  EXPECT_LE(board_.scheduler().now() - from, seconds(0.021)) << "two slices ran before the interrupt";
}

// After every slice, records where emulated time and the wall clock are; at
// emulated time `stall_at` the host stalls for 2 s of wall time.
std::vector<Sample> paced_headless_run(Board& board, FakeClock& clock, double until, double stall_at) {
  RunLoop loop(board, clock);
  loop.set_pacing(Pacing::Realtime);
  std::vector<Sample> samples;
  bool stalled = false;
  loop.set_between([&] {
    double emu = to_seconds(board.scheduler().now());
    if (!stalled && emu >= stall_at) {
      clock.pass(std::chrono::seconds(2));
      stalled = true;
    }
    samples.push_back({emu, clock.seconds_since_start()});
  });
  EXPECT_EQ(loop.run(seconds(until)), StopReason::TimeReached);
  return samples;
}

TEST_F(RunLoopTest, HeadlessRealTimeFollowsTheWallClock) {
  auto samples = paced_headless_run(board_, clock_, 1.0, 1e9);
  ASSERT_FALSE(samples.empty());
  // Sampled after each slice, before the loop waits for the wall clock: at
  // most one slice ahead of it.
  for (const Sample& s : samples) {
    EXPECT_GE(s.emulated + 1e-9, s.wall) << "at " << s.emulated;
    EXPECT_LE(s.emulated - s.wall, 0.0101) << "at " << s.emulated;
  }
  EXPECT_NEAR(clock_.seconds_since_start(), 1.0, 0.0011);
}

TEST_F(RunLoopTest, HeadlessRealTimeDoesNotCatchUpAStallInABurst) {
  auto samples = paced_headless_run(board_, clock_, 3.0, 1.0);
  // From the stall on, emulated time never runs ahead of the wall clock's
  // progress by more than one slice: the 2 s are lost, not raced through.
  size_t after = 0;
  while (after < samples.size() && samples[after].emulated < 1.0) ++after;
  ASSERT_LT(after + 1, samples.size());
  for (size_t i = after + 1; i < samples.size(); ++i) {
    double emu = samples[i].emulated - samples[after].emulated;
    double wall = samples[i].wall - samples[after].wall;
    ASSERT_LE(emu, wall + 0.0101) << "burst at " << samples[i].emulated << " s";
  }
  EXPECT_NEAR(clock_.seconds_since_start(), 3.0 + 2.0, 0.02) << "the run ends 2 s late";
}

TEST_F(RunLoopTest, InteractiveRealTimeDoesNotCatchUpAStallInABurst) {
  InteractiveOptions opts;
  opts.pacing = Pacing::Realtime;
  opts.clock = &clock_;
  Session session(board_, opts);
  // Frames 20 ms apart; each frame may run for 12 ms of (fake) wall time.
  std::vector<Sample> frames;
  for (int frame = 0; frame < 150; ++frame) {
    clock_.pass(milliseconds(20));
    if (frame == 50) clock_.pass(std::chrono::seconds(2));  // the window was dragged
    session.advance(milliseconds(12));
    frames.push_back({to_seconds(session.now()), clock_.seconds_since_start()});
  }
  EXPECT_NEAR(frames[49].emulated, 1.0, 0.002) << "in step before the stall";
  for (size_t i = 1; i < frames.size(); ++i) {
    double step = frames[i].emulated - frames[i - 1].emulated;
    EXPECT_LE(step, 0.0201) << "frame " << i << " ran " << step << " s of emulated time";
  }
  EXPECT_NEAR(frames.back().emulated, 150 * 0.020 - 0.020, 0.002) << "the stall is lost, one frame with it";
}

TEST(Pacer, FallsBehindInsteadOfCatchingUp) {
  FakeClock clock;
  Pacer pacer(clock);
  pacer.anchor(seconds(5));
  clock.pass(milliseconds(100));
  EXPECT_EQ(pacer.due(seconds(5)), seconds(5.1)) << "a lag below the limit is made up";
  clock.pass(milliseconds(200));
  EXPECT_EQ(pacer.due(seconds(5)), seconds(5)) << "300 ms behind: go on from here";
  EXPECT_EQ(pacer.resyncs(), 1u);
  clock.pass(milliseconds(10));
  EXPECT_EQ(pacer.due(seconds(5)), seconds(5.01));
  pacer.wait_for(seconds(5.05));
  EXPECT_EQ(clock.sleeps, 1u);
  EXPECT_EQ(pacer.due(seconds(5.05)), seconds(5.05));
}

}  // namespace
}  // namespace ev40
