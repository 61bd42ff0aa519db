// Looks up the host's user accounts: whether a user exists, where the home directory is
// and which uid/gid to hand files to. Reads the account files directly (no name-service
// modules): "/etc/passwd", or "/etc/host_passwd" on hosts booted from an ostree deployment
// (marker "/run/ostree-booted"). Paths come from base::GetHostPaths().
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace vezevodu::accounts {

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

// True on a host booted from an ostree deployment: the marker "/run/ostree-booted" exists
// and is not a directory. Such a host keeps its accounts in "/etc/host_passwd".
bool IsOstreeHost();

// The user's home directory (possibly empty). Error: "error getting user : userName=%s :
// Error=%s" (logged).
base::Result<std::string> GetUserHomeDir(const std::string& user_name);

struct UidGid {
  std::string uid;
  std::string gid;
};
// The user's uid and gid texts, unchanged. Error as GetUserHomeDir.
base::Result<UidGid> GetUserUidAndGid(const std::string& user_name);

// The names of the user's groups, as the SSH daemon's Match Group sees them: the group of
// the user's primary gid, then every group of "/etc/group" that lists the user as a
// member (read directly, like the account files; no name-service modules). Errors: the
// account lookup's (as GetUserHomeDir), the group file's open or read error.
base::Result<std::vector<std::string>> GetUserGroupNames(const std::string& user_name);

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

}  // namespace vezevodu::accounts
