#include "plugins/bastions/internal/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "agent/common/base/fd.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/fileutil/messages.h"
#include "plugins/bastions/internal/fileutil/secure_fs.h"
#include "plugins/bastions/internal/journal/journal_testing.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::journal {

namespace {

using base::UniqueFd;
using fileutil::Close;
using fileutil::ErrFileNotFound;
using fileutil::ErrFileTooLarge;
using fileutil::ErrUnsafePath;
using fileutil::Fsync;
using fileutil::kErrEmptyRead;
using fileutil::kErrEmptyWrite;
using fileutil::kMaxUserFileBytes;
using fileutil::kMsgReadFailed;
using fileutil::kMsgReadSourceFailed;
using fileutil::kMsgSyncFailed;
using fileutil::kMsgWriteDestFailed;
using fileutil::kMsgWriteFailed;
using fileutil::kMsgWritten;
using fileutil::kNewFileMode;
using fileutil::Location;
using fileutil::OpenedFile;

constexpr std::string_view kBackupSuffix = "_backup";
constexpr std::string_view kTempSuffix = "_temp";

constexpr std::string_view kErrEmptySafeUpdate = "cannot Safe update empty path file";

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

// Empties an opened file and writes `data` into it.
base::Error Replace(int fd, std::string_view data) {
  if (::ftruncate(fd, 0) != 0) return base::PosixError("truncate", errno);
  return fileutil::WriteAllAt(fd, data, 0);
}

// Writes `data` over the file from its start, then cuts it to that length and makes it
// durable. Writing before cutting means that a file which grows (a key added at its end)
// always shows its old content to a concurrent reader such as the SSH daemon.
base::Error Rewrite(int fd, std::string_view data, const std::string& path, bool with_hooks) {
  const size_t half = data.size() / 2;
  if (base::Error err = fileutil::WriteAllAt(fd, data.substr(0, half), 0)) return err;
  if (with_hooks) {
    const UpdateTestHooks* hooks = g_hooks.load();
    if (hooks != nullptr && hooks->mid_rewrite) {
      if (base::Error err = hooks->mid_rewrite(path)) return err;
    }
  }
  if (base::Error err = fileutil::WriteAllAt(fd, data.substr(half), static_cast<off_t>(half))) {
    return err;
  }
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return base::PosixError("truncate", errno);
  return Fsync(fd, path);
}

// The content of a user's file (or companion) opened as `fd`, refused above the limit.
base::Result<std::string> ReadUserFile(int fd, std::string_view path) {
  return fileutil::ReadAllWithin(fd, kMaxUserFileBytes, path);
}

bool Absent(const Location& loc, const std::string& name) {
  struct stat st;
  return ::fstatat(loc.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

base::Error Unlink(const Location& loc, const std::string& name) {
  if (::unlinkat(loc.dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::PosixError(fmt::format("remove {}", name), errno);
  }
  return {};
}

// Writes the complete content of P_temp and fsyncs it before the name appears, so that a
// P_temp that exists is always complete. Where the file system cannot create unnamed
// files, P_temp is written under its name (then an interrupted write leaves a partial
// P_temp beside an untouched P, which recovery recognises and drops).
base::Error WriteTemp(const Location& loc, const std::string& name, std::string_view data) {
  UniqueFd fd(::openat(loc.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
  if (fd.valid()) {
    if (base::Error err = fileutil::WriteAllAt(fd.get(), data, 0)) return err;
    if (base::Error err = Fsync(fd.get(), name)) return err;
    if (::linkat(fd.get(), "", loc.dir.get(), name.c_str(), AT_EMPTY_PATH) != 0) {
      const int err = errno;
      if (err != EPERM && err != ENOENT) return base::PosixError(fmt::format("link {}", name), err);
      const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
      if (::linkat(AT_FDCWD, proc.c_str(), loc.dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return base::PosixError(fmt::format("link {}", name), errno);
      }
    }
  } else {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return base::PosixError(fmt::format("open {}", name), errno);
    }
    fd.reset(::openat(loc.dir.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
    if (!fd.valid()) return base::PosixError(fmt::format("open {}", name), errno);
    if (base::Error err = fileutil::WriteAllAt(fd.get(), data, 0)) return err;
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
  base::Result<OpenedFile> temp = fileutil::OpenRegularAt(loc, temp_name, O_RDONLY);
  if (!temp.ok()) return temp.error();
  base::Result<OpenedFile> file = fileutil::OpenRegularAt(loc, name, O_RDWR);
  if (!file.ok()) {
    if (!fileutil::IsNotFound(file.error())) return file.error();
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
    base::Result<OpenedFile> backup = fileutil::OpenRegularAt(loc, backup_name, O_RDONLY);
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

// One attempt of the journal described in journal.h.
base::Result<Outcome> UpdateOnce(const std::string& path, const FileEdit& edit,
                                 bool fail_if_rolled_forward) {
  const std::string temp_path = TempPath(path);
  base::Result<Location> loc = fileutil::OpenParent(path, {});
  if (!loc.ok()) {
    if (fileutil::IsNotFound(loc.error()))
      return BackupError(path, fileutil::SourceMissingError(path));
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

  base::Result<OpenedFile> file = fileutil::OpenRegularAt(*loc, name, O_RDWR);
  if (!file.ok()) {
    if (fileutil::IsNotFound(file.error()))
      return BackupError(path, fileutil::SourceMissingError(path));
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
      fileutil::OpenRegularAt(*loc, backup_name, O_WRONLY | O_CREAT, kNewFileMode);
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

}  // namespace

ScopedUpdateTestHooks::ScopedUpdateTestHooks(UpdateTestHooks hooks)
    : hooks_(std::move(hooks)), previous_(g_hooks.load()) {
  g_hooks.store(&hooks_);
}

ScopedUpdateTestHooks::~ScopedUpdateTestHooks() { g_hooks.store(previous_); }

const base::Error& ErrFileChanged() {
  static const base::Error err = base::Error::New("file changed while it was being updated");
  return err;
}

std::string BackupPath(std::string_view path) {
  return std::string(path) + std::string(kBackupSuffix);
}
std::string TempPath(std::string_view path) { return std::string(path) + std::string(kTempSuffix); }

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
  base::Result<Location> loc = fileutil::OpenParent(path, {});
  if (!loc.ok()) {
    Log().Error(kMsgWriteFailed, "path", path, "error", loc.error());
    return loc.error();
  }
  const std::string temp_name = loc->name + std::string(kTempSuffix);
  base::Result<OpenedFile> temp =
      fileutil::OpenRegularAt(*loc, temp_name, O_WRONLY | O_CREAT, kNewFileMode);
  base::Error err = temp.ok() ? Replace(temp->fd.get(), data) : temp.error();
  if (!err) err = Fsync(temp->fd.get(), temp_path);
  if (!err) err = Close(temp->fd, temp_path);
  if (!err &&
      ::renameat(loc->dir.get(), temp_name.c_str(), loc->dir.get(), loc->name.c_str()) != 0) {
    err = base::PosixError(fmt::format("rename {}", temp_path), errno);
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
  return fileutil::ReadFileWithin(path, kMaxUserFileBytes);
}

base::Error RecoverFile(const std::string& path) {
  base::Result<Location> loc = fileutil::OpenParent(path, {});
  if (!loc.ok()) {
    if (fileutil::IsNotFound(loc.error())) return {};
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

}  // namespace vezevodu::journal
