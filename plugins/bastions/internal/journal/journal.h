// The crash-safe rewrite of a file in place, as a small journal beside it ("<path>_temp",
// with the previous content kept in "<path>_backup"), and the durable replacement of the
// plugin's own files. Built on the file utilities (fileutil/files.h), whose rules on paths
// that users control hold for every path here; errors and log lines name the operations
// they are built from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/journal/file_ops.h"

namespace vezevodu::journal {

// The identity wrapped when SafeEditFile gives up because another program kept changing
// the file, and when SafeUpdateFile first had to complete an interrupted update (the
// caller's content was computed from a file that is no longer current; read it again).
const base::Error& ErrFileChanged();

// The companion names of a file kept by SafeUpdateFile / SafeEditFile.
std::string BackupPath(std::string_view path);  // path + "_backup"
std::string TempPath(std::string_view path);    // path + "_temp"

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
// P_temp holds the new content followed by a trailer of fixed width that names the size and
// SHA-256 digest of that content and of the content P had before (the backup's). A P_temp
// found beside P may thus be an interrupted update of this journal. The next
// SafeUpdateFile, SafeEditFile, ReadJournaledFile or RecoverFile on P deals with it first:
//  - a P_temp that the journal cannot prove its own and complete (not owned by the
//    process's user, larger than the limit plus the trailer, no valid trailer, a digest
//    that does not match) is moved aside to "<P>_temp_foreign_<UTC stamp>" with a warning
//    line, and P is left as it is;
//  - if P still holds the content before the update, P was never touched: P_temp is
//    dropped; if P holds the new content, P_temp is dropped too;
//  - otherwise P is completed from P_temp (rolled forward) only when P_backup holds the
//    content before the update (so the roll-forward loses nothing that is not backed up)
//    and P is what an interrupted rewrite leaves (each byte from the old or the new
//    content); if not (no such backup, or P changed by another program since), P_temp is
//    moved aside as above and P left as it is.
// A crash at any moment thus leaves P with either its old or its new complete content.
// P_backup and P_temp are created owned by root with mode 0666 before the umask; P_backup
// is never removed.
//
// These files belong to users, so every read of P, P_backup or P_temp here is bounded: one
// larger than fileutil::kMaxUserFileBytes is refused before anything is read or copied, and
// the operation fails with an error that names the path and the limit and wraps
// fileutil::ErrFileTooLarge(). New content above the limit is refused the same way before anything
// is written, so that every file written here can be read back.

// Every function below performs its file operations through `ops`, the last argument:
// DefaultFileOps() (the system's) unless a test wraps them (file_ops.h).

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
//    fileutil::ErrFileNotFound(), so err.Is(fileutil::ErrFileNotFound()) tells a missing file;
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
base::Error SafeEditFile(const std::string& path, const FileEdit& edit,
                         FileOps& ops = DefaultFileOps());

// Replaces the content of the existing file P with `data` by the journal above (the
// backup receives P's content as it is now). If a leftover P_temp had to be rolled
// forward first, P is left with that content and the call fails with an error wrapping
// ErrFileChanged(), because `data` was computed from a file that was not complete: read
// the file again. Errors as SafeEditFile.
base::Error SafeUpdateFile(const std::string& path, std::string_view data,
                           FileOps& ops = DefaultFileOps());

// Replaces the plugin's own file P (not a user's: P gets a new inode, owned by root with
// mode 0666 before the umask) so that a crash leaves either the old or the new content:
// the data goes to P_temp, which is fsynced and renamed over P, then the directory is
// fsynced. A P_temp left by a crash is simply overwritten by the next call. Do not mix
// with SafeUpdateFile / SafeEditFile / ReadJournaledFile on the same path: those would
// take a leftover P_temp for an interrupted in-place update. Errors: "cannot write empty
// path file"; the failing step's error (logged "Failed to write bytes to the file" with
// "path" and "error"), P_temp removed.
base::Error ReplaceFileDurably(const std::string& path, std::string_view data,
                               FileOps& ops = DefaultFileOps());

// ReadFile of a file kept by SafeUpdateFile / SafeEditFile: first completes or drops an
// interrupted update (see above), then reads. A file above fileutil::kMaxUserFileBytes is refused
// (logged "Failed to read the file"; wraps ErrFileTooLarge()). Errors as ReadFile and
// RecoverFile.
base::Result<std::string> ReadJournaledFile(const std::string& path,
                                            FileOps& ops = DefaultFileOps());

// Completes or drops an interrupted update of P (does nothing without a P_temp or
// without P). Errors: "error encountered during completing an interrupted update of
// path: %s, error: %s".
base::Error RecoverFile(const std::string& path, FileOps& ops = DefaultFileOps());

// Whether `err` (or an error it wraps) is a system call that found no block or inode left
// (ENOSPC, EDQUOT): the journal could not make P_backup or P_temp.
bool IsOutOfSpace(const base::Error& err);

// Chooses lines of a file by the byte offsets at which they begin.
using LinePicker = std::function<std::vector<size_t>(const std::string& content)>;

// Disables lines of P where it lies, for a removal that must go through when the journal
// has no space: reads P (by the same rules on users' paths, within the limit), lets `pick`
// choose lines, writes one byte "#" over the first byte of each chosen line that does not
// begin with "#" (P keeps its size, inode, owner and mode; nothing is allocated), fsyncs,
// and reads P back. An offset that is not the beginning of a line is ignored. Returns how
// many chosen lines now begin with "#" (those that already did included); 0 when `pick`
// chose none. A crash at any step leaves each chosen line either as it was or disabled,
// never a torn line (the steps and what each leaves are listed in journal.cc). Completes
// an interrupted update first when it can. Errors (logged): a refusal or system error of
// the walk, read, write or fsync; "error encountered during disabling lines of path: %s,
// error: the disabled lines did not read back as written" when P changed meanwhile.
base::Result<size_t> DisableLinesInPlace(const std::string& path, const LinePicker& pick,
                                         FileOps& ops = DefaultFileOps());

}  // namespace vezevodu::journal
