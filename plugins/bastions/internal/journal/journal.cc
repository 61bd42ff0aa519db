#include "plugins/bastions/internal/journal/journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "core/base/fd.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/fileutil/messages.h"
#include "plugins/bastions/internal/fileutil/secure_fs.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::journal {

namespace {

using base::UniqueFd;
using fileutil::ErrFileNotFound;
using fileutil::ErrFileTooLarge;
using fileutil::ErrUnsafePath;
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
constexpr std::string_view kForeignInfix = "_foreign_";
// How many names "<P_temp>_foreign_<stamp>[_<n>]" are tried when several are set aside
// within one second.
constexpr int kMaxForeignNames = 100;

// The trailer that ends every P_temp the journal writes (see journal.h): fixed-width text,
// so that it is found at the end of the file without parsing the content before it.
//   "\n#rewrite-journal-v1 <next size> <next SHA-256> <before size> <before SHA-256>\n"
// with sizes as 20 decimal digits and digests as 64 lower-case hex digits.
constexpr std::string_view kTrailerMagic = "\n#rewrite-journal-v1 ";
constexpr size_t kSizeDigits = 20;
constexpr size_t kDigestHex = 64;
constexpr size_t kTrailerBytes = kTrailerMagic.size() + 2 * (kSizeDigits + 1 + kDigestHex + 1);

constexpr std::string_view kErrEmptySafeUpdate = "cannot Safe update empty path file";

constexpr std::string_view kMsgRemoveTempFailed = "Error encountered during removing";
constexpr std::string_view kMsgRolledForward = "Completed an interrupted update of the file";
constexpr std::string_view kMsgDroppedTemp = "Dropped the unfinished update of the file";
constexpr std::string_view kMsgRecoverFailed =
    "Failed to complete an interrupted update of the file";
constexpr std::string_view kMsgChangedMeanwhile =
    "File changed while it was being updated, reading it again";
constexpr std::string_view kMsgRestoreFailed = "Failed to restore the file after a failed rewrite";
constexpr std::string_view kMsgForeignTemp =
    "Set aside a temporary file that is not a complete update of this journal; the file is "
    "left as it is";
constexpr std::string_view kWhyNotOurs = "not written by the journal, or incomplete";
constexpr std::string_view kWhyNoBackup = "the content before the update is not in the backup";
constexpr std::string_view kWhyChanged =
    "the file was changed by another program since the update was interrupted";
constexpr std::string_view kWhyOrphan = "the file it belongs to does not exist";
constexpr std::string_view kMsgDisabledInPlace =
    "No space for the journal: disabled lines of the file in place";
constexpr std::string_view kMsgRecoverBeforeDisableFailed =
    "Could not complete an interrupted update before disabling lines in place, going on";
constexpr std::string_view kErrNotDisabled = "the disabled lines did not read back as written";
constexpr char kDisableByte = '#';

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
base::Error Replace(FileOps& ops, int fd, std::string_view data) {
  if (ops.Ftruncate(fd, 0) != 0) return base::PosixError("truncate", errno);
  return ops.WriteAllAt(fd, data, 0);
}

// Writes `data` over the file from its start, then cuts it to that length and makes it
// durable. Writing before cutting means that a file which grows (a key added at its end)
// always shows its old content to a concurrent reader such as the SSH daemon.
base::Error Rewrite(FileOps& ops, int fd, std::string_view data, const std::string& path) {
  if (base::Error err = ops.WriteAllAt(fd, data, 0)) return err;
  if (ops.Ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return base::PosixError("truncate", errno);
  return ops.Fsync(fd, path);
}

// The content of a user's file (or companion) opened as `fd`, refused above the limit.
base::Result<std::string> ReadUserFile(FileOps& ops, int fd, std::string_view path) {
  return ops.ReadAllWithin(fd, kMaxUserFileBytes, path);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The trailer for an update from `before` to `next`.
std::string Trailer(std::string_view next, std::string_view before) {
  return fmt::format("{}{:0{}} {} {:0{}} {}\n", kTrailerMagic, next.size(), kSizeDigits,
                     Sha256Hex(next), before.size(), kSizeDigits, Sha256Hex(before));
}

// What a P_temp of the journal proves: the new content, and the size and digest of the
// content P had before the update.
struct JournalTemp {
  std::string next;
  size_t before_size = 0;
  std::string before_digest;
};

std::optional<size_t> ParseSize(std::string_view digits) {
  size_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The content of a P_temp that the journal wrote completely: its trailer is there, and the
// size and digest in it are those of the content before it. Anything else is std::nullopt.
std::optional<JournalTemp> ParseTemp(std::string data) {
  if (data.size() < kTrailerBytes) return std::nullopt;
  const size_t at = data.size() - kTrailerBytes;
  const std::string_view t = std::string_view(data).substr(at);
  if (!t.starts_with(kTrailerMagic) || t.back() != '\n') return std::nullopt;
  size_t pos = kTrailerMagic.size();
  const std::string_view next_size = t.substr(pos, kSizeDigits);
  pos += kSizeDigits + 1;
  const std::string_view next_digest = t.substr(pos, kDigestHex);
  pos += kDigestHex + 1;
  const std::string_view before_size = t.substr(pos, kSizeDigits);
  pos += kSizeDigits + 1;
  const std::string_view before_digest = t.substr(pos, kDigestHex);
  const std::optional<size_t> n = ParseSize(next_size);
  const std::optional<size_t> b = ParseSize(before_size);
  if (!n || !b || *n != at) return std::nullopt;
  data.resize(at);
  if (Sha256Hex(data) != next_digest) return std::nullopt;
  JournalTemp out;
  out.next = std::move(data);
  out.before_size = *b;
  out.before_digest = std::string(before_digest);
  return out;
}

// Whether `current` is what an interrupted rewrite from `before` to `next` can leave: a
// size between the two, and every byte one of the two bytes at its offset (Rewrite writes
// `next` over `before` from the start, then cuts it to size).
bool TornBetween(std::string_view current, std::string_view before, std::string_view next) {
  if (current.size() < std::min(before.size(), next.size()) ||
      current.size() > std::max(before.size(), next.size())) {
    return false;
  }
  for (size_t i = 0; i < current.size(); ++i) {
    const bool from_next = i < next.size() && current[i] == next[i];
    const bool from_before = i < before.size() && current[i] == before[i];
    if (!from_next && !from_before) return false;
  }
  return true;
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

bool Absent(FileOps& ops, const Location& loc, const std::string& name) {
  struct stat st;
  return ops.StatAt(loc.dir.get(), name, &st) != 0 && errno == ENOENT;
}

base::Error Unlink(FileOps& ops, const Location& loc, const std::string& name) {
  if (ops.UnlinkAt(loc.dir.get(), name) != 0 && errno != ENOENT) {
    return base::PosixError(fmt::format("remove {}", name), errno);
  }
  return {};
}

// Renames a P_temp that the journal cannot apply to "<P_temp>_foreign_<UTC stamp>" (with
// "_<n>" added when that name exists), never over another file, and logs a warning. P is
// not touched. A rename needs no new inode or block.
base::Error MoveAside(FileOps& ops, const Location& loc, const std::string& temp_name,
                      std::string_view why) {
  const std::string base_name = temp_name + std::string(kForeignInfix) + UtcStamp();
  for (int n = 0; n < kMaxForeignNames; ++n) {
    const std::string aside = n == 0 ? base_name : fmt::format("{}_{}", base_name, n);
    if (ops.RenameAt(loc.dir.get(), temp_name, loc.dir.get(), aside, RENAME_NOREPLACE) == 0) {
      if (base::Error err = ops.Fsync(loc.dir.get(), loc.path)) return err;
      Log().Warn(kMsgForeignTemp, "path", TempPath(loc.path), "movedTo",
                 fileutil::DirectoryPart(loc.path) + aside, "reason", why);
      return {};
    }
    if (errno != EEXIST) return base::PosixError(fmt::format("rename {}", temp_name), errno);
  }
  return base::PosixError(fmt::format("rename {}", temp_name), EEXIST);
}

// Writes the complete content of P_temp and fsyncs it before the name appears, so that a
// P_temp that exists is always complete. Where the file system cannot create unnamed
// files, P_temp is written under its name (then an interrupted write leaves a partial
// P_temp beside an untouched P, which recovery recognises and drops).
base::Error WriteTemp(FileOps& ops, const Location& loc, const std::string& name,
                      std::string_view data) {
  UniqueFd fd(ops.OpenAt(loc.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
  if (fd.valid()) {
    if (base::Error err = ops.WriteAllAt(fd.get(), data, 0)) return err;
    if (base::Error err = ops.Fsync(fd.get(), name)) return err;
    if (ops.LinkAt(fd.get(), "", loc.dir.get(), name, AT_EMPTY_PATH) != 0) {
      const int err = errno;
      if (err != EPERM && err != ENOENT) return base::PosixError(fmt::format("link {}", name), err);
      const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
      if (ops.LinkAt(AT_FDCWD, proc, loc.dir.get(), name, AT_SYMLINK_FOLLOW) != 0) {
        return base::PosixError(fmt::format("link {}", name), errno);
      }
    }
  } else {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return base::PosixError(fmt::format("open {}", name), errno);
    }
    fd.reset(ops.OpenAt(loc.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kNewFileMode));
    if (!fd.valid()) return base::PosixError(fmt::format("open {}", name), errno);
    base::Error err = ops.WriteAllAt(fd.get(), data, 0);
    if (!err) err = ops.Fsync(fd.get(), name);
    if (err) {
      // Ours (created above with O_EXCL): a partial P_temp would only be set aside later.
      (void)Unlink(ops, loc, name);
      return err;
    }
  }
  if (base::Error err = ops.Close(fd, name)) return err;
  return ops.Fsync(loc.dir.get(), loc.path);
}

// Deals with a P_temp left beside P by an interrupted update. Returns true when P was
// rewritten from it.
//
// Only a P_temp that the journal wrote completely is applied: owned by this process's user,
// no larger than the limit plus its trailer, with a trailer whose size and digest are those
// of the content before it (see journal.h). Any other P_temp (left by another tool or an
// earlier version, planted by the user, cut short) is set aside by MoveAside and P is left
// as it is.
//
// The journal's P_temp appears only once it is complete and after P_backup holds the content
// P had, and the trailer names that content. So if P still holds it, P was never touched and
// P_temp is dropped. Otherwise P is rolled forward only when P_backup still holds that
// content (the backup taken before the rewrite, so nothing is lost by rolling forward) and
// P is what an interrupted rewrite leaves (every byte from the old or the new content):
// a P that another program changed since is kept and P_temp set aside. A P_temp of the
// journal without P belongs to a file that is gone and is removed, so that it never lands
// in a new file of that name.
base::Result<bool> Recover(FileOps& ops, Location& loc, const std::string& name) {
  const std::string temp_name = name + std::string(kTempSuffix);
  if (Absent(ops, loc, temp_name)) return false;
  base::Result<OpenedFile> temp = ops.OpenRegularAt(loc, temp_name, O_RDONLY, kNewFileMode);
  if (!temp.ok()) return temp.error();
  std::optional<JournalTemp> ours;
  if (temp->st.st_uid == ::geteuid() && temp->st.st_size >= 0 &&
      static_cast<uint64_t>(temp->st.st_size) <= kMaxUserFileBytes + kTrailerBytes) {
    base::Result<std::string> data =
        ops.ReadAllWithin(temp->fd.get(), kMaxUserFileBytes + kTrailerBytes, TempPath(loc.path));
    if (!data.ok()) return data.error();
    ours = ParseTemp(std::move(*data));
  }
  temp->fd.reset();

  base::Result<OpenedFile> file = ops.OpenRegularAt(loc, name, O_RDWR, kNewFileMode);
  if (!file.ok()) {
    if (!fileutil::IsNotFound(file.error())) return file.error();
    if (!ours) {
      if (base::Error err = MoveAside(ops, loc, temp_name, kWhyOrphan)) return err;
      return false;
    }
    if (base::Error err = Unlink(ops, loc, temp_name)) return err;
    Log().Info(kMsgDroppedTemp, "path", loc.path);
    return false;
  }
  if (!ours) {
    if (base::Error err = MoveAside(ops, loc, temp_name, kWhyNotOurs)) return err;
    return false;
  }
  base::Result<std::string> current = ReadUserFile(ops, file->fd.get(), loc.path);
  if (!current.ok()) return current.error();

  const bool untouched =
      current->size() == ours->before_size && Sha256Hex(*current) == ours->before_digest;
  // P already holds the new content: the rewrite ended, only P_temp was not yet removed.
  const bool complete = !untouched && *current == ours->next;
  if (!untouched && !complete) {
    std::optional<std::string> before;
    const std::string backup_name = name + std::string(kBackupSuffix);
    if (!Absent(ops, loc, backup_name)) {
      base::Result<OpenedFile> backup = ops.OpenRegularAt(loc, backup_name, O_RDONLY, kNewFileMode);
      if (!backup.ok()) return backup.error();
      base::Result<std::string> held = ReadUserFile(ops, backup->fd.get(), BackupPath(loc.path));
      if (!held.ok()) return held.error();
      if (held->size() == ours->before_size && Sha256Hex(*held) == ours->before_digest) {
        before = std::move(*held);
      }
    }
    if (!before) {
      if (base::Error err = MoveAside(ops, loc, temp_name, kWhyNoBackup)) return err;
      return false;
    }
    if (!TornBetween(*current, *before, ours->next)) {
      if (base::Error err = MoveAside(ops, loc, temp_name, kWhyChanged)) return err;
      return false;
    }
    if (base::Error err = Rewrite(ops, file->fd.get(), ours->next, loc.path)) return err;
  }
  if (base::Error err = Unlink(ops, loc, temp_name)) return err;
  if (base::Error err = ops.Fsync(loc.dir.get(), loc.path)) return err;
  Log().Info(untouched ? kMsgDroppedTemp : kMsgRolledForward, "path", loc.path);
  return !untouched;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// P is still the file that was read: the same inode under its name, with the same size
// and modification time.
bool Unchanged(FileOps& ops, const Location& loc, const std::string& name, const OpenedFile& file) {
  struct stat by_name;
  struct stat by_fd;
  if (ops.StatAt(loc.dir.get(), name, &by_name) != 0) return false;
  if (ops.Fstat(file.fd.get(), &by_fd) != 0) return false;
  return SameFile(by_name, file.st) && SameFile(by_fd, file.st);
}

enum class Outcome { kDone, kRetry };

// One attempt of the journal described in journal.h.
base::Result<Outcome> UpdateOnce(FileOps& ops, const std::string& path, const FileEdit& edit,
                                 bool fail_if_rolled_forward) {
  const std::string temp_path = TempPath(path);
  base::Result<Location> loc = ops.OpenParent(path);
  if (!loc.ok()) {
    if (fileutil::IsNotFound(loc.error()))
      return BackupError(path, fileutil::SourceMissingError(path));
    Log().Error(kMsgReadFailed, "path", path, "error", loc.error());
    return BackupError(path, loc.error());
  }
  const std::string name = loc->name;
  base::Result<bool> rolled = Recover(ops, *loc, name);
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

  base::Result<OpenedFile> file = ops.OpenRegularAt(*loc, name, O_RDWR, kNewFileMode);
  if (!file.ok()) {
    if (fileutil::IsNotFound(file.error()))
      return BackupError(path, fileutil::SourceMissingError(path));
    Log().Error(kMsgReadSourceFailed, "path", path, "error", file.error());
    return BackupError(path, file.error());
  }
  base::Result<std::string> current = ReadUserFile(ops, file->fd.get(), path);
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
      ops.OpenRegularAt(*loc, backup_name, O_WRONLY | O_CREAT, kNewFileMode);
  base::Error backup_err = backup.ok() ? Replace(ops, backup->fd.get(), *current) : backup.error();
  if (!backup_err) backup_err = ops.Fsync(backup->fd.get(), backup_name);
  if (!backup_err) backup_err = ops.Close(backup->fd, backup_name);
  if (backup_err) {
    Log().Error(kMsgWriteDestFailed, "path", BackupPath(path), "error", backup_err);
    return BackupError(path, backup_err);
  }

  // The journal: P_temp can only exist here if something planted it since Recover.
  if (base::Error err =
          WriteTemp(ops, *loc, name + std::string(kTempSuffix), next + Trailer(next, *current))) {
    Log().Error(kMsgWriteFailed, "path", temp_path, "bytes size", next.size(), "error", err);
    return base::Wrapf(err, "error encountered during writing path: {}, error: {}", temp_path, err);
  }

  if (!Unchanged(ops, *loc, name, *file)) {
    // Another program changed P since it was read: the new content would undo its change.
    // Drop the journal entry before anything else, so that no later recovery applies it.
    if (base::Error err = Unlink(ops, *loc, name + std::string(kTempSuffix))) {
      Log().Warn(kMsgRemoveTempFailed, "path", temp_path, "error", err);
      return base::Wrapf(err, "error encountered during writing path: {}, error: {}", temp_path,
                         err);
    }
    (void)ops.Fsync(loc->dir.get(), path);
    Log().Info(kMsgChangedMeanwhile, "path", path);
    return Outcome::kRetry;
  }

  if (base::Error err = Rewrite(ops, file->fd.get(), next, path)) {
    Log().Error(kMsgWriteFailed, "path", path, "bytes size", next.size(), "error", err);
    // Put the previous content back. Once that holds, the journal entry must go: the update
    // failed and must not be completed later. If it does not hold, P_temp stays and the
    // next operation on P completes the update from it.
    if (base::Error restore = Rewrite(ops, file->fd.get(), *current, path)) {
      Log().Error(kMsgRestoreFailed, "path", path, "error", restore);
    } else if (base::Error unlink = Unlink(ops, *loc, name + std::string(kTempSuffix))) {
      Log().Warn(kMsgRemoveTempFailed, "path", temp_path, "error", unlink);
    } else {
      (void)ops.Fsync(loc->dir.get(), path);
    }
    return base::Wrapf(err, "error encountered during copying {} to {}, error: {}", temp_path, path,
                       err);
  }

  if (base::Error err = Unlink(ops, *loc, name + std::string(kTempSuffix))) {
    Log().Warn(kMsgRemoveTempFailed, "path", temp_path, "error", err);
  } else {
    (void)ops.Fsync(loc->dir.get(), path);
  }
  Log().Info(kMsgWritten, "path", path, "bytes size", std::to_string(next.size()));
  return Outcome::kDone;
}

base::Error Update(FileOps& ops, const std::string& path, const FileEdit& edit,
                   bool fail_if_rolled_forward) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptySafeUpdate));
  for (int attempt = 0; attempt < kMaxEditAttempts; ++attempt) {
    base::Result<Outcome> outcome = UpdateOnce(ops, path, edit, fail_if_rolled_forward);
    if (!outcome.ok()) return outcome.error();
    if (*outcome == Outcome::kDone) return {};
  }
  base::Error err = ChangedError(path, ErrFileChanged().Text());
  Log().Error(err.Text());
  return err;
}

}  // namespace

bool IsOutOfSpace(const base::Error& err) {
  const int e = base::PosixErrno(err);
  return e == ENOSPC || e == EDQUOT;
}

// Each step below and what a crash right before it leaves (the kill points of the unit test
// stop the process at each file-changing call):
//  1. P is walked to and opened by the rules of fileutil (no link followed, a single link,
//     owner root or the path's user), read within the limit, and the picker chooses lines:
//     nothing has changed yet, every picked line is still enabled.
//  2. One byte "#" is written over the first byte of each picked line, one pwrite each, on
//     the opened descriptor: the size of P stays and no block is allocated (the byte lies in
//     a block P already has). A crash between two of them leaves the earlier lines disabled
//     and the later ones enabled with their markers: each line is whole, either itself or
//     a comment, never torn, since one byte changes and no other byte moves.
//  3. fsync: before it, a crash of the process keeps what step 2 wrote (it is in the page
//     cache); a crash of the machine keeps each byte or not, the same either/or as above.
//  4. P is read back through the same descriptor: every picked line must begin with "#"
//     and every other byte be as it was read, or the call fails (another program changed P
//     meanwhile; the caller's check of the content decides then).
base::Result<size_t> DisableLinesInPlace(const std::string& path, const LinePicker& pick,
                                         FileOps& ops) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptySafeUpdate));
  // An interrupted update is completed first when that is possible without new space; if it
  // is not, the lines are disabled in P as it is: a later recovery never rolls forward over
  // them, since P then holds a byte that is neither the old nor the new content.
  if (base::Error err = RecoverFile(path, ops)) {
    Log().Warn(kMsgRecoverBeforeDisableFailed, "path", path, "error", err);
  }
  base::Result<Location> loc = ops.OpenParent(path);
  if (!loc.ok()) {
    Log().Error(kMsgReadFailed, "path", path, "error", loc.error());
    return loc.error();
  }
  base::Result<OpenedFile> file = ops.OpenRegularAt(*loc, loc->name, O_RDWR, kNewFileMode);
  if (!file.ok()) {
    Log().Error(kMsgReadFailed, "path", path, "error", file.error());
    return file.error();
  }
  base::Result<std::string> content = ReadUserFile(ops, file->fd.get(), path);
  if (!content.ok()) {
    Log().Error(kMsgReadFailed, "path", path, "error", content.error());
    return content.error();
  }
  std::vector<size_t> lines;
  for (size_t at : pick(*content)) {
    if (at < content->size() && (at == 0 || (*content)[at - 1] == '\n')) lines.push_back(at);
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string want = *content;
  size_t written = 0;
  for (size_t at : lines) {
    want[at] = kDisableByte;
    if ((*content)[at] == kDisableByte) continue;
    if (base::Error err = ops.WriteAllAt(file->fd.get(), std::string_view(&kDisableByte, 1),
                                         static_cast<off_t>(at))) {
      Log().Error(kMsgWriteFailed, "path", path, "error", err);
      return err;
    }
    ++written;
  }
  if (written > 0) {
    if (base::Error err = ops.Fsync(file->fd.get(), path)) {
      Log().Error(kMsgSyncFailed, "path", path, "error", err);
      return err;
    }
  }
  base::Result<std::string> back = ReadUserFile(ops, file->fd.get(), path);
  if (!back.ok()) {
    Log().Error(kMsgReadFailed, "path", path, "error", back.error());
    return back.error();
  }
  if (*back != want) {
    base::Error err = base::Errorf(
        "error encountered during disabling lines of path: {}, error: {}", path, kErrNotDisabled);
    Log().Error(err.Text());
    return err;
  }
  if (written > 0) Log().Info(kMsgDisabledInPlace, "path", path, "lines", written);
  return lines.size();
}

const base::Error& ErrFileChanged() {
  static const base::Error err = base::Error::New("file changed while it was being updated");
  return err;
}

std::string BackupPath(std::string_view path) {
  return std::string(path) + std::string(kBackupSuffix);
}
std::string TempPath(std::string_view path) { return std::string(path) + std::string(kTempSuffix); }

base::Error SafeEditFile(const std::string& path, const FileEdit& edit, FileOps& ops) {
  return Update(ops, path, edit, false);
}

base::Error SafeUpdateFile(const std::string& path, std::string_view data, FileOps& ops) {
  const std::string content(data);
  return Update(
      ops, path,
      [&content](const std::string&) -> base::Result<std::optional<std::string>> {
        return std::optional<std::string>(content);
      },
      true);
}

base::Error ReplaceFileDurably(const std::string& path, std::string_view data, FileOps& ops) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyWrite));
  const std::string temp_path = TempPath(path);
  base::Result<Location> loc = ops.OpenParent(path);
  if (!loc.ok()) {
    Log().Error(kMsgWriteFailed, "path", path, "error", loc.error());
    return loc.error();
  }
  const std::string temp_name = loc->name + std::string(kTempSuffix);
  base::Result<OpenedFile> temp =
      ops.OpenRegularAt(*loc, temp_name, O_WRONLY | O_CREAT, kNewFileMode);
  base::Error err = temp.ok() ? Replace(ops, temp->fd.get(), data) : temp.error();
  if (!err) err = ops.Fsync(temp->fd.get(), temp_path);
  if (!err) err = ops.Close(temp->fd, temp_path);
  if (!err && ops.RenameAt(loc->dir.get(), temp_name, loc->dir.get(), loc->name, 0) != 0) {
    err = base::PosixError(fmt::format("rename {}", temp_path), errno);
  }
  if (err) {
    Log().Error(kMsgWriteFailed, "path", path, "error", err);
    // A refused P_temp (a link or a linked file) is not ours to remove.
    if (!err.Is(ErrUnsafePath())) (void)Unlink(ops, *loc, temp_name);
    return err;
  }
  if (base::Error sync = ops.Fsync(loc->dir.get(), path)) {
    Log().Error(kMsgSyncFailed, "path", path, "error", sync);
    return sync;
  }
  Log().Info(kMsgWritten, "path", path, "bytes size", std::to_string(data.size()));
  return {};
}

base::Result<std::string> ReadJournaledFile(const std::string& path, FileOps& ops) {
  if (path.empty()) return base::Error::New(std::string(kErrEmptyRead));
  if (base::Error err = RecoverFile(path, ops)) return err;
  return ops.ReadFileWithin(path, kMaxUserFileBytes);
}

base::Error RecoverFile(const std::string& path, FileOps& ops) {
  base::Result<Location> loc = ops.OpenParent(path);
  if (!loc.ok()) {
    if (fileutil::IsNotFound(loc.error())) return {};
    Log().Error(kMsgRecoverFailed, "path", path, "error", loc.error());
    return RecoverError(path, loc.error());
  }
  const std::string name = loc->name;
  base::Result<bool> rolled = Recover(ops, *loc, name);
  if (!rolled.ok()) {
    Log().Error(kMsgRecoverFailed, "path", path, "error", rolled.error());
    return RecoverError(path, rolled.error());
  }
  return {};
}

}  // namespace vezevodu::journal
