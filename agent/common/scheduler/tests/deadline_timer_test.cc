#include "agent/common/scheduler/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "tools/testutil/threads.h"

namespace vezevodu::scheduler {
namespace {

using namespace std::chrono_literals;
using testutil::WaitUntil;  // in real time, at most 10 s

struct Runs {
  std::mutex mu;
  std::vector<base::TimePoint> at;
  size_t size() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

class DeadlineTimerTest : public ::testing::Test {
 protected:
  DeadlineTimer::DueJob Record() {
    return [this](std::stop_token) {
      std::lock_guard lock(runs_.mu);
      runs_.at.push_back(clock_.Now());
    };
  }
  base::FakeClock clock_;
  Runs runs_;
};

TEST_F(DeadlineTimerTest, RunsOnceAtTheLastArmedDeadline) {
  DeadlineTimer timer(&clock_, Record());
  const base::TimePoint start = clock_.Now();
  timer.Arm(start + 60s);
  timer.Arm(start + 20s);  // replaces the first
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(19s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs_.size(), 0u);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return runs_.size() == 1; }));
  EXPECT_EQ(runs_.at[0], start + 20s);
  EXPECT_EQ(timer.armed(), std::nullopt);
  // Nothing more without a new deadline, the replaced one included.
  clock_.Advance(60s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(DeadlineTimerTest, APassedDeadlineRunsAtOnceAndNoneDisarms) {
  DeadlineTimer timer(&clock_, Record());
  timer.Arm(clock_.Now() - 5s);
  ASSERT_TRUE(WaitUntil([&] { return runs_.size() == 1; }));
  timer.Arm(clock_.Now() + 10s);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  timer.Arm(std::nullopt);
  EXPECT_EQ(timer.armed(), std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return clock_.sleepers() == 0; }));
  clock_.Advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs_.size(), 1u);
}

// The job may arm the timer itself (the next deadline), and Cancel waits for a job in
// progress, which sees the cancellation, and then nothing runs any more.
TEST_F(DeadlineTimerTest, CancelWaitsForTheJobAndEndsTheTimer) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> saw_cancel{false};
  DeadlineTimer* self = nullptr;
  DeadlineTimer timer(&clock_, [&](std::stop_token cancelled) {
    self->Arm(clock_.Now() + 1s);  // arming from inside the job never waits
    entered.set_value();
    released.wait();
    saw_cancel = cancelled.stop_requested();
  });
  self = &timer;
  timer.Arm(clock_.Now());
  entered.get_future().wait();
  auto cancelling = std::async(std::launch::async, [&] { timer.Cancel(); });
  EXPECT_EQ(cancelling.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  cancelling.get();
  EXPECT_TRUE(saw_cancel);
  timer.Arm(clock_.Now());  // no effect once cancelled
  EXPECT_EQ(clock_.sleepers(), 0);
}

}  // namespace
}  // namespace vezevodu::scheduler
