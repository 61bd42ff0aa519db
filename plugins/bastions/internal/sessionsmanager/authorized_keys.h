// Reads and rewrites the session entries of users' authorized keys files: finds a user's
// file from the SSH daemon's pattern, checks that the user may receive a key, and adds,
// detects and removes a session's entry without touching any other line.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/journal/file_ops.h"
#include "plugins/bastions/internal/sessionsmanager/key_entry.h"

namespace vezevodu::sessionsmanager {

// Whether the user exists ("9001" otherwise) and may log in, i.e. has an installed shell
// ("9004" otherwise). Failures are logged.
base::Error CheckUser(const std::string& user_name);

// The authorized keys file of the entry's user for one AuthorizedKeysFile value (the
// pattern): its tokens expanded as the SSH daemon expands them (see ExpandKeysFileTokens:
// "~", "%%", "%h", "%u", "%U"); a relative result is taken inside the home directory and
// normalised. With `check_user`, CheckUser runs first and its error is returned unchanged.
// Errors (logged): "9000" for an empty pattern, or one the daemon would not expand; "9001"
// when the user does not exist, with the check or without it (a removal for a user who is
// gone); "9005" when the home directory cannot be looked up, or when it is empty and the
// path would not be absolute.
base::Result<std::string> ResolveAuthorizedKeysFilePath(const KeyEntry& entry,
                                                        const std::string& pattern,
                                                        bool check_user);

// The replaceable form of ResolveAuthorizedKeysFilePath that synchronization uses.
using AuthorizedKeysFileResolver =
    std::function<base::Result<std::string>(const KeyEntry&, const std::string&, bool)>;

// Whether the session's entry is in the file: the whole entry, or its "#<id>" line followed
// by a line holding the key (see AddSSHKey). Error: "10004" when the file cannot be read (a
// missing file included).
base::Result<bool> isSSHKeyPresent(const KeyEntry& entry, const std::string& path);

// What the key operations know beyond one session and its file.
struct KeyContext {
  // Every file sshd reads for the user (absolute paths), the session's own file among
  // them; the verdicts read them all, each as sshd parses it. Empty: the session's file
  // alone. A file that does not exist holds no key.
  std::vector<std::string> sshd_files;
  // Ids of the plugin's sessions (any user, any state); null for none. The line holding
  // the key that follows another of these sessions' "#<id>" line (blank lines aside)
  // belongs to that session's entry: it is never cut here, it is not the user's, and the
  // access it gives is that session's, which its own record tracks.
  const std::set<std::string>* sessions = nullptr;
  // The operations by which the session's file is read and rewritten (the journal's).
  journal::FileOps* file_ops = &journal::DefaultFileOps();
};

// Appends the session's entry to the file unless it is already there: the exact entry, or
// its "#<id>" line followed (blank lines, carriage returns and trailing blanks aside) by a
// line holding the key, as a tidied file keeps it. A missing file is
// created empty with its missing directories, and the new file (and its immediate
// directory, when created inside the user's home) are handed to the entry's user; an
// existing file keeps owner, mode and inode. When the entry is appended and
// `granted_before` is given, it receives whether the key already let the user in before
// (read as sshd reads the files of `context`, other sessions' entries not counted); it is
// left alone when the entry was there already. Errors (logged): "10000" when the file
// cannot be created; "10004" when it cannot be read (also when it is larger than
// fileutil::kMaxUserFileBytes); "10002" when the rewrite fails. The same rewrite tidies away
// entries that a removal disabled in place (disabled_entries.h).
base::Error AddSSHKey(const KeyEntry& entry, const std::string& path,
                      const KeyContext& context = {},
                      std::optional<bool>* granted_before = nullptr);

// Revokes the session's key, cutting only what the plugin added for this session, and
// changing no other byte:
//  - every copy of the session's exact entry;
//  - its "#<id>" line together with the next line that is not blank, when that line holds
//    the key (its exact text, or the same key as sshd reads it: an edited comment, say),
//    as a file tidied by its user or a tool keeps the entry (blank lines dropped, CRLF line
//    ends, trailing blanks);
//  - when `granted_before` is false (the key did not let the user in before the entry was
//    added), every line whose text is exactly the key details (trailing blanks and a
//    carriage return aside): the entry's key line after its "#<id>" line was tidied away.
//    Such a line is never cut when it belongs to another session's entry (see
//    KeyContext), nor when `granted_before` is true or unknown (a record of an older
//    version; logged at debug level): it may be the user's own.
// A file without any of them is left untouched. Then every file of `context` is read again
// as sshd reads it: the removal succeeds when no line lets the key in, other sessions'
// entries aside, or when the key let the user in before (unknown counts as before) and the
// lines that still let it in are logged at info level; otherwise it fails with "10005",
// logging each file with the numbers of the lines that still let the key in.
// Errors (logged): "10004" when the session's file cannot be read, before
// or after the removal, or another file of `context` cannot be read (a missing session's
// file, or one larger than fileutil::kMaxUserFileBytes, included); "10005" when the rewrite
// fails or the key still lets the user in. A removal needs no new space: when the journal
// finds no block or inode for its backup or temporary file, the key lines of the session's
// entries are disabled where they lie instead ("#" over their first byte, see
// journal::DisableLinesInPlace), and the check above decides as for a cut; such entries
// (and any the plugin disabled before) are cut by the next rewrite with space.
base::Error RemoveSSHKey(const KeyEntry& entry, const std::string& path,
                         const KeyContext& context = {},
                         std::optional<bool> granted_before = std::nullopt);

// Joins a relative path to `dir` and normalises the result: repeated slashes collapsed,
// "." elements removed, each ".." removed with the element before it (a ".." at the root
// stays at the root), no trailing slash; "." for nothing.
std::string JoinAndClean(const std::string& dir, const std::string& rel);

}  // namespace vezevodu::sessionsmanager
