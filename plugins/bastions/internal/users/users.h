// Tells whether a user may log in: the login shell on the user's account line must be one
// of the host's installed shells ("/etc/shells"). Builds on the account look-ups (accounts)
// and runs grep and cut without a shell (helper's commands).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/common/logger/logger.h"
#include "core/base/result.h"

namespace vezevodu::users {

// True when the login shell on the user's account line is one of the lines of
// "/etc/shells". The shell is read by running grep (the user name as a literal, anchored
// pattern after -e) piped into cut (field 7), both found on the search path and run
// without a shell. Every failure answers false, logged. Within a ScopedLoginCheckMemo the
// memo answers.
bool IsUserLoginEnabled(const std::string& user_name);

// Remembers, for its lifetime on the calling thread, the answers of IsUserLoginEnabled:
// the first question about a user runs the check, and every later question about the
// same user gets the same answer and logs again what the check logged, without running
// grep and cut again. A synchronization pass holds one, so that a user with many sessions
// is checked once per pass; the next pass asks again. Memos nest: the innermost one of the
// thread answers.
class ScopedLoginCheckMemo {
 public:
  ScopedLoginCheckMemo();
  ~ScopedLoginCheckMemo();
  ScopedLoginCheckMemo(const ScopedLoginCheckMemo&) = delete;
  ScopedLoginCheckMemo& operator=(const ScopedLoginCheckMemo&) = delete;

  // The remembered answer for the user, or the check's answer remembered.
  bool IsUserLoginEnabled(const std::string& user_name);

 private:
  struct Answer {
    bool enabled = false;
    std::vector<logger::RecordedEntry> logged;
  };
  ScopedLoginCheckMemo* previous_;
  std::map<std::string, Answer> answers_;
};

// The lines of "/etc/shells", split at "\n" and kept exactly as they are (an empty last
// line included). Error: the ReadFile error (logged "Unable to read shells file").
base::Result<std::set<std::string>> GetInstalledShells();

// ---- Used inside the module; declared here for tests. ----

// The grep pattern that selects the account line of `user_name`: "^", the name with every
// character that is special in a basic regular expression made literal, then ":".
std::string userLinePattern(const std::string& user_name);

}  // namespace vezevodu::users
