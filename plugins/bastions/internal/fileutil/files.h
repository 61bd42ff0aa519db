// File utilities of the plugin: creating, reading, writing, copying, removing files and
// handing them to users. The crash-safe rewrite of a user's file is built on them
// (journal/journal.h).
//
// Every operation that opens a path walks it with directory descriptors and refuses
// links and files that a non-root user could have planted (see secure_fs.h for the exact
// rules). In short, for a path such as /home/ann/.ssh/authorized_keys:
//  - no symbolic link is followed unless it is owned by root and lies in a directory only
//    root can change (so /home -> /data/home works, a link planted by ann never does);
//  - every directory must belong to root or to the path's user, and none may be writable
//    by group or others, sticky bit or not (a root-owned sticky directory such as /tmp is
//    only passed through on the way to a directory that root owns);
//  - the file and its "_backup"/"_temp" companions must be regular files owned by root or
//    the path's user, with a single link (unless in a root-only directory), and are never
//    opened through a link. A "_temp" that the journal sets aside is checked the same way
//    first, then renamed inside the opened directory to a name that did not exist
//    ("_temp_foreign_<UTC stamp>", never over another entry).
// A refusal is an ordinary failure of the operation, logged with the operation's message;
// its error wraps ErrUnsafePath(). Paths are plain text, taken as given: nothing makes
// them absolute or cleans them, and a ".." element is refused.
//
// Files are created with mode 0666 and directories with 0755, before the process umask.
// Failures are logged through the plugin logger as each operation says, then returned.
// No operation locks anything: callers must not run two operations on the same path
// (or its companions) at the same time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::fileutil {

// The shared error "file is not found", returned by ReadFile (and the other reads) for a
// missing path. Compare by identity: err.Is(ErrFileNotFound()).
const base::Error& ErrFileNotFound();

// The identity wrapped by every refusal of an unsafe path (a planted link, a hard-linked
// or non-regular file, a directory others can change).
const base::Error& ErrUnsafePath();

// The identity wrapped by the refusal of a file larger than a reader's limit: a user's file
// (or one of its "_backup"/"_temp" companions) larger than kMaxUserFileBytes; see
// ReadFileWithin, and ReadJournaledFile and SafeEditFile of the journal.
const base::Error& ErrFileTooLarge();

// The most that the plugin reads or copies of a file that a user controls (an authorized
// keys file and its companions). Most authorized keys files hold kilobytes, a shared
// account with a few thousand keys a few MiB; without a limit a user's sparse file of any
// size would be read into memory and copied. 8 MiB still bounds root's work.
inline constexpr size_t kMaxUserFileBytes = size_t{8} << 20;

// The mode of every file created here, before the process umask.
inline constexpr mode_t kNewFileMode = 0666;

// The path up to and including its last "/" ("" when there is none).
std::string DirectoryPart(std::string_view path);

// True unless asking for the path's status (links followed) says it does not exist; any
// other failure (permission, a file used as a directory) counts as existing.
bool IsExist(const std::string& path);

// Creates the directory and its missing parents (mode 0755). Succeeds at once when the
// path exists. Errors: "cannot create empty path directory"; a refusal or system error
// (logged "Failed to create the directory" with "path" and "error").
base::Error CreateDirectory(const std::string& path);

// Gives the file or directory at `path` (trailing "/" allowed) to the user's uid and gid
// from the account lookup, using fchown on the opened object; a link is never followed.
// Errors: "cannot change empty path file"; the lookup error (logged "Failed to get uid gid
// for user"); a uid/gid that is not a number; a refusal or system error (logged "Failed
// to change file owner" with "path").
base::Error ChangeFileOwner(const std::string& path, const std::string& user_name);

// Creates an empty file (and its missing directories) and fsyncs it. An existing file is
// left untouched when `allow_overwrite` is false, and emptied when it is true. A path
// without "/" fails with "cannot create empty path directory". Errors: "cannot create
// empty path file"; directory failures (logged twice: by CreateDirectory with "path",
// then "Failed to create the directory" with "directoryPath"); file failures (logged "Failed to
// create the file", "Failed to sync the file", "Failed to close the file").
base::Error CreateFile(const std::string& path, bool allow_overwrite);

// CreateFile for a file that belongs to a user (an authorized keys file). When the file
// is created, it is given to the user's uid and gid, and so is its immediate directory
// if this call created that directory and it lies inside the user's home directory (the
// home itself included; by the text of the paths, the home taken from the account
// lookup). Directories that already existed, parents created above the immediate one,
// and created directories outside the home (a shared /srv/keys/ for /srv/keys/%u) stay
// root's with the normal mode. An existing file is left untouched
// (owner and mode included) when `allow_overwrite` is false. The user's uid is known
// before the walk, so every directory on the way must belong to root or to that user.
// Errors: "cannot create empty path file"; the CreateFile failures (logged "Failed to
// create file"); ownership failures (logged "Failed to change file owner" with
// "directoryPath" or "path"), after which the file stays, owned by root.
base::Error CreateFileForUser(const std::string& path, bool allow_overwrite,
                              const std::string& user_name);

// Replaces the content of the file (created if missing, its directory must exist) with
// `data`. Not fsynced. Errors: "cannot write empty path file"; open failures (logged
// "Failed to create file while writing to"); write failures (logged "Failed to write bytes
// to the file"). Logs "Successfully wrote bytes to the file" with "path", "bytes size".
base::Error WriteFile(const std::string& path, std::string_view data);

// The whole content of the file. Errors: "cannot read empty path file" (not logged);
// ErrFileNotFound() itself for a missing path; a refusal or read failure (partial data
// returned with it). Failures are logged "Failed to read the file" with "path", "error".
// Does not look at "_temp": for a file kept by SafeUpdateFile / SafeEditFile use
// ReadJournaledFile, which first finishes an interrupted update.
base::Result<std::string> ReadFile(const std::string& path);

// ReadFile of a file that is refused unread when larger than `limit` (by its size), or once
// more than `limit` bytes arrive; the refusal names the path and the limit and wraps
// ErrFileTooLarge(). Logged as ReadFile logs.
base::Result<std::string> ReadFileWithin(const std::string& path, size_t limit);

// Copies the content of `source` into `destination` (created with mode 0666 and root as
// owner if missing; an existing destination keeps its mode and owner). Errors: "both
// source and destination files need to be non-empty paths"; "failed to copy file, source
// file does not exist at %s" (logged; wraps ErrFileNotFound()); ReadFile and WriteFile
// failures (logged "Failed to read the source file" / "Failed to write into the
// destination file").
base::Error CopyFile(const std::string& source, const std::string& destination);

// The error CopyFile returns for a missing source, logged: "failed to copy file, source file
// does not exist at %s", wrapping ErrFileNotFound(). The journal reports a missing file
// with it too.
base::Error SourceMissingError(const std::string& source);

// Removes a file, link or empty directory. A missing path succeeds, logging "Skip
// removing the file as it does not exist". Errors: "cannot remove empty path file"; a
// refusal or system error (logged "Failed to remove the file").
base::Error RemoveFile(const std::string& path);

}  // namespace vezevodu::fileutil
