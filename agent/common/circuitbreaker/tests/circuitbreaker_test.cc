/*
 * Drives real breakers with a fake clock, so that periods end when a test advances the time and no
 * test has to sleep. Call sends one request with a chosen outcome through Execute and counts in
 * ran_ whether its body ran, which tells a refusal from a failure. Where a call has to be still
 * unfinished while something else happens, the tests use BeforeRequest and AfterRequest directly.
 */
#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/common/logger/logger.h"
#include "core/base/text.h"

namespace vezevodu::circuitbreaker {
namespace {

using namespace std::chrono_literals;

class BreakerTest : public ::testing::Test {
 protected:
  // An empty `err` makes the request succeed with the value 7; any other comes back as the
  // request's own error, which the tests compare with boom_.
  base::Result<int> Call(CircuitBreaker& cb, base::Error err) {
    ++sent_;
    return cb.Execute<int>([&]() -> base::Result<int> {
      ++ran_;
      if (err) return err;
      return 7;
    });
  }
  Settings Basic() {
    Settings s;
    s.name = "bastionsPluginGetSessionDetails";
    s.clock = &clock_;
    return s;
  }

  base::FakeClock clock_;
  int sent_ = 0;
  int ran_ = 0;
  const base::Error boom_ = base::Error::New("service down");
};

TEST_F(BreakerTest, DefaultsOpenOnTheSixthFailure) {
  CircuitBreaker cb(Basic());
  // The rule is more than 5, so the fifth failure (5 > 5 is false) leaves the breaker closed and
  // the sixth trips it.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Call(cb, boom_).error(), boom_);
    EXPECT_EQ(cb.CurrentState(), State::kClosed) << i;
  }
  EXPECT_EQ(Call(cb, boom_).error(), boom_);
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
  // Open for 60 s plus at most 59 s of jitter.
  const auto expiry = cb.Expiry();
  ASSERT_TRUE(expiry.has_value());
  EXPECT_GE(*expiry - clock_.Now(), 60s);
  EXPECT_LE(*expiry - clock_.Now(), 119s);
}

TEST_F(BreakerTest, OpenRefusesWithoutRunningAndNamesTheTrippingError) {
  Settings s = Basic();
  s.jitter_disabled = true;
  s.ready_to_trip = [](const Counts& c) { return c.consecutive_failures > 0; };
  CircuitBreaker cb(std::move(s));
  EXPECT_EQ(Call(cb, boom_).error(), boom_);
  const auto expiry = cb.Expiry();
  ASSERT_TRUE(expiry.has_value());
  EXPECT_EQ(*expiry - clock_.Now(), 60s);  // no jitter
  ran_ = 0;
  auto refused = Call(cb, {});
  EXPECT_EQ(ran_, 0);
  EXPECT_EQ(refused.error().Text(),
            "circuitbreaker:[bastionsPluginGetSessionDetails] is open, last err:service down, "
            "next attempt at:" +
                base::FormatLogTimeSeconds(*expiry));
  EXPECT_EQ(cb.CurrentCounts(), Counts{});  // a refusal changes no count
}

TEST_F(BreakerTest, HalfOpenAdmitsMaxRequestsThenClosesOrReopens) {
  Settings s = Basic();
  s.jitter_disabled = true;
  s.ready_to_trip = [](const Counts& c) { return c.consecutive_failures > 0; };
  CircuitBreaker cb(std::move(s));
  (void)Call(cb, boom_);
  clock_.Advance(60s);
  EXPECT_EQ(cb.CurrentState(), State::kOpen);  // expiry must be strictly before now
  clock_.Advance(1ns);
  EXPECT_EQ(cb.CurrentState(), State::kHalfOpen);

  // A trial is admitted; a second call during it is refused with the zero time.
  auto gen = cb.BeforeRequest();
  // Admitted but not yet reported, so it holds the single place that the default max_requests
  // gives.
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(Call(cb, {}).error().Text(),
            "circuitbreaker:[bastionsPluginGetSessionDetails] too many requests. next attempt "
            "at:0001/01/01 00:00:00");
  cb.AfterRequest(*gen, {});
  EXPECT_EQ(cb.CurrentState(), State::kClosed);

  // Trip again, and fail the trial: open again.
  (void)Call(cb, boom_);
  // Past the 60 s time-out, so the next call goes out as a trial; its failure reopens the breaker
  // without asking the trip rule.
  clock_.Advance(61s);
  EXPECT_EQ(Call(cb, boom_).error(), boom_);
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
}

TEST_F(BreakerTest, AlternatingOutcomesNeverTrip) {
  CircuitBreaker cb(Basic());
  // Each success resets the run of failures to 0, so it does not get above 1. The total still
  // reaches 50, because without an interval the counts are not cleared while the breaker stays
  // closed.
  for (int i = 0; i < 50; ++i) {
    (void)Call(cb, boom_);
    (void)Call(cb, {});
  }
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
  EXPECT_EQ(cb.CurrentCounts().total_failures, 50u);
}

TEST_F(BreakerTest, StaleGenerationOutcomeIgnored) {
  Settings s = Basic();
  s.ready_to_trip = [](const Counts& c) { return c.consecutive_failures > 0; };
  s.jitter_disabled = true;
  CircuitBreaker cb(std::move(s));
  // Admitted in generation 1 and left unfinished; the failing call below trips the breaker and
  // starts generation 2.
  auto old = cb.BeforeRequest();
  ASSERT_TRUE(old.ok());
  (void)Call(cb, boom_);  // trips: new generation
  const Counts before = cb.CurrentCounts();
  const uint64_t gen = cb.Generation();
  // A success carrying the old number must neither add to the counts nor close the breaker.
  cb.AfterRequest(*old, {});
  EXPECT_EQ(cb.CurrentCounts(), before);
  EXPECT_EQ(cb.Generation(), gen);
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
}

TEST_F(BreakerTest, IntervalClearsCountsInClosedState) {
  Settings s = Basic();
  s.interval = 1h;
  CircuitBreaker cb(std::move(s));
  // Five failures are one short of a trip, so a sixth in the same period would open the breaker.
  for (int i = 0; i < 5; ++i) (void)Call(cb, boom_);
  // Beyond the interval: the next admission clears the counts first, which makes the failure after
  // it number 1.
  clock_.Advance(1h + 1s);
  (void)Call(cb, boom_);
  EXPECT_EQ(cb.CurrentState(), State::kClosed);
  EXPECT_EQ(cb.CurrentCounts().consecutive_failures, 1u);
}

TEST_F(BreakerTest, StateChangeHookAndTimeoutOnResult) {
  std::vector<std::string> changes;
  Settings s = Basic();
  s.jitter_disabled = true;
  s.ready_to_trip = [](const Counts& c) { return c.consecutive_failures > 0; };
  s.on_state_change = [&](const std::string& name, State from, State to) {
    changes.push_back(name + ":" + StateText(from) + "->" + StateText(to));
  };
  // The 5 minutes returned for the failure apply to the trip it causes, in place of the 60 s
  // default.
  s.set_timeout_on_result = [](const base::Error& e) { return e ? 5min : base::Duration(-1); };
  CircuitBreaker cb(std::move(s));
  (void)Call(cb, boom_);
  EXPECT_EQ(*cb.Expiry() - clock_.Now(), 5min);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], "bastionsPluginGetSessionDetails:closed->open");
  EXPECT_EQ(StateText(static_cast<State>(7)), "unknown state: 7");
}

TEST_F(BreakerTest, FaultCountsAsFailureAndPropagates) {
  auto out = std::make_shared<logger::MemoryWriter>();
  auto previous = logger::GetPlainWriter();
  logger::SetPlainWriter(out);
  Settings s = Basic();
  s.ready_to_trip = [](const Counts& c) { return c.consecutive_failures > 0; };
  CircuitBreaker cb(std::move(s));
  EXPECT_THROW(
      (void)cb.Execute<int>([]() -> base::Result<int> { throw std::runtime_error("kaboom"); }),
      std::runtime_error);
  // Put back before the assertions that can end the test early, so that later tests do not log
  // into this writer.
  logger::SetPlainWriter(previous);
  EXPECT_EQ(cb.CurrentState(), State::kOpen);
  const auto lines = out->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with(
      "fatal error kaboom in bastionsPluginGetSessionDetails Execute will panic"))
      << lines[0];
}

// A clock set back while a period runs does not stretch the period by the jump: an open
// breaker admits a trial one time-out after the jump, and a closed breaker's counts are
// cleared one interval after it, as if the period had started at the jump.
TEST_F(BreakerTest, ClockSetBackDoesNotStretchAPeriod) {
  Settings s = Basic();
  s.jitter_disabled = true;
  s.timeout = 60s;
  s.interval = 1h;
  // Opens on the second failure, so a single one leaves the other breaker closed with a count to
  // clear.
  s.ready_to_trip = [](const Counts& c) { return c.consecutive_failures > 1; };
  CircuitBreaker open(s);
  EXPECT_EQ(Call(open, boom_).error(), boom_);
  EXPECT_EQ(Call(open, boom_).error(), boom_);
  ASSERT_EQ(open.CurrentState(), State::kOpen);
  CircuitBreaker closed(std::move(s));
  EXPECT_EQ(Call(closed, boom_).error(), boom_);
  ASSERT_EQ(closed.CurrentCounts().consecutive_failures, 1u);

  clock_.Advance(-24h);
  // These reads do more than check: they make the breakers notice the jump. Without the first, the
  // open period would start again only at the later read, and the breaker would still be open
  // there.
  EXPECT_EQ(open.CurrentState(), State::kOpen);  // the period starts again at the jump
  EXPECT_EQ(closed.CurrentState(), State::kClosed);
  clock_.Advance(61s);
  EXPECT_EQ(open.CurrentState(), State::kHalfOpen);
  EXPECT_TRUE(Call(open, {}).ok());
  EXPECT_EQ(open.CurrentState(), State::kClosed);
  clock_.Advance(1h);
  EXPECT_EQ(closed.CurrentCounts().consecutive_failures, 0u);
}

}  // namespace
}  // namespace vezevodu::circuitbreaker
