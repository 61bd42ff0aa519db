#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/common/base/text.h"
#include "plugins/bastions/internal/helper/files.h"
#include "plugins/bastions/internal/helper/unique_fd.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::sessionrecordwrapper {

namespace {

using sessionrecord::SessionsCollection;

constexpr std::string_view kBackupSuffix = "_backup";
constexpr std::string_view kTempSuffix = "_temp";
constexpr std::string_view kUndecodableSuffix = "_undecodable_";

constexpr std::string_view kMsgMapFileMissing = "Map file does not exist, failed reading";
constexpr std::string_view kMsgMapFileEmpty = "Session records is empty at ";
constexpr std::string_view kMsgReadForReport = "Failed to read sessions collection from disk";
constexpr std::string_view kMsgMovedAside =
    "Sessions collection file cannot be decoded, moved it aside";
constexpr std::string_view kMsgRemoving = "Removing ";
constexpr std::string_view kMsgRemoveFailed = "Failure in removing ";
constexpr std::string_view kMsgRemoveBackupFailed = "Failure in removing";

testing::WriteHook before_rename_hook = nullptr;

// The directory of `path` for opening and fsyncing ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  std::string dir = helper::DirectoryPart(path);
  return dir.empty() ? std::string(".") : dir;
}

// Writes `data` to a new file at `path`, replacing whatever is there (a link is removed,
// never followed), and fsyncs it.
base::Error WriteNewFileDurably(const std::string& path, std::string_view data) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::PosixError("remove " + path, errno);
  }
  helper::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return base::PosixError("create " + path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("write " + path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return base::PosixError("fsync " + path, errno);
  if (::close(fd.release()) != 0) return base::PosixError("close " + path, errno);
  return {};
}

base::Error SyncDirectory(const std::string& dir) {
  helper::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::PosixError("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return base::PosixError("fsync " + dir, errno);
  return {};
}

base::Error ReplaceDurably(const std::string& path, std::string_view data) {
  const std::string temp = CollectionTempPath(path);
  if (base::Error err = WriteNewFileDurably(temp, data)) {
    ::unlink(temp.c_str());
    return err;
  }
  if (before_rename_hook != nullptr) before_rename_hook(path);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    base::Error err = base::PosixError("rename " + temp + " to " + path, errno);
    ::unlink(temp.c_str());
    return err;
  }
  // The rename is durable only once the directory entry is.
  return SyncDirectory(DirectoryOf(path));
}

}  // namespace

std::string CollectionBackupPath(std::string_view path) {
  return std::string(path) + std::string(kBackupSuffix);
}

std::string CollectionTempPath(std::string_view path) {
  return std::string(path) + std::string(kTempSuffix);
}

const base::Error& ErrUndecodableCollection() {
  static const auto* err =
      new base::Error(base::Error::New("sessions collection file cannot be decoded"));
  return *err;
}

base::Result<SessionsCollection> ReadSessionsCollectionFromDisk(const std::string& path) {
  logger::Logger& log = pluginlogger::Get();
  if (!helper::IsExist(path)) {
    log.Error(kMsgMapFileMissing, "mapFile Path", path);
    return {SessionsCollection{}, helper::ErrFileNotFound()};
  }
  base::Result<std::string> content = helper::ReadFile(path);
  if (!content.ok()) {
    log.Error(content.error().Text());
    return {SessionsCollection{}, content.error()};
  }
  if (content->empty()) {
    log.Debug(kMsgMapFileEmpty, "mapFile", path);
    return SessionsCollection{};
  }
  SessionsCollection out;
  if (base::Error err = sessionrecord::UnmarshalSessionsCollection(*content, &out)) {
    base::Error wrapped = base::Error::Wrap(err.Text(), ErrUndecodableCollection());
    log.Error(wrapped.Text());
    return {std::move(out), wrapped};
  }
  return out;
}

base::Error WriteSessionsCollectionToDisk(const std::string& path,
                                          const SessionsCollection& collection) {
  logger::Logger& log = pluginlogger::Get();
  const auto fail = [&](base::Error err) {
    log.Error(err.Text());
    return err;
  };
  if (path.empty()) return fail(base::Error::New("cannot create empty path file"));
  if (base::Error err = helper::CreateDirectory(helper::DirectoryPart(path))) return fail(err);

  // The backup receives what the file holds now; a file that does not exist yet holds
  // nothing, so the first write leaves an empty backup.
  std::string previous;
  if (helper::IsExist(path)) {
    base::Result<std::string> content = helper::ReadFile(path);
    if (!content.ok()) return fail(content.error());
    previous = std::move(*content);
  }
  if (base::Error err = WriteNewFileDurably(CollectionBackupPath(path), previous)) {
    return fail(err);
  }
  base::Result<std::string> doc = sessionrecord::MarshalSessionsCollection(collection);
  if (!doc.ok()) return fail(doc.error());
  if (base::Error err = ReplaceDurably(path, *doc)) return fail(err);
  return {};
}

base::Result<std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>>
ReadUpdateSessionsCollectionFromDisk(const std::string& path) {
  base::Result<SessionsCollection> c = ReadSessionsCollectionFromDisk(path);
  if (!c.ok()) {
    pluginlogger::Get().Error(kMsgReadForReport, "error", c.error());
    return c.error();
  }
  std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails> out;
  if (c->SessionRecords) {
    out.reserve(c->SessionRecords->size());
    for (const auto& [id, record] : *c->SessionRecords) {
      out.push_back({id, record.CurrentState, record.LifecycleDetails});
    }
  }
  return out;
}

base::Result<std::string> MoveAsideUndecodableCollection(const std::string& path,
                                                         const base::Error& decode_error,
                                                         base::TimePoint now) {
  // A compact UTC stamp keeps each moved file apart from the ones before it.
  std::string stamp = base::FormatRFC3339(now, base::Zone::kUTC, 9, false);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':' || c == '.'; });
  const std::string aside = path + std::string(kUndecodableSuffix) + stamp;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    base::Error err = base::PosixError("rename " + path + " to " + aside, errno);
    pluginlogger::Get().Error(err.Text());
    return err;
  }
  if (base::Error err = SyncDirectory(DirectoryOf(path))) {
    pluginlogger::Get().Warn(err.Text());
  }
  pluginlogger::Get().Error(kMsgMovedAside, "mapFile", path, "movedTo", aside, "error",
                            decode_error);
  return aside;
}

base::Error RemoveSessCollections(const std::string& path) {
  logger::Logger& log = pluginlogger::Get();
  log.Info(kMsgRemoving, "path", path);
  if (base::Error err = helper::RemoveFile(path)) {
    log.Error(kMsgRemoveFailed, "path", path, "error", err);
    // Without a path there is no backup either: "_backup" alone would name a file in the
    // working directory.
    if (path.empty()) return err;
  }
  const std::string backup = CollectionBackupPath(path);
  log.Info(kMsgRemoving, "path", backup);
  base::Error err = helper::RemoveFile(backup);
  if (err) log.Error(kMsgRemoveBackupFailed, "path", backup, "error", err);
  return err;
}

namespace testing {
void SetBeforeRenameHookForTesting(WriteHook hook) { before_rename_hook = hook; }
}  // namespace testing

}  // namespace vezevodu::sessionrecordwrapper
