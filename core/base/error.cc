/*
 * Implements error handles over shared, immutable bodies, where a null pointer means success.
 * Wrapping stores the inner body's pointer in the new body, and the resulting chain is what
 * Unwrap, Is and As follow.
 */
#include "core/base/error.h"

#include <cstring>
#include <exception>

namespace vezevodu::base {

namespace {
// Text returns a reference, so the text for no error needs storage that outlives the call.
const std::string kNilText = "<nil>";
}  // namespace

ErrorDetail::ErrorDetail(std::string text) : text_(std::move(text)) {}

// Wrapping a handle without an error leaves the pointer null, which ends the chain.
ErrorDetail::ErrorDetail(std::string text, const Error& wrapped)
    : text_(std::move(text)), wrapped_(wrapped.detail_ptr()) {}

ErrorDetail::~ErrorDetail() = default;

Error ErrorDetail::wrapped() const { return Error(wrapped_); }

Error Error::New(std::string text) {
  return Error(std::make_shared<const ErrorDetail>(std::move(text)));
}

Error Error::Wrap(std::string text, const Error& inner) {
  return Error(std::make_shared<const ErrorDetail>(std::move(text), inner));
}

const std::string& Error::Text() const { return detail_ ? detail_->text() : kNilText; }

Error Error::Unwrap() const { return detail_ ? detail_->wrapped() : Error(); }

bool Error::Is(const Error& target) const {
  // The loop never matches a null target, so success compared with success is settled here.
  if (!target) return !detail_;
  for (const ErrorDetail* d = detail_.get(); d != nullptr;) {
    if (d == target.detail_.get()) return true;
    Error next = d->wrapped();
    d = next.detail();
    // `next` shares ownership with `d`'s owner chain, which this handle keeps alive.
  }
  return false;
}

Error PosixError(std::string_view what, int err) {
  return Error(std::make_shared<const PosixErrorDetail>(
      fmt::format("{}: {}", what, std::strerror(err)), err));
}

int PosixErrno(const Error& e) {
  const PosixErrorDetail* d = e.As<PosixErrorDetail>();
  return d != nullptr ? d->err() : 0;
}

Error CurrentException(std::string_view what) {
  try {
    // Rethrows the active exception so the handlers below can sort it by type; with none active,
    // this terminates the program.
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Errorf("{}: {}", what, e.what());
  } catch (...) {
    return Errorf("{}: unknown exception", what);
  }
}

}  // namespace vezevodu::base
