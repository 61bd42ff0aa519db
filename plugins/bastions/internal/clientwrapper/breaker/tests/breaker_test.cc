/*
 * Drives breakers from the registry with failing calls and checks when they open, for how long and
 * what is logged. A fake clock stands in where open times matter, so no test waits. The conversion
 * from configuration to settings is also checked directly, including values too large for a
 * duration.
 */
#include "plugins/bastions/internal/clientwrapper/breaker/breaker.h"

#include <gtest/gtest.h>

#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::breaker {
namespace {

using namespace std::chrono_literals;

// Runs one call that fails, adding a consecutive failure while the breaker is closed. Callers
// discard the result because they look at the breaker's state instead.
base::Result<int> Fail(circuitbreaker::CircuitBreaker& cb) {
  return cb.Execute<int>([]() -> base::Result<int> { return base::Error::New("down"); });
}

TEST(CircuitBreakersTest, ConfiguredTripValueOpensOnTheNextFailureAndLogsOnce) {
  pluginlogger::ScopedCapture cap;
  base::FakeClock clock;
  configuration::CircuitbreakerConfig config;
  config.StateConsecutiveFailuresBeforeTrip = 3;
  config.TimeoutUntilHalfOpen = 2;
  CircuitBreakers registry(config, &clock);
  auto cb = registry.GetDefaultBastionPluginCircuitBreaker(kGetSessionDetailsBreaker);
  // Three failures equal the limit but do not exceed it, since 3 > 3 is false. The breaker stays
  // closed and nothing is logged until the fourth.
  for (int i = 0; i < 3; ++i) (void)Fail(*cb);
  EXPECT_EQ(cb->CurrentState(), circuitbreaker::State::kClosed);
  EXPECT_FALSE(cap.Has("Circuit breaker is ready to trip"));
  (void)Fail(*cb);
  EXPECT_EQ(cb->CurrentState(), circuitbreaker::State::kOpen);
  const auto trips = cap.With("Circuit breaker is ready to trip");
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(*trips[0].Find("circuit breaker"), kGetSessionDetailsBreaker);
  EXPECT_EQ(trips[0].level, logger::Level::kWarn);
  // Open for two minutes plus at most 59 s of jitter.
  EXPECT_GE(*cb->Expiry() - clock.Now(), 2min);
  EXPECT_LE(*cb->Expiry() - clock.Now(), 2min + 59s);
}

TEST(CircuitBreakersTest, ZeroTripValueOpensOnTheFirstFailure) {
  pluginlogger::ScopedCapture cap;
  // An empty configuration leaves the limit at 0, and one failure already exceeds that.
  CircuitBreakers registry({});
  auto cb = registry.GetDefaultBastionPluginCircuitBreaker(kUpdateSessionCollectionBreaker);
  (void)Fail(*cb);
  EXPECT_EQ(cb->CurrentState(), circuitbreaker::State::kOpen);
}

TEST(CircuitBreakersTest, OneBreakerPerNamePerRegistry) {
  CircuitBreakers a({}), b({});
  auto first = a.GetDefaultBastionPluginCircuitBreaker(kGetSessionDetailsBreaker);
  // Comparing the pointers shows that both requests return the same object and not two equal ones.
  EXPECT_EQ(first, a.GetDefaultBastionPluginCircuitBreaker(kGetSessionDetailsBreaker));
  EXPECT_NE(first, a.GetDefaultBastionPluginCircuitBreaker(kUpdateSessionCollectionBreaker));
  pluginlogger::ScopedCapture cap;
  (void)Fail(*first);
  EXPECT_EQ(first->CurrentState(), circuitbreaker::State::kOpen);
  // A new registry (a new Start) starts closed again.
  EXPECT_EQ(b.GetDefaultBastionPluginCircuitBreaker(kGetSessionDetailsBreaker)->CurrentState(),
            circuitbreaker::State::kClosed);
}

TEST(CircuitBreakersTest, SettingsConversion) {
  // The order is half-open requests, interval in hours, timeout in minutes, then the failure
  // limit.
  configuration::CircuitbreakerConfig config{4, 2, 3, 1};
  auto s = SettingsFromConfig("x", config);
  EXPECT_EQ(s.max_requests, 4u);
  EXPECT_EQ(s.interval, 2h);
  EXPECT_EQ(s.timeout, 3min);

  // The largest settings are cut down to the longest duration a breaker keeps instead of
  // overflowing (and then falling back to 60 s).
  struct Case {
    uint32_t hours, minutes;
    base::Duration want_interval, want_timeout;
  };
  // The limit is 876000 hours, which is 52560000 minutes or 100 years of 365 days. One hour or one
  // minute less passes through unchanged, so cutting starts exactly at the limit. Zero stays zero
  // at this stage.
  const Case kCases[] = {
      {4294967295u, 4294967295u, circuitbreaker::kMaxSettingDuration,
       circuitbreaker::kMaxSettingDuration},
      {876000u, 52560000u, circuitbreaker::kMaxSettingDuration,
       circuitbreaker::kMaxSettingDuration},
      {875999u, 52559999u, 875999h, 52559999min},
      {0u, 0u, 0h, 0min},
  };
  for (const Case& c : kCases) {
    auto big = SettingsFromConfig("x", {1, c.hours, c.minutes, 0});
    EXPECT_EQ(big.interval, c.want_interval) << c.hours;
    EXPECT_EQ(big.timeout, c.want_timeout) << c.minutes;
  }
  // Such a breaker opens for the longest duration, and its expiry is in the future.
  base::FakeClock clock;
  CircuitBreakers registry({1, 4294967295u, 4294967295u, 0}, &clock);
  pluginlogger::ScopedCapture cap;
  auto cb = registry.GetDefaultBastionPluginCircuitBreaker(kGetSessionDetailsBreaker);
  (void)Fail(*cb);
  ASSERT_EQ(cb->CurrentState(), circuitbreaker::State::kOpen);
  // Only a lower bound is checked, because jitter may lengthen the open time.
  EXPECT_GE(*cb->Expiry() - clock.Now(), circuitbreaker::kMaxSettingDuration);
  // One year is far short of the 100-year timeout, so the breaker must still be open.
  clock.Advance(24h * 365);
  EXPECT_EQ(cb->CurrentState(), circuitbreaker::State::kOpen);
  EXPECT_FALSE(s.jitter_disabled);
  circuitbreaker::Counts c;
  // The limit in s is 1, and a single failure does not exceed it.
  c.consecutive_failures = 1;
  EXPECT_FALSE(s.ready_to_trip(c));
}

}  // namespace
}  // namespace vezevodu::breaker
