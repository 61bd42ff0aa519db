/*
 * Sleeps on one thread until the latest armed deadline, then runs the job there. Arm and Cancel
 * change the shared state under mu_ and cut the sleep short through wake_, after which the loop
 * looks at that state afresh. The lock is released during the sleep and the job, so Arm waits for
 * neither.
 */
#include "agent/common/scheduler/deadline_timer.h"

namespace vezevodu::scheduler {

DeadlineTimer::DeadlineTimer(base::Clock* clock, DueJob job)
    : clock_(clock), job_(std::move(job)), thread_([this](std::stop_token t) { Loop(t); }) {}

DeadlineTimer::~DeadlineTimer() { Cancel(); }

void DeadlineTimer::Arm(std::optional<base::TimePoint> at) {
  std::lock_guard lock(mu_);
  if (thread_.get_stop_token().stop_requested()) return;
  at_ = at;
  ++generation_;
  if (wake_ != nullptr) wake_->request_stop();
  cv_.notify_all();
}

void DeadlineTimer::Cancel() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    at_.reset();
    thread_.request_stop();
    if (wake_ != nullptr) wake_->request_stop();
  }
  cv_.notify_all();
  thread_.join();
}

std::optional<base::TimePoint> DeadlineTimer::armed() const {
  std::lock_guard lock(mu_);
  return at_;
}

void DeadlineTimer::Loop(std::stop_token cancelled) {
  std::unique_lock lock(mu_);
  while (!cancelled.stop_requested()) {
    if (!at_) {
      cv_.wait(lock, cancelled, [this] { return at_.has_value(); });
      continue;
    }
    const base::TimePoint at = *at_;
    const uint64_t generation = generation_;
    // A new deadline, or Cancel, ends the sleep early.
    std::stop_source wake;
    wake_ = &wake;
    lock.unlock();
    const bool reached = clock_->SleepUntil(at, wake.get_token());
    lock.lock();
    wake_ = nullptr;
    // Arm may slip in between the end of the sleep and the relocking; the changed generation then
    // drops the old deadline.
    if (!reached || generation != generation_ || cancelled.stop_requested()) continue;
    // Cleared before the job runs, so that a deadline the job itself arms survives.
    at_.reset();
    lock.unlock();
    job_(cancelled);
    lock.lock();
  }
}

}  // namespace vezevodu::scheduler
