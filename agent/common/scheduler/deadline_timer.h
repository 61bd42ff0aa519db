// One deadline at a time: runs a job once the clock reaches the deadline that was armed
// last, on a thread of the timer's own.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/base/clock.h"

namespace vezevodu::scheduler {

class DeadlineTimer {
 public:
  // The job gets a token that Cancel requests, so that a job which had to wait for
  // something (another run) can tell that the timer was cancelled meanwhile.
  using DueJob = std::function<void(std::stop_token cancelled)>;

  DeadlineTimer(base::Clock* clock, DueJob job);
  // Cancels (see Cancel).
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Sets the deadline, replacing the one armed before; none disarms. A deadline already
  // passed runs the job at once. Never waits for a run of the job, so the job itself, or
  // anything the job waits for, may arm. No effect once cancelled.
  void Arm(std::optional<base::TimePoint> at);
  // Disarms for good and returns once a run of the job in progress has ended. Not from
  // inside the job.
  void Cancel();
  // The deadline armed and not yet reached (tests).
  std::optional<base::TimePoint> armed() const;

 private:
  void Loop(std::stop_token cancelled);

  base::Clock* clock_;
  DueJob job_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<base::TimePoint> at_;
  uint64_t generation_ = 0;           // grows with every Arm
  std::stop_source* wake_ = nullptr;  // the loop's current sleep, while it sleeps
  std::jthread thread_;               // last: started once everything above exists
};

}  // namespace vezevodu::scheduler
