// The scheduler's contract, as every model relies on it, and the
// down-counter the timers, the watchdog and the RTC tick are built on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/down_counter.h"
#include "core/scheduler.h"

namespace ev40 {
namespace {

TEST(SchedulerContract, EventsAtTheSameTimeRunInSchedulingOrder) {
  Scheduler s;
  std::string order;
  // Interleaved with events at other times, scheduled out of time order.
  s.schedule_at(50, [&](Picos) { order += 'a'; });
  s.schedule_at(70, [&](Picos) { order += 'z'; });
  s.schedule_at(50, [&](Picos) { order += 'b'; });
  s.schedule_at(10, [&](Picos) { order += '0'; });
  s.schedule_at(50, [&](Picos) { order += 'c'; });
  s.schedule_at(50, [&](Picos) { order += 'd'; });
  s.run_until(100);
  EXPECT_EQ(order, "0abcdz");
}

TEST(SchedulerContract, AnEventScheduledFromACallbackForNowRunsInTheSamePassAfterThoseAlreadyDue) {
  Scheduler s;
  std::string order;
  s.schedule_at(10, [&](Picos when) {
    order += 'a';
    s.schedule_at(when, [&](Picos w) {
      order += 'n';
      EXPECT_EQ(w, 10u);
      EXPECT_EQ(s.now(), 10u);
    });
  });
  s.schedule_at(10, [&](Picos) { order += 'b'; });
  s.schedule_at(11, [&](Picos) { order += 'l'; });
  s.run_until(10);
  EXPECT_EQ(order, "abn");
  EXPECT_EQ(s.now(), 10u);
  s.run_until(11);
  EXPECT_EQ(order, "abnl");
}

TEST(SchedulerContract, AnEventScheduledInThePastRunsAtOnceWithItsOwnTimeAndTimeDoesNotGoBack) {
  Scheduler s;
  s.run_until(1000);
  std::vector<Picos> seen;
  s.schedule_at(400, [&](Picos when) { seen.push_back(when); });
  EXPECT_EQ(s.next_event_time(), 400u);
  s.schedule_at(1000, [&](Picos when) { seen.push_back(when); });
  s.run_until(1000);
  EXPECT_EQ(seen, (std::vector<Picos>{400, 1000}));  // the late one first: it is earlier
  EXPECT_EQ(s.now(), 1000u);
  // The glue's path: run_due() runs what is due at now().
  s.schedule_at(3, [&](Picos when) { seen.push_back(when); });
  s.run_due();
  EXPECT_EQ(seen.back(), 3u);
  EXPECT_EQ(s.now(), 1000u);
}

TEST(SchedulerContract, CancellingAStaleIdLeavesTheEventThatReusedItsSlot) {
  struct Case {
    const char* how;
    bool ran;  // the first event ran (else it was cancelled) before its slot was reused
  };
  for (Case c : {Case{"cancelled", false}, Case{"ran", true}}) {
    SCOPED_TRACE(c.how);
    Scheduler s;
    int first = 0, second = 0;
    Scheduler::EventId a = s.schedule_at(10, [&](Picos) { ++first; });
    Scheduler::EventId stale = a;
    if (c.ran) {
      s.run_until(10);
    } else {
      s.cancel(a);
      EXPECT_EQ(a, 0u) << "cancel clears the caller's id";
    }
    Scheduler::EventId b = s.schedule_at(20, [&](Picos) { ++second; });
    EXPECT_NE(b, stale);
    EXPECT_FALSE(s.scheduled(stale));
    s.cancel(stale);  // a model cancelling an event it no longer owns
    EXPECT_TRUE(s.scheduled(b));
    s.run_until(30);
    EXPECT_EQ(first, c.ran ? 1 : 0);
    EXPECT_EQ(second, 1);
    Scheduler::EventId none = 0;
    s.cancel(none);  // harmless
  }
}

TEST(SchedulerContract, AClockPeriodChangeFoldsTheCyclesRunAtTheOldPeriod) {
  Scheduler s;
  int32_t cycles = 0;
  int folds = 0, earlier = 0;
  s.attach_cycle_counter(&cycles);
  s.on_fold([&] {
    ++folds;
    s.add_cycles_to_base(cycles);
    cycles = 0;
  });
  s.on_earlier_event([&] { ++earlier; });
  EXPECT_EQ(s.cycle_period(), 15'625u);  // 64 MHz
  cycles = 1000;
  EXPECT_EQ(s.now(), 15'625'000u);
  s.set_cycle_period(19'531);  // the reset clock, rounded
  EXPECT_EQ(folds, 1);
  EXPECT_EQ(earlier, 1) << "the run slice was computed at the old period";
  EXPECT_EQ(s.now(), 15'625'000u) << "time is continuous across the change";
  cycles = 100;
  EXPECT_EQ(s.now(), 15'625'000u + 1'953'100u);
  s.set_cycle_period(19'531);  // no change: nothing to fold
  s.set_cycle_period(0);       // refused
  EXPECT_EQ(folds, 1);
  EXPECT_EQ(s.cycle_period(), 19'531u);
}

TEST(SchedulerContract, OnlyAnEventEarlierThanEveryPendingOneShortensTheSlice) {
  Scheduler s;
  int earlier = 0;
  s.on_earlier_event([&] { ++earlier; });
  s.schedule_at(100, [](Picos) {});
  s.schedule_at(200, [](Picos) {});
  s.schedule_at(100, [](Picos) {});
  EXPECT_EQ(earlier, 1);
  s.schedule_at(50, [](Picos) {});
  EXPECT_EQ(earlier, 2);
}

// Tick k falls at anchor + floor(k * num / den).
TEST(DownCounter, CountsDownOnExactTicksAndEndsOnceAtTheChosenTick) {
  Scheduler s;
  std::vector<Picos> ends;
  DownCounter c(s, [&](Picos when) { ends.push_back(when); });
  s.run_until(1000);
  c.start(3, 1000, DownCounter::Tick{10, 3}, 4);  // 3.33 ps ticks at 1003, 1006, 1010, 1013
  struct Case {
    Picos at;
    uint32_t value;
    Picos next_tick;
  } cases[] = {
      {1000, 3, 1003}, {1002, 3, 1003}, {1003, 2, 1006}, {1009, 1, 1010}, {1010, 0, 1013}, {1012, 0, 1013},
  };
  for (const Case& k : cases) {
    s.run_until(k.at);
    EXPECT_EQ(c.value(s.now()), k.value) << "at " << k.at;
    EXPECT_EQ(c.next_tick(s.now()), k.next_tick) << "at " << k.at;
    EXPECT_EQ(c.stable_until(s.now()), k.next_tick) << "at " << k.at;
  }
  EXPECT_EQ(c.end_time(), 1013u);
  EXPECT_TRUE(ends.empty());
  s.run_until(2000);
  EXPECT_EQ(ends, (std::vector<Picos>{1013}));
  EXPECT_FALSE(c.counting());
  EXPECT_EQ(c.value(s.now()), 0u);
  EXPECT_EQ(c.stable_until(s.now()), kNever);
}

// Reads come many to a tick and in any order (a polling loop, a debugger
// looking back): every answer is the one tick k = anchor + floor(k * num /
// den) gives, also after a restart with another tick length.
TEST(DownCounter, RepeatedReadsInAnyOrderGiveTheExactTick) {
  Scheduler s;
  DownCounter c(s, nullptr);
  auto expected = [](Picos anchor, uint64_t num, uint64_t den, uint32_t count, Picos at) {
    uint64_t k = 0;
    while (k < count && anchor + (k + 1) * num / den <= at) ++k;
    return count - static_cast<uint32_t>(k);
  };
  c.start(1000, 500, DownCounter::Tick{7, 3}, 1001);  // 2.33 ps ticks
  const Picos reads[] = {501, 502, 502, 503, 1200, 1199, 1201, 700, 2833, 2832, 2834, 600, 600, 2900};
  for (Picos at : reads) EXPECT_EQ(c.value(at), expected(500, 7, 3, 1000, at)) << "at " << at;
  c.start(50, 1000, DownCounter::Tick{100, 7}, 51);  // restarted: 14.29 ps ticks
  const Picos again[] = {1014, 1015, 1015, 1200, 1014, 1100, 1700, 1714, 1715};
  for (Picos at : again) {
    EXPECT_EQ(c.value(at), expected(1000, 100, 7, 50, at)) << "at " << at;
    Picos next = c.next_tick(at);
    EXPECT_GT(next, at);
    EXPECT_EQ(c.value(next), at >= 1000 + 50 * 100 / 7 ? 0u : c.value(at) - 1) << "one tick on from " << at;
  }
}

// Each period is anchored at the time the previous one was due, not at the
// time its event ran, so n periods end at exactly n periods even when the
// events run late (the CPU ran past them in one slice).
TEST(DownCounter, AReloadFromTheExpiryDoesNotDriftWhenEventsRunLate) {
  Scheduler s;
  int32_t cycles = 0;
  s.attach_cycle_counter(&cycles);
  s.set_cycle_period(1000);
  std::vector<Picos> ends;
  DownCounter* self = nullptr;
  DownCounter c(s, [&](Picos when) {
    ends.push_back(when);
    self->start(9, when, DownCounter::Tick{7, 3}, 10);  // 10 ticks of 7/3 ps: floor(70/3) = 23 ps
  });
  self = &c;
  c.start(9, 0, DownCounter::Tick{7, 3}, 10);
  cycles = 23;  // now() = 23 000 ps, long after the first end
  s.run_due();
  ASSERT_EQ(ends.size(), 1000u);
  for (size_t n = 0; n < ends.size(); ++n) ASSERT_EQ(ends[n], 23 * (n + 1)) << "period " << n;
  EXPECT_EQ(c.anchor(), 23'000u);
}

TEST(DownCounter, HoldStopsWithoutAnEventAndNoClockStandsStill) {
  Scheduler s;
  int ends = 0;
  DownCounter c(s, [&](Picos) { ++ends; });
  c.start(5, 0, DownCounter::Tick{100, 1}, 6);
  s.run_until(250);
  EXPECT_EQ(c.value(s.now()), 3u);
  c.hold(c.value(s.now()));
  s.run_until(10'000);
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(c.value(s.now()), 3u);
  EXPECT_EQ(c.stable_until(s.now()), kNever);
  c.start(7, s.now(), DownCounter::Tick{}, 8);  // no clock
  EXPECT_TRUE(c.counting());
  EXPECT_FALSE(c.clocked());
  s.run_until(1'000'000);
  EXPECT_EQ(c.value(s.now()), 7u);
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(s.next_event_time(), kNever);
}

}  // namespace
}  // namespace ev40
