#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "core/base/text.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/journal/journal.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::sessionrecordwrapper {

namespace {

using sessionrecord::SessionsCollection;

constexpr std::string_view kBackupSuffix = "_backup";
constexpr std::string_view kTempSuffix = "_temp";
constexpr std::string_view kUndecodableSuffix = "_undecodable_";
constexpr std::string_view kLeftoverSuffix = "_leftover_";
// Every name under which a collection is kept aside.
constexpr std::array<std::string_view, 2> kAsideSuffixes = {kUndecodableSuffix, kLeftoverSuffix};

constexpr std::string_view kMsgMapFileMissing = "Map file does not exist, failed reading";
constexpr std::string_view kMsgMapFileEmpty = "Session records is empty at ";
constexpr std::string_view kMsgReadForReport = "Failed to read sessions collection from disk";
constexpr std::string_view kMsgMovedAside =
    "Sessions collection file cannot be decoded, moved it aside";
constexpr std::string_view kMsgLeftoverMovedAside =
    "Sessions collection of an earlier run may still name installed keys, moved it aside";
constexpr std::string_view kMsgRemoving = "Removing ";
constexpr std::string_view kMsgRemoveFailed = "Failure in removing ";
constexpr std::string_view kMsgRemoveBackupFailed = "Failure in removing";

// Whether writing `doc` over the file that holds `previous` would leave every file as it
// is: the file already holds the document, its backup the same bytes, and no temp file is
// left over. A quiet host then costs no durable replacements (two fsynced renames) in
// every iteration.
bool AlreadyWritten(const std::string& path, const std::string& previous, const std::string& doc) {
  if (previous != doc || !fileutil::IsExist(path)) return false;
  const std::string backup = std::string(path) + std::string(kBackupSuffix);
  // A temp file of either (left by a crash) is replaced, and so removed, by a real write.
  if (fileutil::IsExist(std::string(path) + std::string(kTempSuffix)) ||
      !fileutil::IsExist(backup) || fileutil::IsExist(backup + std::string(kTempSuffix))) {
    return false;
  }
  base::Result<std::string> kept = fileutil::ReadFile(backup);
  return kept.ok() && *kept == doc;
}

// Renames the collection file to P + `suffix` + a compact UTC stamp, which keeps each
// moved file apart from the ones before it and sorts them by age.
base::Result<std::string> MoveAside(const std::string& path, std::string_view suffix,
                                    base::TimePoint now) {
  std::string stamp = base::FormatRFC3339(now, base::Zone::kUTC, 9, false);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':' || c == '.'; });
  const std::string aside = path + std::string(suffix) + stamp;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    base::Error err = base::PosixError("rename " + path + " to " + aside, errno);
    pluginlogger::Get().Error(err.Text());
    return err;
  }
  return aside;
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

CollectionRead ReadSessionsCollectionPartly(const std::string& path,
                                            sessionrecord::DecodeDamage* damage) {
  logger::Logger& log = pluginlogger::Get();
  if (!fileutil::IsExist(path)) {
    log.Error(kMsgMapFileMissing, "mapFile Path", path);
    return {SessionsCollection{}, fileutil::ErrFileNotFound()};
  }
  base::Result<std::string> content = fileutil::ReadFile(path);
  if (!content.ok()) {
    log.Error(content.error().Text());
    return {SessionsCollection{}, content.error()};
  }
  if (content->empty()) {
    log.Debug(kMsgMapFileEmpty, "mapFile", path);
    return {};
  }
  SessionsCollection out;
  if (base::Error err = sessionrecord::UnmarshalSessionsCollection(*content, &out, damage)) {
    base::Error wrapped = base::Error::Wrap(err.Text(), ErrUndecodableCollection());
    log.Error(wrapped.Text());
    return {std::move(out), wrapped};
  }
  return {std::move(out), {}};
}

base::Result<SessionsCollection> ReadSessionsCollectionFromDisk(
    const std::string& path, sessionrecord::DecodeDamage* damage) {
  CollectionRead read = ReadSessionsCollectionPartly(path, damage);
  if (read.error) return read.error;
  return std::move(read.collection);
}

base::Error WriteSessionsCollectionToDisk(const std::string& path,
                                          const SessionsCollection& collection) {
  logger::Logger& log = pluginlogger::Get();
  const auto fail = [&](base::Error err) {
    log.Error(err.Text());
    return err;
  };
  if (path.empty()) return fail(base::Error::New("cannot create empty path file"));
  if (base::Error err = fileutil::CreateDirectory(fileutil::DirectoryPart(path))) return fail(err);

  // The backup receives what the file holds now; a file that does not exist yet holds
  // nothing, so the first write leaves an empty backup.
  std::string previous;
  if (fileutil::IsExist(path)) {
    base::Result<std::string> content = fileutil::ReadFile(path);
    if (!content.ok()) return fail(content.error());
    previous = std::move(*content);
  }
  base::Result<std::string> doc = sessionrecord::MarshalSessionsCollection(collection);
  if (!doc.ok()) return fail(doc.error());
  if (AlreadyWritten(path, previous, *doc)) return {};
  // Both replacements go through a fsynced temp file renamed into place, so a crash
  // leaves each file with either its old or its new complete content.
  if (base::Error err = journal::ReplaceFileDurably(CollectionBackupPath(path), previous)) {
    return fail(err);
  }
  if (base::Error err = journal::ReplaceFileDurably(path, *doc)) return fail(err);
  return {};
}

base::Result<std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>>
ReadUpdateSessionsCollectionFromDisk(const std::string& path) {
  base::Result<SessionsCollection> c = ReadSessionsCollectionFromDisk(path);
  if (!c.ok()) {
    pluginlogger::Get().Error(kMsgReadForReport, "error", c.error());
    return c.error();
  }
  return UpdateSessionsFromCollection(*c);
}

base::Result<std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>>
UpdateSessionsFromCollection(const SessionsCollection& collection) {
  std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails> out;
  if (collection.SessionRecords) {
    out.reserve(collection.SessionRecords->size());
    for (const auto& [id, record] : *collection.SessionRecords) {
      out.push_back({id, record.CurrentState, record.LifecycleDetails});
    }
  }
  return out;
}

base::Result<std::string> MoveAsideUndecodableCollection(const std::string& path,
                                                         const base::Error& decode_error,
                                                         base::TimePoint now) {
  base::Result<std::string> aside = MoveAside(path, kUndecodableSuffix, now);
  if (!aside.ok()) return aside;
  pluginlogger::Get().Error(kMsgMovedAside, "mapFile", path, "movedTo", *aside, "error",
                            decode_error);
  return aside;
}

base::Result<std::string> MoveAsideLeftoverCollection(const std::string& path,
                                                      const base::Error& reason,
                                                      base::TimePoint now) {
  base::Result<std::string> aside = MoveAside(path, kLeftoverSuffix, now);
  if (!aside.ok()) return aside;
  pluginlogger::Get().Error(kMsgLeftoverMovedAside, "mapFile", path, "movedTo", *aside, "error",
                            reason);
  return aside;
}

base::Result<std::vector<std::string>> MovedAsideCollections(const std::string& path) {
  const std::string dir = fileutil::DirectoryPart(path);
  const std::string base_name = path.substr(dir.size());
  std::vector<std::string> out;
  if (base_name.empty()) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return out;
    return base::PosixError("open directory " + (dir.empty() ? "." : dir), errno);
  }
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(base_name)) continue;
    const std::string_view rest = name.substr(base_name.size());
    for (std::string_view suffix : kAsideSuffixes) {
      if (rest.size() > suffix.size() && rest.starts_with(suffix)) {
        out.push_back(dir + std::string(name));
        break;
      }
    }
  }
  if (errno != 0) return base::PosixError("read directory " + dir, errno);
  std::sort(out.begin(), out.end());
  return out;
}

base::Error RemoveSessCollections(const std::string& path) {
  logger::Logger& log = pluginlogger::Get();
  log.Info(kMsgRemoving, "path", path);
  if (base::Error err = fileutil::RemoveFile(path)) {
    log.Error(kMsgRemoveFailed, "path", path, "error", err);
    // Without a path there is no backup either: "_backup" alone would name a file in the
    // working directory.
    if (path.empty()) return err;
  }
  const std::string backup = CollectionBackupPath(path);
  log.Info(kMsgRemoving, "path", backup);
  base::Error err = fileutil::RemoveFile(backup);
  if (err) log.Error(kMsgRemoveBackupFailed, "path", backup, "error", err);
  return err;
}

}  // namespace vezevodu::sessionrecordwrapper
