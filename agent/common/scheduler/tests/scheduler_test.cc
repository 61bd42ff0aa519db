#include "agent/common/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/base/text.h"
#include "tools/testutil/threads.h"

namespace vezevodu::scheduler {
namespace {

using namespace std::chrono_literals;
using base::TimePoint;
using testutil::WaitUntil;  // in real time, at most 10 s

// 2024-05-01 12:00:00 UTC, plus `d`.
TimePoint At(base::Duration d) { return TimePoint(std::chrono::seconds(1714564800)) + d; }

// A job that counts its runs, can be held inside a run, and can be told to throw. Its
// token is the entry's skip-if-still-running token.
struct TestJob {
  std::shared_ptr<RunToken> token = std::make_shared<RunToken>();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<bool> hold{false};
  std::atomic<int> throw_on_run{0};  // 1-based run number that throws; 0: none

  Job AsJob() {
    return [this] {
      const int n = ++started;
      const int now = ++running;
      int prev = max_running.load();
      while (now > prev && !max_running.compare_exchange_weak(prev, now)) {
      }
      WaitUntil([this] { return !hold.load(); });
      --running;
      ++finished;
      if (n == throw_on_run.load()) throw std::runtime_error("boom");
    };
  }

  // Waits until `n` runs are over and the last one has given its token back: a run counts
  // as finished before that, and an activation in between is skipped as still running.
  bool WaitDone(int n) {
    return WaitUntil([&] {
      if (finished != n || !token->TryAcquire()) return false;
      token->Release();
      return true;
    });
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Moves the fake time to `t` once the run loop sleeps, then waits until the loop has
  // handled the wake-up and sleeps again.
  void MoveTo(TimePoint t) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    const auto before = sched_.Entries();
    clock_.Set(t);
    // The loop has handled the wake-up once some entry's planned time changed.
    ASSERT_TRUE(WaitUntil([&] {
      auto now = sched_.Entries();
      for (const EntryInfo& e : now) {
        for (const EntryInfo& b : before) {
          if (b.id == e.id && b.next != e.next) return true;
        }
      }
      return false;
    }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  base::FakeClock clock_{At(700ms)};
  std::shared_ptr<logger::MemoryWriter> log_ = std::make_shared<logger::MemoryWriter>();
  Scheduler sched_{Scheduler::Options{&clock_, log_}};
};

TEST(NextActivationTest, FallsOnWholeSecondsAfterTheDelay) {
  struct Case {
    base::Duration delay;
    TimePoint t;
    TimePoint want;
  };
  const Case kCases[] = {
      {60s, At(700ms), At(60s)}, {60s, At(60s + 2ms), At(120s)}, {60s, At(0s), At(60s)},
      {1s, At(999ms), At(1s)},   {90s, At(-1ms), At(89s)},  // before the epoch second: the fraction
                                                            // is still dropped
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NextActivation(Every(c.delay), c.t), c.want)
        << base::FormatRFC3339(c.t, base::Zone::kUTC, 3);
  }
}

TEST(EveryTest, AtLeastOneSecondInWholeSeconds) {
  struct Case {
    base::Duration in;
    base::Duration want;
  };
  const Case kCases[] = {
      {500ms, 1s}, {0s, 1s}, {-5s, 1s}, {1900ms, 1s}, {90700ms, 90s}, {60s, 60s},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Every(c.in).delay, c.want) << base::FormatDuration(c.in);
  }
}

TEST_F(SchedulerTest, FirstActivationIsAlignedAndLaterOnesCountFromTheWakeUp) {
  TestJob job;
  sched_.Register(Every(60s), job.AsJob(), job.token);
  sched_.Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Started at 12:00:00.700: the first activation is 12:01:00.000.
  ASSERT_EQ(sched_.Entries().size(), 1u);
  EXPECT_EQ(sched_.Entries()[0].next, At(60s));
  EXPECT_EQ(job.started, 0);

  MoveTo(At(60s + 2ms));  // woke at 12:01:00.002
  ASSERT_TRUE(job.WaitDone(1));
  EXPECT_EQ(sched_.Entries()[0].prev, At(60s));
  EXPECT_EQ(sched_.Entries()[0].next, At(120s));

  // Waking late skips nothing extra: one run, planned from the late wake-up.
  MoveTo(At(185s + 500ms));
  ASSERT_TRUE(job.WaitDone(2));
  EXPECT_EQ(sched_.Entries()[0].prev, At(120s));
  EXPECT_EQ(sched_.Entries()[0].next, At(245s));
  EXPECT_EQ(log_->contents(), "");
}

TEST_F(SchedulerTest, AnActivationDuringARunIsSkippedSilently) {
  TestJob job;
  job.hold = true;
  sched_.Register(Every(60s), job.AsJob(), job.token);
  sched_.Start();
  MoveTo(At(60s));
  ASSERT_TRUE(WaitUntil([&] { return job.started == 1; }));

  MoveTo(At(120s));  // the first run still works: this activation is lost, not queued
  EXPECT_EQ(sched_.Entries()[0].prev, At(120s));
  job.hold = false;
  ASSERT_TRUE(job.WaitDone(1));
  EXPECT_EQ(job.started, 1);

  MoveTo(At(180s));
  ASSERT_TRUE(job.WaitDone(2));
  EXPECT_EQ(job.max_running, 1);
  EXPECT_EQ(log_->contents(), "");  // skips leave no trace
}

TEST_F(SchedulerTest, AFaultIsLoggedOnceAndTheNextActivationRuns) {
  TestJob job;
  job.throw_on_run = 1;
  sched_.Register(Every(60s), job.AsJob(), job.token, "counting job");
  sched_.Start();
  MoveTo(At(60s));
  ASSERT_TRUE(WaitUntil([&] { return !log_->contents().empty(); }));

  const std::string text = log_->contents();
  const std::string head = base::FormatLogTime(At(60s)) + " scheduler.cc:";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  const std::string body =
      ": panic, error=boom, job=counting job, type=std::runtime_error, stack=...\n";
  const size_t at = text.find(body);
  ASSERT_NE(at, std::string::npos) << text;
  // The trace starts where the job threw, not in the handler, and names its functions.
  const std::string trace = text.substr(at + body.size());
  EXPECT_TRUE(trace.starts_with("#0 0x")) << trace;
  const std::string first = trace.substr(0, trace.find('\n'));
  EXPECT_NE(first.find("TestJob::AsJob()"), std::string::npos) << trace;
  EXPECT_EQ(text.back(), '\n');

  ASSERT_TRUE(job.WaitDone(1));  // the fault is logged before the run gives its token back
  MoveTo(At(120s));
  ASSERT_TRUE(job.WaitDone(2));
  size_t panics = 0;
  for (size_t p = text.find("panic"); p != std::string::npos; p = text.find("panic", p + 1))
    ++panics;
  EXPECT_EQ(panics, 1u);
  EXPECT_EQ(log_->contents(), text);  // the good run added nothing
}

TEST_F(SchedulerTest, TheImmediateRunKeepsScheduledActivationsAway) {
  TestJob job;
  job.hold = true;
  job.token = RunOnceAndSchedule(sched_, Every(60s), job.AsJob());
  // It runs at once, before the loop is even started.
  ASSERT_TRUE(WaitUntil([&] { return job.started == 1; }));
  sched_.Start();
  MoveTo(At(60s));  // the immediate run still works: skipped
  EXPECT_EQ(job.started, 1);
  EXPECT_FALSE(job.token->TryAcquire());

  job.hold = false;
  ASSERT_TRUE(job.WaitDone(1));
  MoveTo(At(120s));
  ASSERT_TRUE(job.WaitDone(2));
  EXPECT_EQ(job.max_running, 1);
}

TEST_F(SchedulerTest, AFaultInTheImmediateRunGoesToThePlainLoggerAndStandardError) {
  auto plain = std::make_shared<logger::MemoryWriter>();
  auto previous = logger::GetPlainWriter();
  logger::SetPlainWriter(plain);
  TestJob job;
  job.throw_on_run = 1;
  ::testing::internal::CaptureStderr();
  job.token = RunOnceAndSchedule(sched_, Every(60s), job.AsJob());
  ASSERT_TRUE(WaitUntil([&] { return !plain->contents().empty(); }));
  // The stack trace follows the plain line, then the immediate run lets go of the token.
  ASSERT_TRUE(job.WaitDone(1));
  sched_.Start();
  MoveTo(At(60s));
  ASSERT_TRUE(job.WaitDone(2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  logger::SetPlainWriter(previous);

  ASSERT_EQ(plain->lines().size(), 1u);
  EXPECT_TRUE(plain->lines()[0].ends_with(
      " error in running a job, ignoring, it will be rerun by cron boom"))
      << plain->lines()[0];
  // Standard error: the job (unnamed, so the type of its callable), the exception's type and
  // the frames from the throw point, with function names.
  const std::string trace_head = "stack of the fault in job ";
  ASSERT_TRUE(err.starts_with(trace_head)) << err;
  const std::string head_line = err.substr(0, err.find('\n'));
  EXPECT_NE(head_line.find("TestJob::AsJob()"), std::string::npos) << head_line;
  EXPECT_TRUE(head_line.ends_with(" (std::runtime_error):")) << head_line;
  const std::string first =
      err.substr(head_line.size() + 1, err.find('\n', head_line.size() + 1) - head_line.size() - 1);
  EXPECT_TRUE(first.starts_with("#0 0x")) << err;
  EXPECT_NE(first.find("TestJob::AsJob()"), std::string::npos) << err;
  EXPECT_EQ(log_->contents(), "");  // not the scheduler's own "panic" entry
}

TEST_F(SchedulerTest, AFaultThrownInsideTheStandardLibraryIsTracedFromItsThrowPoint) {
  auto plain = std::make_shared<logger::MemoryWriter>();
  auto previous = logger::GetPlainWriter();
  logger::SetPlainWriter(plain);
  ::testing::internal::CaptureStderr();
  std::shared_ptr<RunToken> token = RunOnceAndSchedule(
      sched_, Every(60s),
      [] {
        std::vector<int> none;
        (void)none.at(1);
      },
      "indexing job");
  ASSERT_TRUE(WaitUntil([&] { return !plain->contents().empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return token->TryAcquire(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  logger::SetPlainWriter(previous);

  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  ASSERT_GE(lines.size(), 3u) << err;
  EXPECT_EQ(lines[0], "stack of the fault in job indexing job (std::out_of_range):");
  // The first frame is in the standard library, where the exception was thrown, and the
  // job's own code follows, with nothing but the standard library's frames in between
  // (vector::at, inlined in optimised builds): the stack as it was at the throw, not the
  // handler's. The job's frame is the first to name the test's body, which holds the lambda
  // ("TestBody()::{lambda()#1}" from GCC, "TestBody()::$_4" from Clang).
  EXPECT_TRUE(lines[1].starts_with("#0 0x")) << err;
  EXPECT_NE(lines[1].find("(libstdc++.so"), std::string::npos) << err;
  size_t job = 2;
  while (job < lines.size() && lines[job].find("_Test::TestBody()::") == std::string::npos) {
    EXPECT_NE(lines[job].find(" std::"), std::string::npos) << err;
    ++job;
  }
  EXPECT_LT(job, lines.size()) << err;
}

TEST_F(SchedulerTest, RegisteringWhileRunningPlansFromTheCurrentTime) {
  sched_.Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Set(At(30s + 250ms));
  TestJob job;
  const EntryID id = sched_.Register(Every(10s), job.AsJob(), job.token);
  ASSERT_TRUE(WaitUntil([&] { return clock_.sleepers() == 1 && !sched_.Entries().empty(); }));
  EXPECT_EQ(sched_.Entries()[0].next, At(40s));
  MoveTo(At(40s));
  ASSERT_TRUE(job.WaitDone(1));

  sched_.Remove(id);
  EXPECT_TRUE(sched_.Entries().empty());
}

TEST_F(SchedulerTest, ClearEmptiesTheSchedulerForTheNextCycle) {
  TestJob old_job;
  const EntryID old_id = sched_.Register(Every(60s), old_job.AsJob(), old_job.token);
  Clear(sched_);  // the loop is not running: returns at once
  EXPECT_TRUE(sched_.Entries().empty());

  sched_.Register(Every(60s), old_job.AsJob(), old_job.token);
  sched_.Start();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  Clear(sched_);
  EXPECT_FALSE(sched_.running());
  EXPECT_TRUE(sched_.Entries().empty());

  TestJob new_job;
  new_job.token = RunOnceAndSchedule(sched_, Every(60s), new_job.AsJob());
  ASSERT_TRUE(new_job.WaitDone(1));
  ASSERT_EQ(sched_.Entries().size(), 1u);
  EXPECT_GT(sched_.Entries()[0].id, old_id + 1);  // identifiers keep counting up
  sched_.Start();
  MoveTo(At(60s));
  ASSERT_TRUE(new_job.WaitDone(2));
  EXPECT_EQ(old_job.started, 0);
}

}  // namespace
}  // namespace vezevodu::scheduler
