// Reads and rewrites the session entries of users' authorized keys files: finds a user's
// file from the SSH daemon's pattern, checks that the user may receive a key, and adds,
// detects and removes a session's entry without touching any other line.
#pragma once

#include <functional>
#include <string>

#include "agent/common/base/error.h"
#include "agent/common/base/result.h"
#include "agent/zeq/bastion/bastionsdpsdk/models.h"

namespace vezevodu::sessionsmanager {

// The bytes a session adds to an authorized keys file: a line feed, "#", the session id,
// a line feed, and the key details, with no line feed after them. Fails with the shared
// coded error "11000" when the session id is absent, empty or holds a line feed or a
// carriage return (it could not stay one comment line), and likewise "11001" for the key
// details.
base::Result<std::string> BuildSessionEntry(const bastionsdpsdk::TargetHostSessionSummary& s);

// Whether the user exists ("9001" otherwise) and may log in, i.e. has an installed shell
// ("9004" otherwise). Failures are logged.
base::Error CheckUser(const std::string& user_name);

// The authorized keys file of the session's user for one AuthorizedKeysFile value (the
// pattern): its tokens expanded as the SSH daemon expands them (see ExpandKeysFileTokens:
// "~", "%%", "%h", "%u", "%U"); a relative result is taken inside the home directory and
// normalised. With `check_user`, CheckUser runs first and its error is returned unchanged.
// Errors (logged): "9000" for an absent or empty user name, an empty pattern, or one the
// daemon would not expand; "9005" when the home directory cannot be looked up, or when it
// is empty and the path would not be absolute.
base::Result<std::string> ResolveAuthorizedKeysFilePath(
    const bastionsdpsdk::TargetHostSessionSummary& session, const std::string& pattern,
    bool check_user);

// The replaceable form of ResolveAuthorizedKeysFilePath that synchronization uses.
using AuthorizedKeysFileResolver = std::function<base::Result<std::string>(
    const bastionsdpsdk::TargetHostSessionSummary&, const std::string&, bool)>;

// Whether the session's whole entry occurs in the file. Errors: "11000", "11001";
// "10004" when the file cannot be read (a missing file included).
base::Result<bool> isSSHKeyPresent(const bastionsdpsdk::TargetHostSessionSummary& session,
                                   const std::string& path);

// Appends the session's entry to the file unless it is already there. A missing file is
// created empty with its missing directories, and the new file (and its immediate
// directory, when created inside the user's home) are handed to `user_name`; an existing
// file keeps owner, mode and inode. An id or key holding a line break fails ("11000",
// "11001") before anything is touched; an absent or empty one fails the same way once the
// file was created. Errors (logged): "11000", "11001"; "10000" when the file cannot be
// created; "10004" when it cannot be read (also when it is larger than
// fileutil::kMaxUserFileBytes); "10002" when the rewrite fails.
base::Error AddSSHKey(const bastionsdpsdk::TargetHostSessionSummary& session,
                      const std::string& path, const std::string& user_name);

// Revokes the session's key: cuts every copy of the session's exact entry out of the file,
// then every line that still equals the key details (a trailing carriage return ignored)
// together with a "#<session id>" line directly above it, and changes no other byte; a
// file without any of them is left untouched. Then reads the file again: the removal
// succeeds only if the key details occur nowhere in it. Errors (logged): "11000",
// "11001"; "10004" when the file cannot be read, before or after the removal (a missing
// file, or one larger than fileutil::kMaxUserFileBytes, included); "10005" when the rewrite
// fails or the key is still in the file afterwards.
base::Error RemoveSSHKey(const bastionsdpsdk::TargetHostSessionSummary& session,
                         const std::string& path);

// Joins a relative path to `dir` and normalises the result: repeated slashes collapsed,
// "." elements removed, each ".." removed with the element before it (a ".." at the root
// stays at the root), no trailing slash; "." for nothing.
std::string JoinAndClean(const std::string& dir, const std::string& rel);

}  // namespace vezevodu::sessionsmanager
