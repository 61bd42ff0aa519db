// Looks up the host's user accounts: whether a user exists, may log in, where the home
// directory is and which uid/gid to hand files to. Reads the account files directly
// (no name-service modules): "/etc/passwd", or "/etc/host_passwd" on hosts booted from an
// ostree deployment (marker "/run/ostree-booted"). Paths come from base::GetHostPaths().
#pragma once

#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/common/base/result.h"
#include "agent/common/logger/logger.h"

namespace vezevodu::helper {

// One account. Every field is the text of the account line, unchanged.
struct UserAccount {
  std::string username;
  std::string uid;
  std::string gid;
  std::string name;  // the whole fifth (full name) field
  std::string home_dir;
};

// User name -> account; when two lines carry the same name the later one wins.
using HostAccountTable = std::map<std::string, UserAccount>;

// The account of `user_name` in the host account file ("/etc/host_passwd"). Errors: the
// ParseFile error (logged "Unable to get user information"), "Cannot find user from host".
base::Result<UserAccount> LookupUserFromHostPasswd(const std::string& user_name);

// Parses an account file. Errors: the open error (logged "Unable to read password file"
// with "File" and "Error"), or the ParseUser error.
base::Result<HostAccountTable> ParseFile(const std::string& path);

// Parses account lines read through a 4096-byte buffer ("\n" or "\r\n" line ends; a line
// longer than the buffer arrives as several pieces, each parsed as a line). The first
// line that parseLine rejects makes the whole parse fail. A read failure ends the parse
// with the table built so far. Logs "Found user" with "username" for each account.
base::Result<HostAccountTable> ParseUser(std::istream& in);

// True when the user exists: in "/etc/host_passwd" on ostree hosts, else in "/etc/passwd".
bool IsExistingUser(const std::string& user_name);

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

// The user's home directory (possibly empty). Error: "error getting user : userName=%s :
// Error=%s" (logged).
base::Result<std::string> GetUserHomeDir(const std::string& user_name);

// The lines of "/etc/shells", split at "\n" and kept exactly as they are (an empty last
// line included). Error: the ReadFile error (logged "Unable to read shells file").
base::Result<std::set<std::string>> GetInstalledShells();

struct UidGid {
  std::string uid;
  std::string gid;
};
// The user's uid and gid texts, unchanged. Error as GetUserHomeDir.
base::Result<UidGid> GetUserUidAndGid(const std::string& user_name);

// ---- Used inside the module; declared here for tests. ----

// One account line (without its line end): exactly seven ":"-separated fields, else
// "Unexpected number of fields in /etc/passwd".
base::Result<UserAccount> parseLine(const std::string& line);

// True when the path exists and is not a directory; false when it cannot be examined.
bool fileExists(const std::string& path);

// The account of `user_name` in "/etc/passwd", read directly: the first line whose first
// field is the name. Blank lines, comment lines ("#") and lines with fewer than seven
// fields or a non-numeric uid or gid are skipped, as the C library's own reader does.
// Error: "user: unknown user %s", or the read error.
base::Result<UserAccount> lookupUserFromPasswd(const std::string& user_name);

// The grep pattern that selects the account line of `user_name`: "^", the name with every
// character that is special in a basic regular expression made literal, then ":".
std::string userLinePattern(const std::string& user_name);

}  // namespace vezevodu::helper
