/*
 * Turns the configured limits into breaker settings and keeps one shared breaker per name. The
 * first request for a name builds its breaker from the stored configuration; later requests get
 * the same object, so callers using one name share its failure count and state.
 */
#include "plugins/bastions/internal/clientwrapper/breaker/breaker.h"

#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::breaker {

namespace {
constexpr std::string_view kReadyToTripMessage = "Circuit breaker is ready to trip";
constexpr std::string_view kBreakerKey = "circuit breaker";
}  // namespace

circuitbreaker::Settings SettingsFromConfig(std::string_view name,
                                            const configuration::CircuitbreakerConfig& config,
                                            base::Clock* clock) {
  circuitbreaker::Settings s;
  s.name = std::string(name);
  s.max_requests = config.MaxRequestsInHalfOpen;
  // Saturating: 4294967295 minutes in nanoseconds would overflow a signed 64-bit count.
  s.interval = circuitbreaker::SaturatedDuration(config.CountResetInterval, std::chrono::hours(1));
  s.timeout =
      circuitbreaker::SaturatedDuration(config.TimeoutUntilHalfOpen, std::chrono::minutes(1));
  // The count and the name are copied into the rule, which outlives the config reference.
  const uint32_t trip_after = config.StateConsecutiveFailuresBeforeTrip;
  s.ready_to_trip = [trip_after, breaker_name = s.name](const circuitbreaker::Counts& c) {
    // Strictly greater: with a limit of 3 the fourth consecutive failure trips, and with 0 the
    // first does.
    const bool trip = c.consecutive_failures > trip_after;
    if (trip) pluginlogger::Get().Warn(kReadyToTripMessage, kBreakerKey, breaker_name);
    return trip;
  };
  s.clock = clock;
  return s;
}

CircuitBreakers::CircuitBreakers(configuration::CircuitbreakerConfig config, base::Clock* clock)
    : config_(config), clock_(clock) {}

std::shared_ptr<circuitbreaker::CircuitBreaker>
CircuitBreakers::GetDefaultBastionPluginCircuitBreaker(std::string_view name) {
  // Held across search and insert, so two simultaneous first requests cannot create two breakers
  // for one name.
  std::lock_guard lock(mu_);
  auto it = breakers_.find(name);
  if (it != breakers_.end()) return it->second;
  auto cb =
      std::make_shared<circuitbreaker::CircuitBreaker>(SettingsFromConfig(name, config_, clock_));
  breakers_.emplace(std::string(name), cb);
  return cb;
}

}  // namespace vezevodu::breaker
