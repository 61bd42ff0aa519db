// The one injectable clock: wall time and interruptible sleeping for everything that
// waits or compares against the time (scheduler, breakers, expiry, token renewal).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vezevodu::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Sleeps for `d`, or until `stop` is requested. Returns false when it was stopped.
  // A zero or negative `d` returns at once.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;
  bool SleepUntil(TimePoint t, std::stop_token stop = {}) { return SleepFor(t - Now(), stop); }
};

// The real clock.
Clock& SystemClock();

// A clock that tests move by hand. Sleepers block until the time has been advanced past
// their deadline (or, with auto-advance on, move the time forward themselves and return
// at once), so waits of minutes run in microseconds.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));

  TimePoint Now() const override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // With auto-advance, SleepFor moves the time to its deadline and returns at once.
  void SetAutoAdvance(bool on);
  // Blocks (in real time, at most `real_timeout`) until at least `n` threads sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  int sleepers() const;
  // The total time slept through SleepFor since creation (auto-advance or not).
  Duration total_slept() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  bool auto_advance_ = false;
  int sleepers_ = 0;
  Duration total_slept_{0};
};

}  // namespace vezevodu::base
