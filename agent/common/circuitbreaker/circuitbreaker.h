// A three-state circuit breaker (closed, half-open, open) with per-generation counts, so
// that a service that keeps failing is left alone for a while.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::circuitbreaker {

enum class State : int { kClosed = 0, kHalfOpen = 1, kOpen = 2 };

// "closed", "halfOpen", "open", or "unknown state: N".
std::string StateText(State s);

struct Counts {
  uint32_t requests = 0;
  uint32_t total_successes = 0;
  uint32_t total_failures = 0;
  uint32_t consecutive_successes = 0;
  uint32_t consecutive_failures = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// The longest interval or timeout a breaker keeps: longer ones are cut down to it, so that
// an expiry (now + duration + jitter) stays far inside the clock's range.
inline constexpr base::Duration kMaxSettingDuration = std::chrono::hours(24 * 365 * 100);

// `count` units of `unit` (a positive duration), or kMaxSettingDuration when that is
// shorter: the conversion of a configured number never overflows.
base::Duration SaturatedDuration(uint64_t count, base::Duration unit);

struct Settings {
  std::string name;
  uint32_t max_requests = 0;   // 0 becomes 1
  base::Duration interval{0};  // non-positive: counts never cleared by time; at most
                               // kMaxSettingDuration
  base::Duration timeout{0};   // non-positive becomes 60 s; at most kMaxSettingDuration
  std::function<bool(const Counts&)> ready_to_trip;  // absent: more than 5 consecutive failures
  std::function<base::Duration(const base::Error&)> set_timeout_on_result;
  std::function<void(const std::string& name, State from, State to)> on_state_change;
  bool jitter_disabled = false;
  base::Clock* clock = nullptr;  // the system clock when absent
};

// The default trip rule: more than 5 consecutive failures.
bool DefaultReadyToTrip(const Counts& c);

class CircuitBreaker {
 public:
  explicit CircuitBreaker(Settings s);

  // Runs `request` unless the breaker refuses it; returns the request's own result and
  // error unchanged, or the refusal error without a result. An exception thrown by the
  // request counts as a failure, is logged, and propagates.
  template <class T>
  base::Result<T> Execute(const std::function<base::Result<T>()>& request) {
    auto admitted = BeforeRequest();
    if (!admitted.ok()) return admitted.error();
    const uint64_t generation = *admitted;
    std::optional<base::Result<T>> result;
    try {
      result.emplace(request());
    } catch (const std::exception& e) {
      OnFault(generation, e.what());
      throw;
    } catch (...) {
      OnFault(generation, "unknown exception");
      throw;
    }
    AfterRequest(generation, result->error());
    return std::move(*result);
  }

  State CurrentState();
  const std::string& Name() const { return name_; }
  Counts CurrentCounts();
  uint64_t Generation();
  // The end of the current closed or open period, if any.
  std::optional<base::TimePoint> Expiry();

  // Admission and outcome, for callers that cannot wrap the call in Execute.
  base::Result<uint64_t> BeforeRequest();
  void AfterRequest(uint64_t generation, const base::Error& err);

 private:
  std::pair<State, uint64_t> CurrentLocked(base::TimePoint now);
  void SetStateLocked(State s, base::TimePoint now);
  void NewGenerationLocked(base::TimePoint now);
  void RecordLocked(uint64_t generation, bool success);
  void OnFault(uint64_t generation, const std::string& what);
  base::Error OpenErrorLocked() const;

  const std::string name_;
  const uint32_t max_requests_;
  const base::Duration interval_;
  std::function<bool(const Counts&)> ready_to_trip_;
  std::function<base::Duration(const base::Error&)> set_timeout_on_result_;
  std::function<void(const std::string&, State, State)> on_state_change_;
  const bool jitter_disabled_;
  base::Clock* clock_;

  mutable std::mutex mu_;
  base::Duration timeout_;
  State state_ = State::kClosed;
  uint64_t generation_ = 0;
  Counts counts_;
  std::optional<base::TimePoint> expiry_;
  // When the current generation began.
  base::TimePoint generation_start_;
  base::Error last_err_;
};

// "circuitbreaker:[%v] is open, last err:%v, next attempt at:%v" and its twin for too many
// half-open requests; the time is local YYYY/MM/DD hh:mm:ss, or 0001/01/01 00:00:00 when
// there is none.
std::string FormatExpiry(const std::optional<base::TimePoint>& t);

}  // namespace vezevodu::circuitbreaker
