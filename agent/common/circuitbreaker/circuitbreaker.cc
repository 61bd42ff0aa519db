/*
 * Decides whether a call may go out, judging by the outcomes of earlier calls. No timer runs: the
 * public methods that take mu_ go through CurrentLocked, which makes the change that the clock has
 * made due, so that reading the state can itself move an open breaker to half-open. BeforeRequest
 * hands out a generation number that AfterRequest must be given back; an outcome from an earlier
 * generation is not counted. Functions with the Locked suffix need mu_ held, and the callbacks
 * from Settings run under it, so they must not call methods that lock it again.
 */
#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <execinfo.h>

#include <algorithm>

#include "agent/common/logger/logger.h"
#include "core/base/text.h"

namespace vezevodu::circuitbreaker {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDefaultMaxRequests = 1;
constexpr base::Duration kDefaultTimeout = 60s;
constexpr uint32_t kDefaultTripAfter = 5;
constexpr int kMaxJitterSeconds = 59;
constexpr std::string_view kZeroTime = "0001/01/01 00:00:00";

int JitterSeconds() {
  // One generator serves all breakers, so it needs a lock of its own; a breaker's mu_ guards only
  // that breaker.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int>(0, kMaxJitterSeconds)(rng);
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // backtrace_symbols returns a single allocated block, so one free covers all the strings;
  // freeing null is allowed.
  std::free(symbols);
  return out;
}

}  // namespace

std::string StateText(State s) {
  switch (s) {
    case State::kClosed:
      return "closed";
    case State::kHalfOpen:
      return "halfOpen";
    case State::kOpen:
      return "open";
  }
  return "unknown state: " + std::to_string(static_cast<int>(s));
}

bool DefaultReadyToTrip(const Counts& c) { return c.consecutive_failures > kDefaultTripAfter; }

std::string FormatExpiry(const std::optional<base::TimePoint>& t) {
  return t ? base::FormatLogTimeSeconds(*t) : std::string(kZeroTime);
}

base::Duration SaturatedDuration(uint64_t count, base::Duration unit) {
  // Compares before multiplying, so the product cannot overflow: with a unit of 1 h the limit is
  // 876000, and a larger count gives the maximum.
  const auto limit = static_cast<uint64_t>(kMaxSettingDuration / unit);
  return count >= limit ? kMaxSettingDuration : unit * static_cast<int64_t>(count);
}

namespace {

base::Duration AtMostMax(base::Duration d) { return std::min(d, kMaxSettingDuration); }

}  // namespace

CircuitBreaker::CircuitBreaker(Settings s)
    : name_(std::move(s.name)),
      max_requests_(s.max_requests == 0 ? kDefaultMaxRequests : s.max_requests),
      interval_(s.interval <= base::Duration::zero() ? base::Duration::zero()
                                                     : AtMostMax(s.interval)),
      ready_to_trip_(s.ready_to_trip ? std::move(s.ready_to_trip) : DefaultReadyToTrip),
      set_timeout_on_result_(std::move(s.set_timeout_on_result)),
      on_state_change_(std::move(s.on_state_change)),
      jitter_disabled_(s.jitter_disabled),
      clock_(s.clock ? s.clock : &base::SystemClock()),
      timeout_(s.timeout <= base::Duration::zero() ? kDefaultTimeout : AtMostMax(s.timeout)) {
  std::lock_guard lock(mu_);
  NewGenerationLocked(clock_->Now());
}

void CircuitBreaker::NewGenerationLocked(base::TimePoint now) {
  // A mere clearing of the counts takes a new number too, so calls admitted before it no longer
  // count when they end.
  ++generation_;
  counts_ = Counts{};
  generation_start_ = now;
  switch (state_) {
    case State::kClosed:
      if (interval_ == base::Duration::zero()) {
        expiry_.reset();
      } else {
        expiry_ = now + interval_;
      }
      break;
    case State::kOpen:
      expiry_ = now + timeout_;
      if (!jitter_disabled_) *expiry_ += std::chrono::seconds(JitterSeconds());
      break;
    case State::kHalfOpen:
      // Half-open has no time limit: only an outcome ends it, so each admitted trial has to be
      // reported.
      expiry_.reset();
      break;
  }
}

void CircuitBreaker::SetStateLocked(State s, base::TimePoint now) {
  if (state_ == s) return;
  const State previous = state_;
  state_ = s;
  NewGenerationLocked(now);
  // Called last, when the state, counts and expiry are already those of the new generation.
  if (on_state_change_) on_state_change_(name_, previous, s);
}

std::pair<State, uint64_t> CircuitBreaker::CurrentLocked(base::TimePoint now) {
  // A clock set back before the start of the current period would stretch it by the
  // jump: an open breaker would refuse every call until the clock caught up again, which
  // can take days. Start the period afresh from now instead.
  if (expiry_ && now < generation_start_) NewGenerationLocked(now);
  // Strictly before now: at the very instant of expiry the period still runs.
  if (state_ == State::kClosed && expiry_ && *expiry_ < now) {
    NewGenerationLocked(now);
  } else if (state_ == State::kOpen && expiry_ && *expiry_ < now) {
    SetStateLocked(State::kHalfOpen, now);
  }
  return {state_, generation_};
}

base::Error CircuitBreaker::OpenErrorLocked() const {
  return base::Errorf("circuitbreaker:[{}] is open, last err:{}, next attempt at:{}", name_,
                      last_err_.Text(), FormatExpiry(expiry_));
}

base::Result<uint64_t> CircuitBreaker::BeforeRequest() {
  std::lock_guard lock(mu_);
  // Bringing the state up to date first lets the call that finds the open period over go out as a
  // trial.
  auto [state, generation] = CurrentLocked(clock_->Now());
  if (state == State::kOpen) return OpenErrorLocked();
  // `requests` counts admissions, not finished calls, so trials still running take up places.
  if (state == State::kHalfOpen && counts_.requests >= max_requests_) {
    return base::Errorf("circuitbreaker:[{}] too many requests. next attempt at:{}", name_,
                        FormatExpiry(expiry_));
  }
  ++counts_.requests;
  return generation;
}

void CircuitBreaker::AfterRequest(uint64_t before, const base::Error& err) {
  std::lock_guard lock(mu_);
  if (set_timeout_on_result_) {
    const base::Duration t = set_timeout_on_result_(err);
    // Set ahead of RecordLocked, so that a trip caused by this very result already uses the new
    // time-out.
    timeout_ = t > base::Duration::zero() ? AtMostMax(t) : kDefaultTimeout;
  }
  last_err_ = err;
  RecordLocked(before, !err);
}

void CircuitBreaker::RecordLocked(uint64_t before, bool success) {
  const base::TimePoint now = clock_->Now();
  auto [state, generation] = CurrentLocked(now);
  if (generation != before) return;
  if (success) {
    ++counts_.total_successes;
    ++counts_.consecutive_successes;
    counts_.consecutive_failures = 0;
    // A failure leaves half-open at once, so this run of successes covers the whole trial phase;
    // with max_requests_ = 3 the third success closes the breaker.
    if (state == State::kHalfOpen && counts_.consecutive_successes >= max_requests_) {
      SetStateLocked(State::kClosed, now);
    }
    return;
  }
  if (state == State::kClosed) {
    ++counts_.total_failures;
    ++counts_.consecutive_failures;
    counts_.consecutive_successes = 0;
    if (ready_to_trip_(counts_)) SetStateLocked(State::kOpen, now);
  } else if (state == State::kHalfOpen) {
    SetStateLocked(State::kOpen, now);
  }
}

void CircuitBreaker::OnFault(uint64_t generation, const std::string& what) {
  {
    // A fault counts as a failure; it has no error value, so lastErr is left as it was.
    std::lock_guard lock(mu_);
    // The lock ends with this block, so walking the stack and logging do not hold up other
    // callers.
    RecordLocked(generation, false);
  }
  logger::Printf("fatal error {} in {} Execute will panic", what, name_);
  logger::Printf("{}", StackTrace());
}

State CircuitBreaker::CurrentState() {
  std::lock_guard lock(mu_);
  return CurrentLocked(clock_->Now()).first;
}

Counts CircuitBreaker::CurrentCounts() {
  std::lock_guard lock(mu_);
  // Called for its effect: the counts of a period that has run out are cleared before they are
  // copied.
  CurrentLocked(clock_->Now());
  return counts_;
}

uint64_t CircuitBreaker::Generation() {
  std::lock_guard lock(mu_);
  return CurrentLocked(clock_->Now()).second;
}

std::optional<base::TimePoint> CircuitBreaker::Expiry() {
  std::lock_guard lock(mu_);
  CurrentLocked(clock_->Now());
  return expiry_;
}

}  // namespace vezevodu::circuitbreaker
