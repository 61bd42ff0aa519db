// File utilities of the plugin: creating, reading, writing, copying, removing files and
// handing them to users, and the crash-safe in-place update of a file that keeps its
// previous content in "<path>_backup".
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
//    opened through a link.
// A refusal is an ordinary failure of the operation, logged with the operation's message;
// its error wraps ErrUnsafePath(). Paths are plain text, taken as given: nothing makes
// them absolute or cleans them, and a ".." element is refused.
//
// Files are created with mode 0666 and directories with 0755, before the process umask.
// Failures are logged through the plugin logger as each operation says, then returned.
// No operation locks anything: callers must not run two operations on the same path
// (or its companions) at the same time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/error.h"
#include "agent/common/base/result.h"

namespace vezevodu::helper {

// The shared error "file is not found", returned by ReadFile (and the other reads) for a
// missing path. Compare by identity: err.Is(ErrFileNotFound()).
const base::Error& ErrFileNotFound();

// The identity wrapped by every refusal of an unsafe path (a planted link, a hard-linked
// or non-regular file, a directory others can change).
const base::Error& ErrUnsafePath();

// The identity wrapped by the refusal of a user's file (or one of its "_backup"/"_temp"
// companions) larger than kMaxUserFileBytes; see ReadJournaledFile and SafeEditFile.
const base::Error& ErrFileTooLarge();

// The most that the plugin reads or copies of a file that a user controls (an authorized
// keys file and its companions). Real authorized keys files hold kilobytes; without a
// limit a user's sparse file of any size would be read into memory and copied.
inline constexpr size_t kMaxUserFileBytes = 1 << 20;

// The identity wrapped when SafeEditFile gives up because another program kept changing
// the file, and when SafeUpdateFile first had to complete an interrupted update (the
// caller's content was computed from a file that is no longer current; read it again).
const base::Error& ErrFileChanged();

// The companion names of a file kept by SafeUpdateFile / SafeEditFile.
std::string BackupPath(std::string_view path);  // path + "_backup"
std::string TempPath(std::string_view path);    // path + "_temp"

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
// empty path file"; directory failures (logged "Failed to create the directory" with
// "directoryPath"); file failures (logged "Failed to create the file", "Failed to sync the
// file", "Failed to close the file").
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

// Copies the content of `source` into `destination` (created with mode 0666 and root as
// owner if missing; an existing destination keeps its mode and owner). Errors: "both
// source and destination files need to be non-empty paths"; "failed to copy file, source
// file does not exist at %s" (logged; wraps ErrFileNotFound()); ReadFile and WriteFile
// failures (logged "Failed to read the source file" / "Failed to write into the
// destination file").
base::Error CopyFile(const std::string& source, const std::string& destination);

// Removes a file, link or empty directory. A missing path succeeds, logging "Skip
// removing the file as it does not exist". Errors: "cannot remove empty path file"; a
// refusal or system error (logged "Failed to remove the file").
base::Error RemoveFile(const std::string& path);

// ---- Crash-safe in-place updates -----------------------------------------------------
//
// SafeUpdateFile and SafeEditFile change the content of an existing file P in place:
// P keeps its inode, owner, mode and security label. Each update is a small journal:
//  1. a leftover P_temp from an interrupted update is dealt with first (see below);
//  2. P is read; the new content is computed;
//  3. P_backup receives the content P has now, and is fsynced;
//  4. P_temp receives the complete new content, is fsynced and only then appears under
//     its name (the directory is fsynced);
//  5. just before P is touched, P is checked to be the very file that was read (same
//     inode, size and modification time); if another program changed it meanwhile,
//     P_temp is dropped and the update starts again from step 2 (SafeEditFile: at most
//     kMaxEditAttempts times);
//  6. P is rewritten in place and fsynced; if that fails, its previous content is put
//     back (and P_temp dropped);
//  7. P_temp is removed.
// A P_temp found beside P therefore means that an update was interrupted. The next
// SafeUpdateFile, SafeEditFile, ReadJournaledFile or RecoverFile on P completes it from
// P_temp (rolls it forward) — unless P still holds exactly what P_backup holds, which
// means P was never touched and P_temp is simply dropped. A crash at any moment thus
// leaves P with either its old or its new complete content. P_backup and P_temp are
// created owned by root with mode 0666 before the umask; P_backup is never removed.
//
// These files belong to users, so every read of P, P_backup or P_temp here is bounded: one
// larger than kMaxUserFileBytes is refused before anything is read or copied, and the
// operation fails with an error that names the path and the limit and wraps
// ErrFileTooLarge(). New content above the limit is refused the same way before anything
// is written, so that every file written here can be read back.

// How many times SafeEditFile reads and edits the file when another program keeps
// changing it.
inline constexpr int kMaxEditAttempts = 3;

// Computes the new content of a file from its current content. Returns std::nullopt when
// nothing needs to change (then nothing is written: no backup, no temp file), or an
// error, which SafeEditFile returns unchanged. It may be called more than once (once per
// attempt, each time with fresh content), so it must not have side effects that matter
// beyond the last call.
using FileEdit = std::function<base::Result<std::optional<std::string>>(const std::string&)>;

// Reads P, lets `edit` compute its new content, and rewrites P by the journal above,
// reading and editing again when another program changed P in between. Use this for
// every read-modify-write of a user's file (adding or removing a key): an edit is never
// computed from a stale or half-written P, and a change made by another program between
// the read and the rewrite is kept (the edit is applied on top of it).
// Errors (each logged by the step that fails):
//  - "cannot Safe update empty path file";
//  - a missing P: "error encountered during creating backup copy of path: %s, error %s"
//    with the inner "failed to copy file, source file does not exist at %s"; it wraps
//    ErrFileNotFound(), so err.Is(ErrFileNotFound()) tells a missing file;
//  - a refusal or read failure of P: the ReadFile error;
//  - the edit's own error, unchanged;
//  - backup: "error encountered during creating backup copy of path: %s, error %s";
//  - temp file: "error encountered during writing path: %s, error: %s" (P_temp);
//  - rewrite (P restored): "error encountered during copying %s to %s, error: %s";
//  - completing a leftover update: "error encountered during completing an interrupted
//    update of path: %s, error: %s";
//  - too many concurrent changes: "error encountered during updating path: %s, error: %s"
//    wrapping ErrFileChanged().
// Example, adding an entry unless it is present (a missing file fails; create it first
// with CreateFileForUser):
//   bool added = false;
//   base::Error err = SafeEditFile(path, [&](const std::string& current) -> EditResult {
//     added = current.find(entry) == std::string::npos;
//     if (!added) return std::optional<std::string>();  // nothing to write
//     return std::optional<std::string>(current + entry);
//   });
// with EditResult = base::Result<std::optional<std::string>>. To only look at such a
// file, use ReadJournaledFile.
base::Error SafeEditFile(const std::string& path, const FileEdit& edit);

// Replaces the content of the existing file P with `data` by the journal above (the
// backup receives P's content as it is now). If a leftover P_temp had to be rolled
// forward first, P is left with that content and the call fails with an error wrapping
// ErrFileChanged(), because `data` was computed from a file that was not complete: read
// the file again. Errors as SafeEditFile.
base::Error SafeUpdateFile(const std::string& path, std::string_view data);

// Replaces the plugin's own file P (not a user's: P gets a new inode, owned by root with
// mode 0666 before the umask) so that a crash leaves either the old or the new content:
// the data goes to P_temp, which is fsynced and renamed over P, then the directory is
// fsynced. A P_temp left by a crash is simply overwritten by the next call. Do not mix
// with SafeUpdateFile / SafeEditFile / ReadJournaledFile on the same path: those would
// take a leftover P_temp for an interrupted in-place update. Errors: "cannot write empty
// path file"; the failing step's error (logged "Failed to write bytes to the file" with
// "path" and "error"), P_temp removed.
base::Error ReplaceFileDurably(const std::string& path, std::string_view data);

// ReadFile of a file kept by SafeUpdateFile / SafeEditFile: first completes or drops an
// interrupted update (see above), then reads. A file above kMaxUserFileBytes is refused
// (logged "Failed to read the file"; wraps ErrFileTooLarge()). Errors as ReadFile and
// RecoverFile.
base::Result<std::string> ReadJournaledFile(const std::string& path);

// Completes or drops an interrupted update of P (does nothing without a P_temp or
// without P). Errors: "error encountered during completing an interrupted update of
// path: %s, error: %s".
base::Error RecoverFile(const std::string& path);

}  // namespace vezevodu::helper
