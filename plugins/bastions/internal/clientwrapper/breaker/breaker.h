// The registry of the plugin's circuit breakers: one breaker per service operation name,
// made on first use with the settings of the "circuitbreakers" configuration section.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "core/base/clock.h"
#include "plugins/bastions/internal/configuration/config.h"

namespace vezevodu::breaker {

// The breaker names of the two service calls.
inline constexpr std::string_view kGetSessionDetailsBreaker = "bastionsPluginGetSessionDetails";
inline constexpr std::string_view kUpdateSessionCollectionBreaker =
    "bastionsPluginUpdateSessionCollection";

// Builds the settings of a breaker from the configuration section: maxRequests as is,
// interval in hours, timeout in minutes, and a trip rule that opens when the consecutive
// failures exceed the configured count (logging "Circuit breaker is ready to trip").
circuitbreaker::Settings SettingsFromConfig(std::string_view name,
                                            const configuration::CircuitbreakerConfig& config,
                                            base::Clock* clock = nullptr);

// Breakers by name. Breakers are never removed; a new registry starts every breaker
// afresh. Safe for concurrent use.
class CircuitBreakers {
 public:
  // `config` is read when a breaker is first made; `clock` (tests) defaults to the system
  // clock.
  explicit CircuitBreakers(configuration::CircuitbreakerConfig config,
                           base::Clock* clock = nullptr);

  // The breaker for `name`, made on first request.
  std::shared_ptr<circuitbreaker::CircuitBreaker> GetDefaultBastionPluginCircuitBreaker(
      std::string_view name);

 private:
  const configuration::CircuitbreakerConfig config_;
  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<circuitbreaker::CircuitBreaker>, std::less<>> breakers_;
};

}  // namespace vezevodu::breaker
