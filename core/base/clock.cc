/*
 * Implements the real clock and the hand-moved one. The fake clock guards its state with one
 * mutex, and one condition variable carries signals both ways: a time change wakes sleepers, and a
 * change in the sleeper count wakes WaitForSleepers.
 */
#include "core/base/clock.h"

namespace vezevodu::base {

namespace {

class RealClock : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  // The mutex and condition variable are local, so nothing notifies them: just the timeout or a
  // stop request ends the wait.
  bool SleepFor(Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (d <= Duration::zero()) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Waits on a steady clock so that wall-clock jumps neither shorten nor stretch a sleep.
    cv.wait_for(lock, stop, d, [] { return false; });
    // The wait returns false in both cases, so the token tells them apart.
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  // Counted in full up front, even if a stop cuts the sleep short.
  total_slept_ += d;
  const TimePoint deadline = now_ + d;
  if (auto_advance_) {
    now_ = deadline;
    cv_.notify_all();
    return true;
  }
  ++sleepers_;
  cv_.notify_all();
  // Releases the mutex while blocked, so Advance can run. If the deadline is reached and a stop is
  // also requested, the result is still true.
  bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

// A thread already blocked still waits for its deadline; the mode is read at the start of a sleep.
void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
  cv_.notify_all();
}

bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  std::stop_token none;
  // Poll in small real-time steps: the condition variable is shared with the sleepers.
  const auto until = std::chrono::steady_clock::now() + real_timeout;
  while (sleepers_ < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    cv_.wait_for(lock, none, std::chrono::milliseconds(5), [&] { return sleepers_ >= n; });
  }
  return true;
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

Duration FakeClock::total_slept() const {
  std::lock_guard lock(mu_);
  return total_slept_;
}

}  // namespace vezevodu::base
