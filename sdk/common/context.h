// Cancellation and deadlines for calls: a context ends when it is cancelled, when its parent
// ends, or when its deadline passes on its clock. Every HTTP exchange and retry loop of the
// client core takes one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace vezevodu::common {

// The error of a cancelled context: "context canceled". Recognised by identity (`Is`).
const base::Error& ErrCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const base::Error& ErrDeadlineExceeded();

// A handle to shared context state; copies are the same context. Cheap to copy and safe to
// use from several threads.
class Context {
 public:
  using CancelFunc = std::function<void()>;

  // A context that never ends: no deadline, no cancellation, on the system clock.
  Context();
  static Context Background() { return Context(); }
  // The same on another clock: deadlines of its children are measured on `clock`, which
  // must outlive every context made from it.
  static Context Background(base::Clock& clock);

  // A child that ends when `cancel` is called (any number of times, from any thread) or
  // when the parent ends, with the parent's error.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline`, or at the parent's deadline when that is earlier.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     base::TimePoint deadline);
  // WithDeadline at the parent clock's now + `timeout`.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, base::Duration timeout);

  // The deadline, if the context or an ancestor has one.
  std::optional<base::TimePoint> Deadline() const;
  // No error while the context is live; ErrCanceled() (or the parent's error) after a
  // cancellation; ErrDeadlineExceeded() once the clock has reached the deadline.
  base::Error Err() const;
  bool Done() const { return !Err().ok(); }
  base::Clock& clock() const;

  // A token whose stop is requested when the context is cancelled (directly or through its
  // parent). The passing of a deadline does not request it; use Wait or Err for that.
  std::stop_token cancel_token() const;

  // Blocks until the context ends or `stop` is requested, whichever comes first. Returns
  // the context's error, or no error when `stop` came first and the context is still live.
  // The deadline is waited for on the context's clock (a base::FakeClock in tests must be
  // advanced past it, or run in auto-advance mode, for the wait to end).
  base::Error Wait(std::stop_token stop = {}) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> Child(const Context& parent,
                                              std::optional<base::TimePoint> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace vezevodu::common
