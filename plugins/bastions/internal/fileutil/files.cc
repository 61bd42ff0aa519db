/*
 * Creates, reads, writes, copies and removes files by path and hands them to users, doing the work
 * on descriptors that the directory walk of secure_fs.h has opened and checked. The two create
 * operations share OpenOrCreate, which opens the file, and SyncAndClose, which must follow it to
 * make the file durable; ownership is changed between the two. Both reads go through ReadWithin,
 * and CopyFile is ReadFile followed by WriteFile. IsExist asks by path alone, so its answer serves
 * for early exits while the later open decides what really happens. Nothing is locked or
 * remembered between calls.
 */
#include "plugins/bastions/internal/fileutil/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/base/fd.h"
#include "core/base/path.h"
#include "plugins/bastions/internal/accounts/accounts.h"
#include "plugins/bastions/internal/fileutil/messages.h"
#include "plugins/bastions/internal/fileutil/secure_fs.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::fileutil {

namespace {

// The kErr texts become returned errors, the kMsg texts below are log messages. This one also
// answers a path without "/" in OpenOrCreate.
constexpr std::string_view kErrEmptyDirectory = "cannot create empty path directory";
constexpr std::string_view kErrEmptyChange = "cannot change empty path file";
constexpr std::string_view kErrEmptyCreate = "cannot create empty path file";
constexpr std::string_view kErrEmptyCopy =
    "both source and destination files need to be non-empty paths";
constexpr std::string_view kErrEmptyRemove = "cannot remove empty path file";

constexpr std::string_view kMsgCreateDirFailed = "Failed to create the directory";
constexpr std::string_view kMsgNoUidGid = "Failed to get uid gid for user";
constexpr std::string_view kMsgChownFailed = "Failed to change file owner";
constexpr std::string_view kMsgSkipCreate =
    "Skip creating the file as it already exists and allowOverwrite is set to false";
constexpr std::string_view kMsgCreateForUserFailed = "Failed to create file";
constexpr std::string_view kMsgCreated = "Creat file";
constexpr std::string_view kMsgCreateFailed = "Failed to create the file";
constexpr std::string_view kMsgCloseFailed = "Failed to close the file";
constexpr std::string_view kMsgOpenForWriteFailed = "Failed to create file while writing to";
constexpr std::string_view kMsgSkipRemove = "Skip removing the file as it does not exist";
constexpr std::string_view kMsgRemoveFailed = "Failed to remove the file";

logger::Logger& Log() { return pluginlogger::Get(); }

// The whole text must be a decimal number that fits 32 bits: "1000" gives 1000, while "1000x"
// stops before the end, "4294967296" is out of range and "" has no digits, so each of these is an
// error.
base::Result<uint32_t> ParseId(std::string_view text, std::string_view what,
                               const std::string& user) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Errorf("invalid {} \"{}\" of user {}", what, text, user);
  }
  return value;
}

// Whether the directory `dir` is the user's home directory or lies below it, by the text of
// both paths. A home directory that is not absolute, or is "/", contains nothing: every
// path would lie below "/".
bool InsideHomeOf(const std::string& dir, const std::string& user_name) {
  base::Result<std::string> home = accounts::GetUserHomeDir(user_name);
  // A failed lookup counts as outside the home, so the caller then leaves the directory with root.
  if (!home.ok() || home->empty() || home->front() != '/') return false;
  const std::string h = base::CleanPath(*home);
  const std::string d = base::CleanPath(dir);
  if (h == "/") return false;
  // The character after the prefix must be "/": with h = "/home/ann", d = "/home/ann/.ssh" has it
  // at index 9, while "/home/anna" has "a" there and is outside.
  return d == h || (d.size() > h.size() && d.starts_with(h) && d[h.size()] == '/');
}

// Opens (creating as needed) the file at `path` and its directories; `created` tells
// whether the file is new. Failures are logged as CreateFile logs them.
struct CreatedFile {
  // Keeps the directory's descriptor open after the file is opened, for the later fchown and fsync
  // of that same directory.
  Location loc;
  OpenedFile file;
  bool created = false;
};

base::Result<CreatedFile> OpenOrCreate(const std::string& path, bool allow_overwrite,
                                       const WalkOptions& options) {
  const std::string dir_part = DirectoryPart(path);
  // "keys" has no directory part and is refused here, while "/keys" has "/" and goes on.
  if (dir_part.empty()) {
    base::Error err = base::Error::New(std::string(kErrEmptyDirectory));
    Log().Error(kMsgCreateDirFailed, "directoryPath", dir_part, "error", err);
    return err;
  }
  base::Result<Location> loc = OpenParent(path, options);
  if (!loc.ok()) {
    // Creating the directory failed: its own entry, then the file's.
    Log().Error(kMsgCreateDirFailed, "path", dir_part, "error", loc.error());
    Log().Error(kMsgCreateDirFailed, "directoryPath", dir_part, "error", loc.error());
    return loc.error();
  }
  CreatedFile out;
  out.loc = std::move(*loc);
  const std::string name = out.loc.name;
  // O_EXCL makes the open itself tell whether the file is new, with no gap between a check and the
  // creation. A link at this name also gives EEXIST; the second open, without O_CREAT, then
  // refuses it.
  base::Result<OpenedFile> file =
      OpenRegularAt(out.loc, name, O_RDWR | O_CREAT | O_EXCL, kNewFileMode);
  out.created = file.ok();
  if (!file.ok() && base::PosixErrno(file.error()) == EEXIST) {
    file = OpenRegularAt(out.loc, name, O_RDWR);
  }
  base::Error err = file.ok() ? base::Error() : file.error();
  // Emptied only after OpenRegularAt accepted the file, so a refused file keeps its content.
  // Without allow_overwrite, a file that appeared after the caller's IsExist check keeps its
  // content too.
  if (!err && !out.created && allow_overwrite && ::ftruncate(file->fd.get(), 0) != 0) {
    err = base::PosixError(fmt::format("truncate {}", name), errno);
  }
  if (err) {
    Log().Error(kMsgCreateFailed, "path", path, "error", err);
    return err;
  }
  out.file = std::move(*file);
  return out;
}

// Makes a created file durable (its content and its directory entry) and closes it.
base::Error SyncAndClose(CreatedFile& f, const std::string& path) {
  base::Error result = Fsync(f.file.fd.get(), path);
  if (result) Log().Error(kMsgSyncFailed, "path", path, "error", result);
  // A new file also needs its directory synced, or its name could be lost in a crash although its
  // content was written. A file that already existed has its entry.
  if (!result && f.created) {
    result = Fsync(f.loc.dir.get(), path);
    if (result) Log().Error(kMsgSyncFailed, "path", path, "error", result);
  }
  // Closes even after a failed sync, so the descriptor is not held; the first error is the one
  // returned.
  if (base::Error err = Close(f.file.fd, path)) {
    Log().Error(kMsgCloseFailed, "path", path, "error", err);
    if (!result) result = err;
  }
  return result;
}

// ReadFile, refusing a file above `limit` when one is given.
base::Result<std::string> ReadWithin(const std::string& path, std::optional<size_t> limit) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyRead));
  // No owner is given, so the walk takes the first non-root owner it meets as the path's user and
  // refuses a different one after that.
  base::Result<OpenedFile> file = OpenForRead(path, {});
  if (!file.ok()) {
    // ENOENT from a missing directory on the way counts as well as a missing file. Both become the
    // shared error, so that callers can test for it with Is().
    if (IsNotFound(file.error())) {
      Log().Error(kMsgReadFailed, "path", path, "error", ErrFileNotFound());
      return ErrFileNotFound();
    }
    Log().Error(kMsgReadFailed, "path", path, "error", file.error());
    return file.error();
  }
  base::Result<std::string> content =
      limit ? ReadAllWithin(file->fd.get(), *limit, path) : ReadAll(file->fd.get());
  if (!content.ok()) Log().Error(kMsgReadFailed, "path", path, "error", content.error());
  return content;
}

}  // namespace

const base::Error& ErrFileNotFound() {
  static const base::Error err = base::Error::New("file is not found");
  return err;
}

// "/a/b" gives "/a/", "/b" gives "/", and "b" gives "".
std::string DirectoryPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

// Links are followed, so a link whose target is missing counts as absent. With a failure such as
// EACCES the path counts as existing, and CreateFile without allow_overwrite then skips it.
bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Error CreateDirectory(const std::string& path) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyDirectory));
  if (IsExist(path)) return {};
  // The walk itself makes the missing directories; the descriptor it ends with is not needed and
  // closes on return.
  base::Result<Location> loc = OpenDir(path, {.create_dirs = true});
  if (!loc.ok()) {
    Log().Error(kMsgCreateDirFailed, "path", path, "error", loc.error());
    return loc.error();
  }
  return {};
}

base::Error ChangeFileOwner(const std::string& path, const std::string& user_name) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyChange));
  // Both ids are looked up and parsed before the path is touched, so a bad account entry changes
  // nothing.
  base::Result<accounts::UidGid> ids = accounts::GetUserUidAndGid(user_name);
  if (!ids.ok()) {
    Log().Error(kMsgNoUidGid, "username", user_name);
    return ids.error();
  }
  base::Result<uint32_t> uid = ParseId(ids->uid, "uid", user_name);
  if (!uid.ok()) return uid.error();
  base::Result<uint32_t> gid = ParseId(ids->gid, "gid", user_name);
  if (!gid.ok()) return gid.error();

  base::Error err;
  base::Result<Location> loc = OpenParent(path, {.owner = *uid});
  if (!loc.ok()) {
    err = loc.error();
  } else {
    // Opened without following a link; a directory or a regular file only. O_NONBLOCK keeps a
    // planted FIFO from blocking the open.
    base::UniqueFd fd(::openat(loc->dir.get(), loc->name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid()) {
      // With O_NOFOLLOW, ELOOP means that the last element is a link. It is reported as a refusal,
      // so callers can tell it from a system error.
      err = errno == ELOOP ? base::Wrapf(ErrUnsafePath(), "unsafe path {}: {} is a symbolic link",
                                         path, loc->name)
                           : base::PosixError(fmt::format("open {}", loc->name), errno);
    } else if (::fstat(fd.get(), &st) != 0) {
      err = base::PosixError(fmt::format("stat {}", loc->name), errno);
    } else if (S_ISDIR(st.st_mode)) {
      // Stricter than the walk: a shared sticky directory such as /tmp may be passed through, but
      // is refused as the target.
      err = CheckDirectory(*loc, loc->name, st);
    } else {
      // The first open only told the kind of object. OpenRegularAt opens the name again and checks
      // type, owner and link count on the new descriptor, which is the one given to fchown.
      fd.reset();
      base::Result<OpenedFile> file = OpenRegularAt(*loc, loc->name, O_RDONLY);
      if (file.ok()) {
        fd = std::move(file->fd);
      } else {
        err = file.error();
      }
    }
    // Works on the checked descriptor, so a rename of the path after the checks cannot redirect
    // the change.
    if (!err && ::fchown(fd.get(), *uid, *gid) != 0) {
      err = base::PosixError(fmt::format("chown {}", path), errno);
    }
  }
  if (err) Log().Error(kMsgChownFailed, "path", path);
  return err;
}

base::Error CreateFile(const std::string& path, bool allow_overwrite) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyCreate));
  // Skipping counts as success: callers get no error and cannot tell from the result that the file
  // was already there.
  if (IsExist(path) && !allow_overwrite) {
    Log().Info(kMsgSkipCreate, "path", path);
    return {};
  }
  base::Result<CreatedFile> f = OpenOrCreate(path, allow_overwrite, {.create_dirs = true});
  if (!f.ok()) return f.error();
  return SyncAndClose(*f, path);
}

base::Error CreateFileForUser(const std::string& path, bool allow_overwrite,
                              const std::string& user_name) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyCreate));
  if (IsExist(path) && !allow_overwrite) {
    Log().Info(kMsgSkipCreate, "path", path);
    return {};
  }
  // The user's ids are needed before the walk: every directory on the way must belong to
  // root or to this user.
  const std::string dir_part = DirectoryPart(path);
  base::Result<accounts::UidGid> ids = accounts::GetUserUidAndGid(user_name);
  // A failed lookup is carried into both results, so id_err below covers the lookup and both
  // conversions, with the uid's error first.
  base::Result<uint32_t> uid =
      ids.ok() ? ParseId(ids->uid, "uid", user_name) : base::Result<uint32_t>(ids.error());
  base::Result<uint32_t> gid =
      ids.ok() ? ParseId(ids->gid, "gid", user_name) : base::Result<uint32_t>(ids.error());
  if (!ids.ok()) Log().Error(kMsgNoUidGid, "username", user_name);
  base::Error id_err = !uid.ok() ? uid.error() : gid.error();
  if (id_err) {
    Log().Error(kMsgChownFailed, "directoryPath", dir_part, "error", id_err);
    return id_err;
  }

  base::Result<CreatedFile> f =
      OpenOrCreate(path, allow_overwrite, {.create_dirs = true, .owner = *uid});
  if (!f.ok()) {
    Log().Error(kMsgCreateForUserFailed, "path", path, "error", f.error());
    return f.error();
  }
  Log().Info(kMsgCreated, "path", path);
  // Only a directory that this call created inside the user's home is handed over. Any
  // other may be shared (a pattern such as /srv/keys/%u puts every user's file in one, and
  // the first file creates it): given to one user, it would let that user plant or replace
  // every other user's keys file.
  const bool give_dir = f->loc.dir_created && InsideHomeOf(dir_part, user_name);
  if (give_dir && ::fchown(f->loc.dir.get(), *uid, *gid) != 0) {
    base::Error err = base::PosixError(fmt::format("chown {}", dir_part), errno);
    Log().Error(kMsgChownFailed, "directoryPath", dir_part, "error", err);
    (void)SyncAndClose(*f, path);
    // The ownership error is what the caller gets; a sync or close failure here shows in the log
    // alone.
    return err;
  }
  base::Error err;
  // Done before the sync, so that the fsync covers the new owner as well as the file. A failure
  // does not skip the sync, and is returned ahead of a sync error.
  if (::fchown(f->file.fd.get(), *uid, *gid) != 0) {
    err = base::PosixError(fmt::format("chown {}", path), errno);
    Log().Error(kMsgChownFailed, "path", path, "error", err);
  }
  base::Error synced = SyncAndClose(*f, path);
  return err ? err : synced;
}

base::Error WriteFile(const std::string& path, std::string_view data) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyWrite));
  // Missing directories are not created here, so a path below one fails.
  base::Result<Location> loc = OpenParent(path, {});
  base::Result<OpenedFile> file =
      loc.ok() ? OpenRegularAt(*loc, loc->name, O_WRONLY | O_CREAT, kNewFileMode)
               : base::Result<OpenedFile>(loc.error());
  base::Error err = file.ok() ? base::Error() : file.error();
  // Truncated after the checks rather than with O_TRUNC in the open, so a file that OpenRegularAt
  // refuses is not emptied. From here the old content is gone: a failed write leaves the file
  // empty or partly written.
  if (!err && ::ftruncate(file->fd.get(), 0) != 0) err = base::PosixError("truncate", errno);
  if (err) {
    Log().Error(kMsgOpenForWriteFailed, "path", path, "error", err);
    return err;
  }
  if (base::Error write_err = WriteAllAt(file->fd.get(), data, 0)) {
    Log().Error(kMsgWriteFailed, "path", path, "bytes size", std::to_string(data.size()), "error",
                write_err);
    (void)Close(file->fd, path);
    return write_err;
  }
  // The close is checked because some file systems report a delayed write failure only then.
  if (base::Error close_err = Close(file->fd, path)) {
    Log().Error(kMsgCloseFailed, "path", path, "error", close_err);
    return close_err;
  }
  Log().Info(kMsgWritten, "path", path, "bytes size", std::to_string(data.size()));
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  return ReadWithin(path, std::nullopt);
}

base::Result<std::string> ReadFileWithin(const std::string& path, size_t limit) {
  return ReadWithin(path, limit);
}

// Logs the error itself, so callers just return it; the wrapped identity lets them test for
// ErrFileNotFound().
base::Error SourceMissingError(const std::string& source) {
  base::Error err = base::Wrapf(ErrFileNotFound(),
                                "failed to copy file, source file does not exist at {}", source);
  Log().Error(err.Text());
  return err;
}

base::Error CopyFile(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return base::Error::New(std::string(kErrEmptyCopy));
  if (!IsExist(source)) return SourceMissingError(source);
  // The source is read fully into memory before the destination is opened, so a failed read leaves
  // the destination as it was. If the source vanishes after the check above, ReadFile still
  // returns ErrFileNotFound().
  base::Result<std::string> content = ReadFile(source);
  if (!content.ok()) {
    Log().Error(kMsgReadSourceFailed, "path", source, "error", content.error());
    return content.error();
  }
  base::Error err = WriteFile(destination, *content);
  if (err) Log().Error(kMsgWriteDestFailed, "path", destination, "error", err);
  return err;
}

base::Error RemoveFile(const std::string& path) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyRemove));
  base::Result<Location> loc = OpenParent(path, {});
  base::Error err = loc.ok() ? base::Error() : loc.error();
  struct stat st;
  // Looks at the entry itself, so a link is removed and its target stays.
  if (!err && ::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = base::PosixError(fmt::format("stat {}", path), errno);
  }
  // A missing parent directory counts as already removed, just like a missing entry.
  if (IsNotFound(err)) {
    Log().Info(kMsgSkipRemove, "path", path);
    return {};
  }
  // A directory needs AT_REMOVEDIR, which fails unless it is empty; nothing is removed
  // recursively. st is read only when the fstatat above succeeded.
  if (!err &&
      ::unlinkat(loc->dir.get(), loc->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    err = base::PosixError(fmt::format("remove {}", path), errno);
  }
  if (err) Log().Error(kMsgRemoveFailed, "path", path, "error", err);
  return err;
}

}  // namespace vezevodu::fileutil
