/*
 * Checks that sleeps end at their deadline or on a stop request, on the fake clock and the system
 * clock. A sleeper runs in a second thread while the test thread moves time or requests the stop.
 */
#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace vezevodu::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesOnlyWhenTimeReachesDeadline) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.SleepFor(10min));
    woke = true;
  });
  // Time may move only once the sleeper is waiting; otherwise its ten minutes could start after
  // the first advance and the join would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9min);
  // Real time, giving a sleeper that woke too early the chance to show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.Advance(1min);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now() - start, 10min);
}

TEST(FakeClockTest, StopInterruptsSleep) {
  FakeClock clock;
  std::stop_source stop;
  std::thread t([&] { EXPECT_FALSE(clock.SleepFor(1h, stop.get_token())); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  t.join();
}

TEST(FakeClockTest, AutoAdvanceMovesTimeAndCountsSleep) {
  FakeClock clock;
  clock.SetAutoAdvance(true);
  const TimePoint start = clock.Now();
  EXPECT_TRUE(clock.SleepFor(2min));
  EXPECT_TRUE(clock.SleepFor(3s));
  EXPECT_EQ(clock.Now() - start, 2min + 3s);
  EXPECT_EQ(clock.total_slept(), 2min + 3s);
}

TEST(SystemClockTest, StopEndsLongSleepEarly) {
  std::stop_source stop;
  std::thread t([&] { EXPECT_FALSE(SystemClock().SleepFor(1h, stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  t.join();
  EXPECT_TRUE(SystemClock().SleepFor(1ms));
}

}  // namespace
}  // namespace vezevodu::base
