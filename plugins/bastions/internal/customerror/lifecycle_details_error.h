// Coded errors whose decimal code tells the control plane why a session's desired state
// could not be carried out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vezevodu::customerror {

// An error that carries a code for the session's lifecycle details. Its text is
// "<message>, error code = <code>"; it wraps `Err`, whose text is the message.
class LifecycleDetailsError : public base::ErrorDetail {
 public:
  LifecycleDetailsError(base::Error err, std::string error_code);

  const base::Error& Err() const { return err_; }
  const std::string& ErrorCode() const { return error_code_; }

 private:
  base::Error err_;
  std::string error_code_;
};

// The lifecycle details of a successful step (not an error).
inline constexpr std::string_view kSuccessCode = "0000";

// The shared coded errors, one immutable value per code, created on first use and never
// destroyed; compare them by identity (`==` or `Is`).
const base::Error& ErrPortNil();                    // "8000"
const base::Error& ErrInvalidPort();                // "8001"
const base::Error& ErrSSHDConfigRefused();          // "8002"
const base::Error& ErrResolveAuthorizedKeysFile();  // "9000"
const base::Error& ErrUserNotPresent();             // "9001"
const base::Error& ErrUserNameNil();                // "9002"
const base::Error& ErrUserDenied();                 // "9003"
const base::Error& ErrUserLoginDisabled();          // "9004"
const base::Error& ErrHomeDirAbsent();              // "9005"
const base::Error& ErrCreateKeyFile();              // "10000"
const base::Error& ErrSafeUpdateOnAdd();            // "10002"
const base::Error& ErrReadKey();                    // "10004"
const base::Error& ErrSafeUpdateOnRemove();         // "10005"
const base::Error& ErrSessionIdNil();               // "11000"
const base::Error& ErrKeyDetailsNil();              // "11001"

// Every shared coded error, in ascending code order.
const std::vector<base::Error>& AllLifecycleDetailsErrors();

// The code carried by `err` (also through wrapping), or empty text when it carries none.
std::string ErrorCodeOf(const base::Error& err);

}  // namespace vezevodu::customerror
