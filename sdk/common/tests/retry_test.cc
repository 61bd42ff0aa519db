#include "sdk/common/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/common/tests/testutil.h"

namespace vezevodu::common {
namespace {

using namespace std::chrono_literals;

struct FakeResponse : ZEQResponse {
  explicit FakeResponse(unsigned n) : attempt(n) {}
  ResponsePtr GetHTTPResponse() const override { return nullptr; }
  unsigned attempt;
};

struct FakeRequest : ZEQRetryableRequest {
  base::Result<HTTPRequest> MakeHTTPRequest(const std::string&, const std::string&) const override {
    return HTTPRequest{};
  }
  const RetryPolicy* GetRetryPolicy() const override { return policy ? &*policy : nullptr; }
  std::optional<RetryPolicy> policy;
};

using FakeOutcome = RetryOutcome<FakeResponse>;

unsigned AttemptOf(const std::shared_ptr<FakeResponse>& r) { return r ? r->attempt : 0; }
// The policy sees the response through its base.
unsigned AttemptOf(const ZEQResponsePtr& r) {
  return r ? static_cast<const FakeResponse&>(*r).attempt : 0;
}

// An operation that answers attempt n with a response numbered n and `error`.
struct Counting {
  std::shared_ptr<std::atomic<unsigned>> calls = std::make_shared<std::atomic<unsigned>>(0);
  base::Error error = base::Error::New("service busy");
  auto Op() const {
    return [calls = calls, error = error](const Context&, const ZEQRetryableRequest&) {
      const unsigned n = ++*calls;
      return FakeOutcome{std::make_shared<FakeResponse>(n), error};
    };
  }
};

RetryPolicy Always(unsigned max, base::Duration wait) {
  return RetryPolicy{max, [](const ZEQOperationResponse&) { return true; },
                     [wait](const ZEQOperationResponse&) { return wait; }};
}

class RetryTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::CaptureSDKLogger> log_ =
      std::make_shared<testing::CaptureSDKLogger>(kLogLevelDebug);
  ScopedSDKLoggerForTesting scoped_{log_};
  std::shared_ptr<FakeRequest> request_ = std::make_shared<FakeRequest>();
  base::FakeClock clock_;
};

TEST_F(RetryTest, NoRetryPolicyMakesOneAttempt) {
  Counting op;
  auto r = Retry<FakeResponse>(Context::Background(clock_), *request_, op.Op(), NoRetryPolicy());
  EXPECT_EQ(*op.calls, 1u);
  EXPECT_TRUE(r.error.Is(op.error));
  EXPECT_EQ(AttemptOf(r.response), 1u);
  EXPECT_TRUE(log_->Contains("operation attempt #1"));
  EXPECT_FALSE(log_->Contains("waiting"));
  EXPECT_EQ(PolicyFor(*request_).maximum_number_attempts, 1u);
}

TEST_F(RetryTest, ThreeAttemptsTwoWaits) {
  clock_.SetAutoAdvance(true);
  Counting op;
  auto r = Retry<FakeResponse>(Context::Background(clock_), *request_, op.Op(), Always(3, 5s));
  EXPECT_EQ(*op.calls, 3u);
  EXPECT_EQ(AttemptOf(r.response), 3u);
  EXPECT_TRUE(r.error.Is(op.error));
  EXPECT_EQ(clock_.total_slept(), 10s);
  std::vector<std::string> lines;
  for (const auto& [level, line] : log_->lines()) lines.push_back(line);
  EXPECT_THAT(lines,
              ::testing::ElementsAre("operation attempt #1", "waiting 5s before retrying operation",
                                     "operation attempt #2", "waiting 5s before retrying operation",
                                     "operation attempt #3"));
}

TEST_F(RetryTest, UnlimitedAttemptsUntilThePolicySaysStop) {
  clock_.SetAutoAdvance(true);
  Counting op;
  op.error = base::Error();
  RetryPolicy policy{0,
                     [](const ZEQOperationResponse& o) {
                       EXPECT_EQ(AttemptOf(o.response), o.attempt_number);
                       return o.attempt_number < 12;
                     },
                     [](const ZEQOperationResponse& o) { return o.attempt_number * 1s; }};
  request_->policy = policy;
  auto r =
      Retry<FakeResponse>(Context::Background(clock_), *request_, op.Op(), PolicyFor(*request_));
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(*op.calls, 12u);
  EXPECT_EQ(AttemptOf(r.response), 12u);
  EXPECT_EQ(clock_.total_slept(), 66s);  // 1 + 2 + ... + 11 seconds
}

TEST_F(RetryTest, BackoffPastTheDeadline) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(clock_), clock_.Now() + 1s);
  Counting op;
  auto r = Retry<FakeResponse>(ctx, *request_, op.Op(), Always(5, 2s));
  EXPECT_EQ(*op.calls, 1u);
  EXPECT_TRUE(r.error.Is(ErrDeadlineExceededByBackoff()));
  EXPECT_EQ(r.error.Text(), "now() + computed backoff duration exceeds request deadline");
  EXPECT_EQ(AttemptOf(r.response), 1u);  // the attempt's response is kept, its error dropped
  // A wait that ends exactly at the deadline is allowed.
  clock_.SetAutoAdvance(false);
  auto [ctx2, cancel2] = Context::WithDeadline(Context::Background(clock_), clock_.Now() + 2s);
  Counting op2;
  std::thread advancer([&] {
    clock_.WaitForSleepers(1);  // the back-off
    clock_.Advance(1s);
  });
  auto r2 = Retry<FakeResponse>(ctx2, *request_, op2.Op(), Always(2, 1s));
  advancer.join();
  EXPECT_EQ(*op2.calls, 2u);
  EXPECT_TRUE(r2.error.Is(op2.error));
}

TEST_F(RetryTest, ContextEndsFirst) {
  // The first attempt finishes and the loop backs off for an hour; the caller is cancelled
  // meanwhile and gets the latest response with the context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background(clock_));
  Counting op;
  std::thread canceller([&, cancel = cancel] {
    clock_.WaitForSleepers(1);
    cancel();
  });
  auto r = Retry<FakeResponse>(ctx, *request_, op.Op(), Always(0, 1h));
  canceller.join();
  EXPECT_TRUE(r.error.Is(ErrCanceled()));
  EXPECT_EQ(AttemptOf(r.response), 1u);
  EXPECT_EQ(*op.calls, 1u);  // no attempt after the cancellation
}

TEST_F(RetryTest, ContextEndsDuringAnAttempt) {
  // An attempt that ends after the context has ended is dropped: the call returns the
  // context's error with the response of the attempt before (none for the first), and makes no
  // further attempt. A context that ended before the call still lets the first attempt run.
  enum class End { kDeadline, kCancel };
  struct Case {
    std::string_view name;
    unsigned ends_during;  // 0: before the call
    End how;
    const base::Error& want;
    unsigned want_response;  // the attempt whose response comes back, 0 for none
  };
  const Case cases[] = {
      {"deadline passes during the first attempt", 1, End::kDeadline, ErrDeadlineExceeded(), 0},
      {"cancelled during the first attempt", 1, End::kCancel, ErrCanceled(), 0},
      {"deadline passes during the second attempt", 2, End::kDeadline, ErrDeadlineExceeded(), 1},
      {"cancelled during the third attempt", 3, End::kCancel, ErrCanceled(), 2},
      {"cancelled before the call", 0, End::kCancel, ErrCanceled(), 0},
  };
  clock_.SetAutoAdvance(true);
  for (const Case& c : cases) {
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(clock_), clock_.Now() + 30s);
    auto end = [&, cancel = cancel] {
      if (c.how == End::kDeadline) {
        clock_.Advance(31s);
      } else {
        cancel();
      }
    };
    if (c.ends_during == 0) end();
    unsigned calls = 0;
    auto op = [&](const Context&, const ZEQRetryableRequest&) {
      if (++calls == c.ends_during) end();
      return FakeOutcome{std::make_shared<FakeResponse>(calls), base::Error::New("service busy")};
    };
    auto r = Retry<FakeResponse>(ctx, *request_, op, Always(5, 1s));
    EXPECT_TRUE(r.error.Is(c.want)) << c.name << ": " << r.error.Text();
    EXPECT_EQ(AttemptOf(r.response), c.want_response) << c.name;
    EXPECT_EQ(calls, std::max(c.ends_during, 1u)) << c.name;
  }
}

TEST_F(RetryTest, AttemptsRunOnTheCallersThread) {
  clock_.SetAutoAdvance(true);
  std::vector<std::thread::id> threads;
  auto op = [&threads](const Context&, const ZEQRetryableRequest&) {
    threads.push_back(std::this_thread::get_id());
    return FakeOutcome{std::make_shared<FakeResponse>(threads.size()),
                       base::Error::New("service busy")};
  };
  auto r = Retry<FakeResponse>(Context::Background(clock_), *request_, op, Always(3, 1s));
  EXPECT_EQ(AttemptOf(r.response), 3u);
  EXPECT_THAT(threads,
              ::testing::ElementsAre(std::this_thread::get_id(), std::this_thread::get_id(),
                                     std::this_thread::get_id()));
}

TEST_F(RetryTest, AnExceptionBecomesAnError) {
  auto throws = [](const Context&, const ZEQRetryableRequest&) -> FakeOutcome {
    throw std::runtime_error("boom");
  };
  auto r = Retry<FakeResponse>(Context::Background(clock_), *request_, throws, Always(3, 1s));
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.response, nullptr);
  EXPECT_THAT(r.error.Text(),
              ::testing::StartsWith("panicked while retrying operation. Panic was: boom\nStack: "));
  EXPECT_LE(
      r.error.Text().size(),
      std::string("panicked while retrying operation. Panic was: boom\nStack: ").size() + 1024);
}

TEST_F(RetryTest, AnythingThrownBecomesAnError) {
  // A value that is no std::exception, thrown by an attempt or by the policy.
  Counting op;
  auto throws_int = [](const Context&, const ZEQRetryableRequest&) -> FakeOutcome { throw 7; };
  RetryPolicy throwing_policy = Always(3, 1s);
  throwing_policy.should_retry_operation = [](const ZEQOperationResponse&) -> bool { throw 7; };
  const FakeOutcome results[] = {
      Retry<FakeResponse>(Context::Background(clock_), *request_, throws_int, Always(3, 1s)),
      Retry<FakeResponse>(Context::Background(clock_), *request_, op.Op(), throwing_policy),
  };
  for (const auto& r : results) {
    EXPECT_EQ(r.response, nullptr);
    EXPECT_THAT(r.error.Text(),
                ::testing::StartsWith(
                    "panicked while retrying operation. Panic was: unknown exception\nStack: "));
  }
  EXPECT_EQ(*op.calls, 1u);
}

TEST(ContextTest, CancellationAndDeadlines) {
  base::FakeClock clock;
  Context root = Context::Background(clock);
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(root.Deadline().has_value());

  auto [parent, cancel_parent] = Context::WithDeadline(root, clock.Now() + 10s);
  auto [child, cancel_child] = Context::WithDeadline(parent, clock.Now() + 20s);
  EXPECT_EQ(*child.Deadline(), clock.Now() + 10s);  // the earlier one
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  cancel_child();
  cancel_child();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());
  clock.Advance(10s);
  EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(sibling.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));  // the first ending stays

  auto [a, cancel_a] = Context::WithCancel(root);
  auto [b, cancel_b] = Context::WithCancel(a);
  EXPECT_FALSE(b.cancel_token().stop_requested());
  cancel_a();
  EXPECT_TRUE(b.Err().Is(ErrCanceled()));
  EXPECT_TRUE(b.cancel_token().stop_requested());
  // A child of an ended parent is born ended.
  auto [late, cancel_late] = Context::WithCancel(a);
  EXPECT_TRUE(late.Err().Is(ErrCanceled()));
  EXPECT_TRUE(late.Wait().Is(ErrCanceled()));

  // Wait returns no error when its own stop comes first.
  auto [live, cancel_live] = Context::WithCancel(root);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(live.Wait(stop.get_token()));
}

}  // namespace
}  // namespace vezevodu::common
