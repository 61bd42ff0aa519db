#include "plugins/bastions/internal/helper/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "agent/common/base/path.h"
#include "plugins/bastions/internal/helper/files_testing.h"
#include "plugins/bastions/internal/helper/secure_fs.h"
#include "plugins/bastions/internal/helper/users.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::helper {

namespace {

using securefs::Location;
using securefs::OpenedFile;
using securefs::PathError;

constexpr mode_t kFileMode = 0666;
constexpr std::string_view kBackupSuffix = "_backup";
constexpr std::string_view kTempSuffix = "_temp";

constexpr std::string_view kErrEmptyDirectory = "cannot create empty path directory";
constexpr std::string_view kErrEmptyChange = "cannot change empty path file";
constexpr std::string_view kErrEmptyCreate = "cannot create empty path file";
constexpr std::string_view kErrEmptyWrite = "cannot write empty path file";
constexpr std::string_view kErrEmptyRead = "cannot read empty path file";
constexpr std::string_view kErrEmptyCopy =
    "both source and destination files need to be non-empty paths";
constexpr std::string_view kErrEmptyRemove = "cannot remove empty path file";
constexpr std::string_view kErrEmptySafeUpdate = "cannot Safe update empty path file";

constexpr std::string_view kMsgCreateDirFailed = "Failed to create the directory";
constexpr std::string_view kMsgNoUidGid = "Failed to get uid gid for user";
constexpr std::string_view kMsgChownFailed = "Failed to change file owner";
constexpr std::string_view kMsgSkipCreate =
    "Skip creating the file as it already exists and allowOverwrite is set to false";
constexpr std::string_view kMsgCreateForUserFailed = "Failed to create file";
constexpr std::string_view kMsgCreated = "Creat file";
constexpr std::string_view kMsgCreateFailed = "Failed to create the file";
constexpr std::string_view kMsgSyncFailed = "Failed to sync the file";
constexpr std::string_view kMsgCloseFailed = "Failed to close the file";
constexpr std::string_view kMsgOpenForWriteFailed = "Failed to create file while writing to";
constexpr std::string_view kMsgWriteFailed = "Failed to write bytes to the file";
constexpr std::string_view kMsgWritten = "Successfully wrote bytes to the file";
constexpr std::string_view kMsgReadFailed = "Failed to read the file";
constexpr std::string_view kMsgReadSourceFailed = "Failed to read the source file";
constexpr std::string_view kMsgWriteDestFailed = "Failed to write into the destination file";
constexpr std::string_view kMsgSkipRemove = "Skip removing the file as it does not exist";
constexpr std::string_view kMsgRemoveFailed = "Failed to remove the file";
constexpr std::string_view kMsgRemoveTempFailed = "Error encountered during removing";
constexpr std::string_view kMsgRolledForward = "Completed an interrupted update of the file";
constexpr std::string_view kMsgDroppedTemp = "Dropped the unfinished update of the file";
constexpr std::string_view kMsgRecoverFailed =
    "Failed to complete an interrupted update of the file";
constexpr std::string_view kMsgChangedMeanwhile =
    "File changed while it was being updated, reading it again";
constexpr std::string_view kMsgRestoreFailed = "Failed to restore the file after a failed rewrite";

std::atomic<const UpdateTestHooks*> g_hooks{nullptr};

logger::Logger& Log() { return pluginlogger::Get(); }

// Wraps ErrFileNotFound(), so that callers of the copy and of the in-place updates can
// tell a missing file by identity.
base::Error SourceMissing(const std::string& source) {
  base::Error err = base::Wrapf(ErrFileNotFound(),
                                "failed to copy file, source file does not exist at {}", source);
  Log().Error(err.Text());
  return err;
}

base::Error BackupError(const std::string& path, const base::Error& inner) {
  return base::Wrapf(inner, "error encountered during creating backup copy of path: {}, error {}",
                     path, inner);
}

base::Error RecoverError(const std::string& path, const base::Error& inner) {
  return base::Wrapf(inner,
                     "error encountered during completing an interrupted update of path: {}, "
                     "error: {}",
                     path, inner);
}

base::Error ChangedError(const std::string& path, std::string_view why) {
  return base::Wrapf(ErrFileChanged(), "error encountered during updating path: {}, error: {}",
                     path, why);
}

base::Result<uint32_t> ParseId(std::string_view text, std::string_view what,
                               const std::string& user) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Errorf("invalid {} \"{}\" of user {}", what, text, user);
  }
  return value;
}

base::Error Fsync(int fd, std::string_view what) {
  if (::fsync(fd) != 0) return PathError(fmt::format("fsync {}", what), errno);
  return {};
}

base::Error Close(UniqueFd& fd, std::string_view what) {
  if (::close(fd.release()) != 0) return PathError(fmt::format("close {}", what), errno);
  return {};
}

// Empties an opened file and writes `data` into it.
base::Error Replace(int fd, std::string_view data) {
  if (::ftruncate(fd, 0) != 0) return PathError("truncate", errno);
  return securefs::WriteAllAt(fd, data, 0);
}

// Writes `data` over the file from its start, then cuts it to that length and makes it
// durable. Writing before cutting means that a file which grows (a key added at its end)
// always shows its old content to a concurrent reader such as the SSH daemon.
base::Error Rewrite(int fd, std::string_view data, const std::string& path, bool with_hooks) {
  const size_t half = data.size() / 2;
  if (base::Error err = securefs::WriteAllAt(fd, data.substr(0, half), 0)) return err;
  if (with_hooks) {
    const UpdateTestHooks* hooks = g_hooks.load();
    if (hooks != nullptr && hooks->mid_rewrite) {
      if (base::Error err = hooks->mid_rewrite(path)) return err;
    }
  }
  if (base::Error err = securefs::WriteAllAt(fd, data.substr(half), static_cast<off_t>(half))) {
    return err;
  }
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return PathError("truncate", errno);
  return Fsync(fd, path);
}

// The content of a user's file (or companion) opened as `fd`, refused above the limit.
base::Result<std::string> ReadUserFile(int fd, std::string_view path) {
  return securefs::ReadAllWithin(fd, kMaxUserFileBytes, path);
}

bool Absent(const Location& loc, const std::string& name) {
  struct stat st;
  return ::fstatat(loc.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

base::Error Unlink(const Location& loc, const std::string& name) {
  if (::unlinkat(loc.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return PathError(fmt::format("remove {}", name), errno);
  }
  return {};
}

// Writes the complete content of P_temp and fsyncs it before the name appears, so that a
// P_temp that exists is always complete. Where the file system cannot create unnamed
// files, P_temp is written under its name (then an interrupted write leaves a partial
// P_temp beside an untouched P, which recovery recognises and drops).
base::Error WriteTemp(const Location& loc, const std::string& name, std::string_view data) {
  UniqueFd fd(::openat(loc.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode));
  if (fd.valid()) {
    if (base::Error err = securefs::WriteAllAt(fd.get(), data, 0)) return err;
    if (base::Error err = Fsync(fd.get(), name)) return err;
    if (::linkat(fd.get(), "", loc.dir.get(), name.c_str(), AT_EMPTY_PATH) != 0) {
      const int err = errno;
      if (err != EPERM && err != ENOENT) return PathError(fmt::format("link {}", name), err);
      const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
      if (::linkat(AT_FDCWD, proc.c_str(), loc.dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return PathError(fmt::format("link {}", name), errno);
      }
    }
  } else {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return PathError(fmt::format("open {}", name), errno);
    }
    fd.reset(::openat(loc.dir.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.valid()) return PathError(fmt::format("open {}", name), errno);
    if (base::Error err = securefs::WriteAllAt(fd.get(), data, 0)) return err;
    if (base::Error err = Fsync(fd.get(), name)) return err;
  }
  if (base::Error err = Close(fd, name)) return err;
  return Fsync(loc.dir.get(), loc.path);
}

// Deals with a P_temp left beside P by an interrupted update. Returns true when P was
// rewritten from it.
//
// P_temp appears only once it is complete and after P_backup holds the content P had, so
// if P still equals P_backup, P was never touched and the update is dropped; otherwise P
// was being rewritten and is completed from P_temp. (A change that another program made
// to P after the interruption is overwritten here: a half-rewritten P cannot be told
// apart from an edited one.) A P_temp without P belongs to a file that is gone and is
// removed, so that it never lands in a new file of that name.
base::Result<bool> Recover(Location& loc, const std::string& name) {
  const std::string temp_name = name + std::string(kTempSuffix);
  if (Absent(loc, temp_name)) return false;
  base::Result<OpenedFile> temp = securefs::OpenRegularAt(loc, temp_name, O_RDONLY);
  if (!temp.ok()) return temp.error();
  base::Result<OpenedFile> file = securefs::OpenRegularAt(loc, name, O_RDWR);
  if (!file.ok()) {
    if (!securefs::IsNotFound(file.error())) return file.error();
    if (base::Error err = Unlink(loc, temp_name)) return err;
    Log().Info(kMsgDroppedTemp, "path", loc.path);
    return false;
  }
  base::Result<std::string> next = ReadUserFile(temp->fd.get(), TempPath(loc.path));
  if (!next.ok()) return next.error();
  base::Result<std::string> current = ReadUserFile(file->fd.get(), loc.path);
  if (!current.ok()) return current.error();

  const std::string backup_name = name + std::string(kBackupSuffix);
  bool untouched = false;
  if (!Absent(loc, backup_name)) {
    base::Result<OpenedFile> backup = securefs::OpenRegularAt(loc, backup_name, O_RDONLY);
    if (!backup.ok()) return backup.error();
    base::Result<std::string> before = ReadUserFile(backup->fd.get(), BackupPath(loc.path));
    if (!before.ok()) return before.error();
    untouched = *before == *current;
  }
  if (!untouched) {
    if (base::Error err = Rewrite(file->fd.get(), *next, loc.path, false)) return err;
  }
  if (base::Error err = Unlink(loc, temp_name)) return err;
  if (base::Error err = Fsync(loc.dir.get(), loc.path)) return err;
  Log().Info(untouched ? kMsgDroppedTemp : kMsgRolledForward, "path", loc.path);
  return !untouched;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// P is still the file that was read: the same inode under its name, with the same size
// and modification time.
bool Unchanged(const Location& loc, const std::string& name, const OpenedFile& file) {
  struct stat by_name;
  struct stat by_fd;
  if (::fstatat(loc.dir.get(), name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(file.fd.get(), &by_fd) != 0) return false;
  return SameFile(by_name, file.st) && SameFile(by_fd, file.st);
}

enum class Outcome { kDone, kRetry };

// One attempt of the journal described in files.h.
base::Result<Outcome> UpdateOnce(const std::string& path, const FileEdit& edit,
                                 bool fail_if_rolled_forward) {
  const std::string temp_path = TempPath(path);
  base::Result<Location> loc = securefs::OpenParent(path, {});
  if (!loc.ok()) {
    if (securefs::IsNotFound(loc.error())) return BackupError(path, SourceMissing(path));
    Log().Error(kMsgReadFailed, "path", path, "error", loc.error());
    return BackupError(path, loc.error());
  }
  const std::string name = loc->name;
  base::Result<bool> rolled = Recover(*loc, name);
  if (!rolled.ok()) {
    Log().Error(kMsgRecoverFailed, "path", path, "error", rolled.error());
    return RecoverError(path, rolled.error());
  }
  if (*rolled && fail_if_rolled_forward) {
    base::Error err =
        ChangedError(path, "an interrupted update was completed first; read the file again");
    Log().Error(err.Text());
    return err;
  }

  base::Result<OpenedFile> file = securefs::OpenRegularAt(*loc, name, O_RDWR);
  if (!file.ok()) {
    if (securefs::IsNotFound(file.error())) return BackupError(path, SourceMissing(path));
    Log().Error(kMsgReadSourceFailed, "path", path, "error", file.error());
    return BackupError(path, file.error());
  }
  base::Result<std::string> current = ReadUserFile(file->fd.get(), path);
  if (!current.ok()) {
    Log().Error(kMsgReadSourceFailed, "path", path, "error", current.error());
    return BackupError(path, current.error());
  }
  base::Result<std::optional<std::string>> edited = edit(*current);
  if (!edited.ok()) return edited.error();
  if (!edited->has_value()) return Outcome::kDone;
  const std::string& next = **edited;
  // A file the plugin could no longer read back would keep whatever it holds for good (a
  // key could be added, never removed): nothing above the limit is written.
  if (next.size() > kMaxUserFileBytes) {
    base::Error err = base::Wrapf(ErrFileTooLarge(),
                                  "error encountered during writing path: {}, error: the new "
                                  "content ({} bytes) is larger than the limit of {} bytes",
                                  temp_path, next.size(), kMaxUserFileBytes);
    Log().Error(kMsgWriteFailed, "path", temp_path, "bytes size", next.size(), "error", err);
    return err;
  }

  // The backup: exactly the content that was read.
  const std::string backup_name = name + std::string(kBackupSuffix);
  base::Result<OpenedFile> backup =
      securefs::OpenRegularAt(*loc, backup_name, O_WRONLY | O_CREAT, kFileMode);
  base::Error backup_err = backup.ok() ? Replace(backup->fd.get(), *current) : backup.error();
  if (!backup_err) backup_err = Fsync(backup->fd.get(), backup_name);
  if (!backup_err) backup_err = Close(backup->fd, backup_name);
  if (backup_err) {
    Log().Error(kMsgWriteDestFailed, "path", BackupPath(path), "error", backup_err);
    return BackupError(path, backup_err);
  }

  // The journal: P_temp can only exist here if something planted it since Recover.
  if (base::Error err = WriteTemp(*loc, name + std::string(kTempSuffix), next)) {
    Log().Error(kMsgWriteFailed, "path", temp_path, "bytes size", next.size(), "error", err);
    return base::Wrapf(err, "error encountered during writing path: {}, error: {}", temp_path, err);
  }

  if (const UpdateTestHooks* hooks = g_hooks.load(); hooks != nullptr && hooks->before_recheck) {
    hooks->before_recheck(path);
  }
  if (!Unchanged(*loc, name, *file)) {
    // Another program changed P since it was read: the new content would undo its change.
    // Drop the journal entry before anything else, so that no later recovery applies it.
    if (base::Error err = Unlink(*loc, name + std::string(kTempSuffix))) {
      Log().Warn(kMsgRemoveTempFailed, "path", temp_path, "error", err);
      return base::Wrapf(err, "error encountered during writing path: {}, error: {}", temp_path,
                         err);
    }
    (void)Fsync(loc->dir.get(), path);
    Log().Info(kMsgChangedMeanwhile, "path", path);
    return Outcome::kRetry;
  }

  if (base::Error err = Rewrite(file->fd.get(), next, path, true)) {
    Log().Error(kMsgWriteFailed, "path", path, "bytes size", next.size(), "error", err);
    // Put the previous content back. Once that holds, the journal entry must go: the update
    // failed and must not be completed later. If it does not hold, P_temp stays and the
    // next operation on P completes the update from it.
    if (base::Error restore = Rewrite(file->fd.get(), *current, path, false)) {
      Log().Error(kMsgRestoreFailed, "path", path, "error", restore);
    } else if (base::Error unlink = Unlink(*loc, name + std::string(kTempSuffix))) {
      Log().Warn(kMsgRemoveTempFailed, "path", temp_path, "error", unlink);
    } else {
      (void)Fsync(loc->dir.get(), path);
    }
    return base::Wrapf(err, "error encountered during copying {} to {}, error: {}", temp_path, path,
                       err);
  }

  if (base::Error err = Unlink(*loc, name + std::string(kTempSuffix))) {
    Log().Warn(kMsgRemoveTempFailed, "path", temp_path, "error", err);
  } else {
    (void)Fsync(loc->dir.get(), path);
  }
  Log().Info(kMsgWritten, "path", path, "bytes size", std::to_string(next.size()));
  return Outcome::kDone;
}

base::Error Update(const std::string& path, const FileEdit& edit, bool fail_if_rolled_forward) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptySafeUpdate));
  for (int attempt = 0; attempt < kMaxEditAttempts; ++attempt) {
    base::Result<Outcome> outcome = UpdateOnce(path, edit, fail_if_rolled_forward);
    if (!outcome.ok()) return outcome.error();
    if (*outcome == Outcome::kDone) return {};
  }
  base::Error err = ChangedError(path, ErrFileChanged().Text());
  Log().Error(err.Text());
  return err;
}

// Whether the directory `dir` is the user's home directory or lies below it, by the text of
// both paths. A home directory that is not absolute, or is "/", contains nothing: every
// path would lie below "/".
bool InsideHomeOf(const std::string& dir, const std::string& user_name) {
  base::Result<std::string> home = GetUserHomeDir(user_name);
  if (!home.ok() || home->empty() || home->front() != '/') return false;
  const std::string h = base::CleanPath(*home);
  const std::string d = base::CleanPath(dir);
  if (h == "/") return false;
  return d == h || (d.size() > h.size() && d.starts_with(h) && d[h.size()] == '/');
}

// Opens (creating as needed) the file at `path` and its directories; `created` tells
// whether the file is new. Failures are logged as CreateFile logs them.
struct CreatedFile {
  Location loc;
  OpenedFile file;
  bool created = false;
};

base::Result<CreatedFile> OpenOrCreate(const std::string& path, bool allow_overwrite,
                                       const securefs::WalkOptions& options) {
  const std::string dir_part = DirectoryPart(path);
  if (dir_part.empty()) {
    base::Error err = base::Error::New(std::string(kErrEmptyDirectory));
    Log().Error(kMsgCreateDirFailed, "directoryPath", dir_part, "error", err);
    return err;
  }
  base::Result<Location> loc = securefs::OpenParent(path, options);
  if (!loc.ok()) {
    // Creating the directory failed: its own entry, then the file's.
    Log().Error(kMsgCreateDirFailed, "path", dir_part, "error", loc.error());
    Log().Error(kMsgCreateDirFailed, "directoryPath", dir_part, "error", loc.error());
    return loc.error();
  }
  CreatedFile out;
  out.loc = std::move(*loc);
  const std::string name = out.loc.name;
  base::Result<OpenedFile> file =
      securefs::OpenRegularAt(out.loc, name, O_RDWR | O_CREAT | O_EXCL, kFileMode);
  out.created = file.ok();
  if (!file.ok() && file.error().As<securefs::PathErrorDetail>() != nullptr &&
      file.error().As<securefs::PathErrorDetail>()->err() == EEXIST) {
    file = securefs::OpenRegularAt(out.loc, name, O_RDWR);
  }
  base::Error err = file.ok() ? base::Error() : file.error();
  if (!err && !out.created && allow_overwrite && ::ftruncate(file->fd.get(), 0) != 0) {
    err = PathError(fmt::format("truncate {}", name), errno);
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
  if (!result && f.created) {
    result = Fsync(f.loc.dir.get(), path);
    if (result) Log().Error(kMsgSyncFailed, "path", path, "error", result);
  }
  if (base::Error err = Close(f.file.fd, path)) {
    Log().Error(kMsgCloseFailed, "path", path, "error", err);
    if (!result) result = err;
  }
  return result;
}

// ReadFile, refusing a file above `limit` when one is given.
base::Result<std::string> ReadFileWithin(const std::string& path, std::optional<size_t> limit) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyRead));
  base::Result<OpenedFile> file = securefs::OpenForRead(path, {});
  if (!file.ok()) {
    if (securefs::IsNotFound(file.error())) {
      Log().Error(kMsgReadFailed, "path", path, "error", ErrFileNotFound());
      return ErrFileNotFound();
    }
    Log().Error(kMsgReadFailed, "path", path, "error", file.error());
    return file.error();
  }
  base::Result<std::string> content = limit ? securefs::ReadAllWithin(file->fd.get(), *limit, path)
                                            : securefs::ReadAll(file->fd.get());
  if (!content.ok()) Log().Error(kMsgReadFailed, "path", path, "error", content.error());
  return content;
}

}  // namespace

ScopedUpdateTestHooks::ScopedUpdateTestHooks(UpdateTestHooks hooks)
    : hooks_(std::move(hooks)), previous_(g_hooks.load()) {
  g_hooks.store(&hooks_);
}

ScopedUpdateTestHooks::~ScopedUpdateTestHooks() { g_hooks.store(previous_); }

const base::Error& ErrFileNotFound() {
  static const base::Error err = base::Error::New("file is not found");
  return err;
}

const base::Error& ErrUnsafePath() { return securefs::ErrUnsafePath(); }

const base::Error& ErrFileTooLarge() { return securefs::ErrFileTooLarge(); }

const base::Error& ErrFileChanged() {
  static const base::Error err = base::Error::New("file changed while it was being updated");
  return err;
}

std::string BackupPath(std::string_view path) {
  return std::string(path) + std::string(kBackupSuffix);
}
std::string TempPath(std::string_view path) { return std::string(path) + std::string(kTempSuffix); }

std::string DirectoryPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash + 1));
}

bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Error CreateDirectory(const std::string& path) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyDirectory));
  if (IsExist(path)) return {};
  base::Result<Location> loc = securefs::OpenDir(path, {.create_dirs = true});
  if (!loc.ok()) {
    Log().Error(kMsgCreateDirFailed, "path", path, "error", loc.error());
    return loc.error();
  }
  return {};
}

base::Error ChangeFileOwner(const std::string& path, const std::string& user_name) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyChange));
  base::Result<UidGid> ids = GetUserUidAndGid(user_name);
  if (!ids.ok()) {
    Log().Error(kMsgNoUidGid, "username", user_name);
    return ids.error();
  }
  base::Result<uint32_t> uid = ParseId(ids->uid, "uid", user_name);
  if (!uid.ok()) return uid.error();
  base::Result<uint32_t> gid = ParseId(ids->gid, "gid", user_name);
  if (!gid.ok()) return gid.error();

  base::Error err;
  base::Result<Location> loc = securefs::OpenParent(path, {.owner = *uid});
  if (!loc.ok()) {
    err = loc.error();
  } else {
    // Opened without following a link; a directory or a regular file only. O_NONBLOCK keeps a
    // planted FIFO from blocking the open.
    UniqueFd fd(::openat(loc->dir.get(), loc->name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid()) {
      err = errno == ELOOP ? base::Wrapf(ErrUnsafePath(), "unsafe path {}: {} is a symbolic link",
                                         path, loc->name)
                           : PathError(fmt::format("open {}", loc->name), errno);
    } else if (::fstat(fd.get(), &st) != 0) {
      err = PathError(fmt::format("stat {}", loc->name), errno);
    } else if (S_ISDIR(st.st_mode)) {
      err = securefs::CheckDirectory(*loc, loc->name, st);
    } else {
      fd.reset();
      base::Result<OpenedFile> file = securefs::OpenRegularAt(*loc, loc->name, O_RDONLY);
      if (file.ok()) {
        fd = std::move(file->fd);
      } else {
        err = file.error();
      }
    }
    if (!err && ::fchown(fd.get(), *uid, *gid) != 0) {
      err = PathError(fmt::format("chown {}", path), errno);
    }
  }
  if (err) Log().Error(kMsgChownFailed, "path", path);
  return err;
}

base::Error CreateFile(const std::string& path, bool allow_overwrite) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyCreate));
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
  base::Result<UidGid> ids = GetUserUidAndGid(user_name);
  base::Result<uint32_t> uid =
      ids.ok() ? ParseId(ids->uid, "uid", user_name) : base::Result<uint32_t>(0u, ids.error());
  base::Result<uint32_t> gid =
      ids.ok() ? ParseId(ids->gid, "gid", user_name) : base::Result<uint32_t>(0u, ids.error());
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
    base::Error err = PathError(fmt::format("chown {}", dir_part), errno);
    Log().Error(kMsgChownFailed, "directoryPath", dir_part, "error", err);
    (void)SyncAndClose(*f, path);
    return err;
  }
  base::Error err;
  if (::fchown(f->file.fd.get(), *uid, *gid) != 0) {
    err = PathError(fmt::format("chown {}", path), errno);
    Log().Error(kMsgChownFailed, "path", path, "error", err);
  }
  base::Error synced = SyncAndClose(*f, path);
  return err ? err : synced;
}

base::Error WriteFile(const std::string& path, std::string_view data) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyWrite));
  base::Result<Location> loc = securefs::OpenParent(path, {});
  base::Result<OpenedFile> file =
      loc.ok() ? securefs::OpenRegularAt(*loc, loc->name, O_WRONLY | O_CREAT, kFileMode)
               : base::Result<OpenedFile>(OpenedFile{}, loc.error());
  base::Error err = file.ok() ? base::Error() : file.error();
  if (!err && ::ftruncate(file->fd.get(), 0) != 0) err = PathError("truncate", errno);
  if (err) {
    Log().Error(kMsgOpenForWriteFailed, "path", path, "error", err);
    return err;
  }
  if (base::Error write_err = securefs::WriteAllAt(file->fd.get(), data, 0)) {
    Log().Error(kMsgWriteFailed, "path", path, "bytes size", std::to_string(data.size()), "error",
                write_err);
    (void)Close(file->fd, path);
    return write_err;
  }
  if (base::Error close_err = Close(file->fd, path)) {
    Log().Error(kMsgCloseFailed, "path", path, "error", close_err);
    return close_err;
  }
  Log().Info(kMsgWritten, "path", path, "bytes size", std::to_string(data.size()));
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  return ReadFileWithin(path, std::nullopt);
}

base::Error CopyFile(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return base::Error::New(std::string(kErrEmptyCopy));
  if (!IsExist(source)) return SourceMissing(source);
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
  base::Result<Location> loc = securefs::OpenParent(path, {});
  base::Error err = loc.ok() ? base::Error() : loc.error();
  struct stat st;
  if (!err && ::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = PathError(fmt::format("stat {}", path), errno);
  }
  if (securefs::IsNotFound(err)) {
    Log().Info(kMsgSkipRemove, "path", path);
    return {};
  }
  if (!err &&
      ::unlinkat(loc->dir.get(), loc->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    err = PathError(fmt::format("remove {}", path), errno);
  }
  if (err) Log().Error(kMsgRemoveFailed, "path", path, "error", err);
  return err;
}

base::Error SafeEditFile(const std::string& path, const FileEdit& edit) {
  return Update(path, edit, false);
}

base::Error SafeUpdateFile(const std::string& path, std::string_view data) {
  const std::string content(data);
  return Update(
      path,
      [&content](const std::string&) -> base::Result<std::optional<std::string>> {
        return std::optional<std::string>(content);
      },
      true);
}

base::Error ReplaceFileDurably(const std::string& path, std::string_view data) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyWrite));
  const std::string temp_path = TempPath(path);
  base::Result<Location> loc = securefs::OpenParent(path, {});
  if (!loc.ok()) {
    Log().Error(kMsgWriteFailed, "path", path, "error", loc.error());
    return loc.error();
  }
  const std::string temp_name = loc->name + std::string(kTempSuffix);
  base::Result<OpenedFile> temp =
      securefs::OpenRegularAt(*loc, temp_name, O_WRONLY | O_CREAT, kFileMode);
  base::Error err = temp.ok() ? Replace(temp->fd.get(), data) : temp.error();
  if (!err) err = Fsync(temp->fd.get(), temp_path);
  if (!err) err = Close(temp->fd, temp_path);
  if (!err &&
      ::renameat(loc->dir.get(), temp_name.c_str(), loc->dir.get(), loc->name.c_str()) != 0) {
    err = PathError(fmt::format("rename {}", temp_path), errno);
  }
  if (err) {
    Log().Error(kMsgWriteFailed, "path", path, "error", err);
    // A refused P_temp (a link or a linked file) is not ours to remove.
    if (!err.Is(ErrUnsafePath())) (void)Unlink(*loc, temp_name);
    return err;
  }
  if (base::Error sync = Fsync(loc->dir.get(), path)) {
    Log().Error(kMsgSyncFailed, "path", path, "error", sync);
    return sync;
  }
  Log().Info(kMsgWritten, "path", path, "bytes size", std::to_string(data.size()));
  return {};
}

base::Result<std::string> ReadJournaledFile(const std::string& path) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyRead));
  if (base::Error err = RecoverFile(path)) return err;
  return ReadFileWithin(path, kMaxUserFileBytes);
}

base::Error RecoverFile(const std::string& path) {
  base::Result<Location> loc = securefs::OpenParent(path, {});
  if (!loc.ok()) {
    if (securefs::IsNotFound(loc.error())) return {};
    Log().Error(kMsgRecoverFailed, "path", path, "error", loc.error());
    return RecoverError(path, loc.error());
  }
  const std::string name = loc->name;
  base::Result<bool> rolled = Recover(*loc, name);
  if (!rolled.ok()) {
    Log().Error(kMsgRecoverFailed, "path", path, "error", rolled.error());
    return RecoverError(path, rolled.error());
  }
  return {};
}

}  // namespace vezevodu::helper
