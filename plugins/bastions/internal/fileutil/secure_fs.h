// Opens paths that users may control (their home directories, ".ssh" and authorized keys
// files) without following a link they could have planted. Used by the file utilities and
// the rewrite journal (journal/journal.h); other modules use those.
//
// A path is walked one element at a time from "/" (or the working directory for a
// relative path), each directory opened with O_NOFOLLOW | O_DIRECTORY relative to the
// previous one, and every opened object is checked with fstat on its descriptor:
//  - a directory must be owned by root or by the path's user, and must not be writable by
//    group or others, sticky bit or not. The one directory of that kind that a walk passes
//    through is a sticky one owned by root (as /tmp), and only to an entry owned by root:
//    nobody else can rename or replace root's entries there. The directory that holds the
//    path's last element is never one of them, nor is any entry of it owned by a user;
//  - the path's user is given by the caller, or else it is the first non-root owner met;
//  - a symbolic link is followed only when it is owned by root and lies in a directory
//    that only root can change (owned by root, not writable by group or others): nobody
//    else could have put it there. The last element of a path that is written is never
//    followed;
//  - the file at the end must be a regular file owned by root or the path's user, with a
//    single link unless it lies in a directory that only root can change;
//  - a ".." element in the given path is refused (it may appear inside a trusted link).
// Every refusal wraps ErrUnsafePath().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/fileutil/files.h"

namespace vezevodu::fileutil {

// Every refusal by the rules above wraps ErrUnsafePath() (files.h); every refusal of a file
// larger than a reader's limit wraps ErrFileTooLarge().

// True when `e` (or an error it wraps) is a system call failure with errno ENOENT.
bool IsNotFound(const base::Error& e);

struct WalkOptions {
  // Create missing directories (mode 0755 before the umask).
  bool create_dirs = false;
  // The uid of the user the path belongs to; inferred from the first non-root owner when
  // absent.
  std::optional<uid_t> owner;
};

// An opened, checked directory and the element of the path that follows it.
struct Location {
  base::UniqueFd dir;
  // The last element of the path (a file or directory inside `dir`); empty for OpenDir.
  std::string name;
  // Only root can change `dir`.
  bool dir_root_only = false;
  // `dir` was created by this walk.
  bool dir_created = false;
  // The path's user as known after the walk.
  std::optional<uid_t> owner;
  // The path as given, for messages.
  std::string path;
};

// Walks to the directory that holds the last element of `path`.
base::Result<Location> OpenParent(std::string_view path, const WalkOptions& options);

// Walks to the directory named by the whole of `path`.
base::Result<Location> OpenDir(std::string_view path, const WalkOptions& options);

struct OpenedFile {
  base::UniqueFd fd;
  struct stat st {};
};

// Opens `name` inside `loc.dir` as a regular file with `flags` (O_RDONLY, O_WRONLY or
// O_RDWR, optionally O_CREAT with `mode`), never following a link and never truncating,
// and checks it by the rules above. Updates `loc.owner` when it learns the path's user.
base::Result<OpenedFile> OpenRegularAt(Location& loc, const std::string& name, int flags,
                                       mode_t mode = 0666);

// Walks `path` and opens its file for reading, following a last-element link only when
// it may be trusted by the rules above.
base::Result<OpenedFile> OpenForRead(std::string_view path, const WalkOptions& options);

// Checks an opened directory (`st` from fstat) that lies inside `loc.dir` by the rules
// above and updates `loc.owner`.
base::Error CheckDirectory(Location& loc, const std::string& name, const struct stat& st);

// Reads the whole file from offset 0.
base::Result<std::string> ReadAll(int fd);
// Reads the whole file from offset 0 unless it holds more than `limit` bytes: a file whose
// size (from fstat) is above the limit is refused before anything is read, and one that
// grows past it while being read is refused once `limit` + 1 bytes have arrived. The
// refusal names `path` and the limit and wraps ErrFileTooLarge().
base::Result<std::string> ReadAllWithin(int fd, size_t limit, std::string_view path);
// Writes all of `data` at `offset`, retrying short writes.
base::Error WriteAllAt(int fd, std::string_view data, off_t offset);

// fsync and close of `fd`; a failure is "fsync <what>: <why>" / "close <what>: <why>".
base::Error Fsync(int fd, std::string_view what);
base::Error Close(base::UniqueFd& fd, std::string_view what);

}  // namespace vezevodu::fileutil
