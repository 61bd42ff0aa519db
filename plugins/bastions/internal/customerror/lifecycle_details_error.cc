/*
 * Builds the shared coded errors from one table of codes and messages, and reads a code back out
 * of an error. The first call to any accessor fills a vector in table order; after that, each
 * accessor returns a reference to a fixed position in it. The vector does not change once built,
 * so those references stay valid and identity comparison works.
 */
#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"

#include <fmt/format.h>

#include <memory>

namespace vezevodu::customerror {

namespace {

// For example, code "9002" gives the text "username is nil, error code = 9002".
constexpr std::string_view kTextTemplate = "{}, error code = {}";

struct CodedMessage {
  std::string_view code;
  std::string_view message;
};

// The complete code table; the order is that of the accessors' indexes below.
constexpr CodedMessage kTable[] = {
    {"8000", "port value is nil"},
    {"8001", "invalid port value requested"},
    {"8002", "SSHD configuration failed validation"},
    {"9000", "failed to resolve authorized key file"},
    {"9001", "username not present in the system"},
    {"9002", "username is nil"},
    {"9003", "username present in DenyUsers"},
    {"9004", "user's login is disabled"},
    {"9005", "user's home directory is absent in passwd file"},
    {"10000", "failed to create the file while adding SSH Key"},
    {"10002", "failed to perform a safe update backup on SSH Key addition"},
    {"10004", "failed to read SSH Key"},
    {"10005", "failed to perform a safe update backup on SSH key removal"},
    {"11000", "unable to create SSHKeyBlock, SessionId is nil"},
    {"11001", "unable to create SSHKeyBlock, KeyDetails is nil"},
};

// Concurrent first calls are safe to make, because C++ runs the initializer of a function-local
// static once while other callers wait.
const std::vector<base::Error>& Values() {
  // Built once, never destroyed: threads and static destructors may still compare
  // against the values.
  static const auto* values = [] {
    auto* v = new std::vector<base::Error>();
    for (const CodedMessage& c : kTable) {
      v->emplace_back(std::make_shared<LifecycleDetailsError>(
          base::Error::New(std::string(c.message)), std::string(c.code)));
    }
    return v;
  }();
  return *values;
}

}  // namespace

// The base class is initialized first, so it reads both parameters before the members below move
// from them.
LifecycleDetailsError::LifecycleDetailsError(base::Error err, std::string error_code)
    : base::ErrorDetail(fmt::format(kTextTemplate, err.Text(), error_code), err),
      err_(std::move(err)),
      error_code_(std::move(error_code)) {}

// These indexes are row positions in kTable, not derived from the codes, which have gaps: position
// 9 is "10000" and position 10 is "10002". A row inserted in the middle shifts all later ones, so
// the indexes after it must change too.
const base::Error& ErrPortNil() { return Values()[0]; }
const base::Error& ErrInvalidPort() { return Values()[1]; }
const base::Error& ErrSSHDConfigRefused() { return Values()[2]; }
const base::Error& ErrResolveAuthorizedKeysFile() { return Values()[3]; }
const base::Error& ErrUserNotPresent() { return Values()[4]; }
const base::Error& ErrUserNameNil() { return Values()[5]; }
const base::Error& ErrUserDenied() { return Values()[6]; }
const base::Error& ErrUserLoginDisabled() { return Values()[7]; }
const base::Error& ErrHomeDirAbsent() { return Values()[8]; }
const base::Error& ErrCreateKeyFile() { return Values()[9]; }
const base::Error& ErrSafeUpdateOnAdd() { return Values()[10]; }
const base::Error& ErrReadKey() { return Values()[11]; }
const base::Error& ErrSafeUpdateOnRemove() { return Values()[12]; }
const base::Error& ErrSessionIdNil() { return Values()[13]; }
const base::Error& ErrKeyDetailsNil() { return Values()[14]; }

const std::vector<base::Error>& AllLifecycleDetailsErrors() { return Values(); }

std::string ErrorCodeOf(const base::Error& err) {
  // A null result means no coded error was found in `err`, and the caller then gets empty text.
  // Otherwise the code is returned as a copy that does not depend on the lifetime of `err`.
  const LifecycleDetailsError* coded = err.As<LifecycleDetailsError>();
  return coded != nullptr ? coded->ErrorCode() : std::string();
}

}  // namespace vezevodu::customerror
