// A value together with an error: the return type of fallible operations.
#pragma once

#include <utility>

#include "agent/common/base/error.h"

namespace vezevodu::base {

// Holds a value and an error. Most operations give either a value (success) or an
// error; a few give both (a partial result with the failure that cut it short), which
// the two-argument constructor allows. The value is default-constructed on failure.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }
  const T& operator*() const& { return value_; }
  T& operator*() & { return value_; }
  const T* operator->() const { return &value_; }
  T* operator->() { return &value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace vezevodu::base
