/*
 * Keeps each context as shared state linked to its parent's. Cancellation is pushed downwards:
 * Cancel stores the error, then requests stop on the state's source, and the callback a child
 * registered there cancels the child with the same error. Deadlines are not pushed: Child folds
 * the parent's into its own once, and Err compares the result with the clock when asked.
 */
#include "sdk/common/context.h"

#include <condition_variable>
#include <mutex>

namespace vezevodu::common {

const base::Error& ErrCanceled() {
  static const base::Error err = base::Error::New("context canceled");
  return err;
}

const base::Error& ErrDeadlineExceeded() {
  static const base::Error err = base::Error::New("context deadline exceeded");
  return err;
}

struct Context::State {
  base::Clock* clock = &base::SystemClock();
  std::optional<base::TimePoint> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's cancel source alive
  std::stop_source cancel;
  mutable std::mutex mu;
  base::Error err;  // set once, before `cancel` is requested
  // Cancels this state when the parent is cancelled; destroyed (and so unregistered) with
  // this state, which is why it may refer to `this` and `parent` by raw pointer.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void Cancel(const base::Error& why) {
    {
      std::lock_guard lock(mu);
      // The first cancellation wins; a later one neither replaces the error nor requests stop
      // again.
      if (err) return;
      err = why;
    }
    // Outside the lock, because the stop runs the children's callbacks on this thread and they
    // call CancelError on this state, which takes mu again.
    cancel.request_stop();
  }
  base::Error CancelError() const {
    std::lock_guard lock(mu);
    return err;
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::Background(base::Clock& clock) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  return Context(std::move(s));
}

std::pair<Context, Context::CancelFunc> Context::Child(const Context& parent,
                                                       std::optional<base::TimePoint> deadline) {
  auto s = std::make_shared<State>();
  s->clock = parent.state_->clock;
  s->parent = parent.state_;
  s->deadline = parent.state_->deadline;
  // A child can shorten the deadline but not extend it: under a parent ending at 10 s, asking for
  // 30 s gives 10 s and asking for 5 s gives 5 s.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  State* self = s.get();
  State* up = parent.state_.get();
  // Runs at once when the parent is already cancelled.
  s->parent_link.emplace(up->cancel.get_token(),
                         std::function<void()>([self, up] { self->Cancel(up->CancelError()); }));
  // Weak, so a cancel function kept after the state is gone does nothing and does not prolong the
  // state's life.
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrCanceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  return Child(parent, std::nullopt);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              base::TimePoint deadline) {
  return Child(parent, deadline);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             base::Duration timeout) {
  return Child(parent, parent.state_->clock->Now() + timeout);
}

std::optional<base::TimePoint> Context::Deadline() const { return state_->deadline; }

base::Error Context::Err() const {
  // Checked before the clock, so a context cancelled in time still reports the cancellation after
  // its deadline has passed.
  if (base::Error err = state_->CancelError()) return err;
  if (state_->deadline && state_->clock->Now() >= *state_->deadline) {
    return ErrDeadlineExceeded();
  }
  return {};
}

base::Clock& Context::clock() const { return *state_->clock; }

std::stop_token Context::cancel_token() const { return state_->cancel.get_token(); }

base::Error Context::Wait(std::stop_token stop) const {
  if (base::Error err = Err()) return err;
  // Joins two stop tokens into the one that either wait below accepts; a stop requested before
  // registration fires at once, so it is not missed.
  std::stop_source wake;
  auto wake_up = [&wake] { wake.request_stop(); };
  std::stop_callback on_cancel(cancel_token(), wake_up);
  std::stop_callback on_stop(stop, wake_up);
  if (state_->deadline) {
    state_->clock->SleepUntil(*state_->deadline, wake.get_token());
  } else {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so spurious wake-ups are ignored and only wake ends the wait.
    cv.wait(lock, wake.get_token(), [] { return false; });
  }
  return Err();
}

}  // namespace vezevodu::common
