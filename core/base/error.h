// Error values shared by the whole code base: an error is an immutable object with a text,
// the absence of an error is success, identity is comparable and errors can wrap others.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vezevodu::base {

class Error;

// The shared, immutable body of an error. Typed errors derive from it and add accessors;
// `Error::As<T>()` finds them again, also through wrapping.
class ErrorDetail {
 public:
  explicit ErrorDetail(std::string text);
  ErrorDetail(std::string text, const Error& wrapped);
  virtual ~ErrorDetail();

  const std::string& text() const { return text_; }
  // The wrapped error, or no error.
  Error wrapped() const;

 private:
  std::string text_;
  std::shared_ptr<const ErrorDetail> wrapped_;
};

// A handle to an error, or no error. Copies share one body, so two handles are the same
// error exactly when they point at the same body (`Is`, `==`).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // A new error with the given text and a fresh identity.
  static Error New(std::string text);
  // A new error with the given text that wraps `inner` (the "%w" of messages): `Is` and
  // `As` see through it to `inner`. The text is taken as given; callers put the inner
  // text into it where the message asks for it.
  static Error Wrap(std::string text, const Error& inner);

  // True when this is an error (not success).
  explicit operator bool() const { return detail_ != nullptr; }
  bool ok() const { return detail_ == nullptr; }

  // The error's text; "<nil>" for no error, as messages print an absent error.
  const std::string& Text() const;

  // The error this one wraps, or no error.
  Error Unwrap() const;

  // True when this error or one it wraps is `target` itself (identity, not text).
  bool Is(const Error& target) const;

  // The first typed body of type T along the wrap chain, or null.
  template <class T>
  const T* As() const {
    for (const ErrorDetail* d = detail_.get(); d != nullptr; d = d->wrapped().detail()) {
      if (const T* t = dynamic_cast<const T*>(d)) return t;
    }
    return nullptr;
  }

  const ErrorDetail* detail() const { return detail_.get(); }
  const std::shared_ptr<const ErrorDetail>& detail_ptr() const { return detail_; }

  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// A new error from a fmt format string, e.g. Errorf("can't rename log file: {}", e.Text()).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A new error with a formatted text that wraps `inner`.
template <class... Args>
Error Wrapf(const Error& inner, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), inner);
}

// The body of a system call failure: its text and the errno it came from.
class PosixErrorDetail : public ErrorDetail {
 public:
  PosixErrorDetail(std::string text, int err) : ErrorDetail(std::move(text)), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

// Turns an errno value into an error value: every system call failure goes through here,
// so texts are the same everywhere. The text is "<what>: <strerror>"; the errno is kept
// (PosixErrno), so that callers can tell "not found" from other failures.
Error PosixError(std::string_view what, int err);

// The errno of the first system call failure along the wrap chain of `e`, or 0.
int PosixErrno(const Error& e);

// The exception being handled, as an error value: a thrown Error itself, otherwise a new
// error "<what>: <exception text>" ("unknown exception" for one that is not a
// std::exception). Call only inside a catch block.
Error CurrentException(std::string_view what);

}  // namespace vezevodu::base

template <>
struct fmt::formatter<vezevodu::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vezevodu::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
