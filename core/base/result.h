// A value or an error: the return type of fallible operations.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/base/error.h"

namespace vezevodu::base {

// Holds either a value (success) or an error (failure), never both. An operation that gives
// a partial result beside the failure that cut it short returns a struct of its own, named
// for what it holds. Reading the value of a failed result, or making a result from no
// error, is a programming error: the process aborts on it with a message, in every build,
// since going on would read storage that holds no value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    Check(static_cast<bool>(err_), kMadeFromNoError);
  }

  bool ok() const { return !err_; }
  // The error of a failed result; no error on success.
  const Error& error() const { return err_; }

  const T& value() const& { return Value(); }
  T& value() & { return Value(); }
  T&& value() && { return std::move(Value()); }
  const T& operator*() const& { return Value(); }
  T& operator*() & { return Value(); }
  const T* operator->() const { return &Value(); }
  T* operator->() { return &Value(); }

 private:
  static constexpr const char* kMadeFromNoError = "base::Result made from no error";
  static constexpr const char* kReadOfFailed = "base::Result: value read of a failed result";

  // Aborts with `text` when `holds` is false.
  static void Check(bool holds, const char* text) {
    if (!holds) [[unlikely]] {
      std::fprintf(stderr, "%s\n", text);
      std::abort();
    }
  }

  const T& Value() const {
    Check(value_.has_value(), kReadOfFailed);
    return *value_;
  }
  T& Value() {
    Check(value_.has_value(), kReadOfFailed);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace vezevodu::base
