/*
 * Takes stored session collections out of use without losing track of keys that may still be
 * installed. A collection is read, the keys of its recorded sessions are removed, and the outcome
 * decides whether the file is deleted or moved aside for a later sweep. SweepCollectionFile does
 * this for one file and reports how far it got. SweepLeftoverCollection and
 * SweepCollectionsKeptAside act on that report, while RetireSessions runs its own read and
 * clean-up once the SSHD configuration has been validated. Both RetireSessions and
 * SweepLeftoverCollection finish in RetireCollection, which moves a file aside before anything is
 * deleted.
 */
#include "plugins/bastions/internal/plugin/leftovers.h"

#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "plugins/bastions/internal/sessionsmanager/sessions.h"

namespace vezevodu::plugin {

namespace {

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kMsgLeftover =
    "Removing the keys of sessions recorded by an earlier run that ended without Stop";
constexpr std::string_view kMsgUnreadable =
    "Cannot read the sessions collection of an earlier run, its keys may still be installed";
constexpr std::string_view kMsgListFailed = "Cannot list the sessions collections kept aside";
constexpr std::string_view kMsgAsideSwept =
    "Deleting a sessions collection kept aside: its keys are gone";
constexpr std::string_view kMsgAsideKept =
    "Keeping a sessions collection aside: its keys may still be installed";
constexpr std::string_view kMsgAsideRemoveFailed = "Failure in removing ";

constexpr std::string_view kMsgValidateFailed =
    "Failed to validate and parse SSHD config for authorized keys file";

constexpr std::string_view kErrRecordsLost = "records of the collection could not be decoded";
constexpr std::string_view kErrKeysUnknown =
    "recorded sessions whose key cannot be located: {} ({} in all)";

// Whether the damaged record `id` still says where its key is: its session id, user name
// and key decoded.
bool KeyIsLocated(const sessionrecord::SessionsCollection& c, const std::string& id) {
  if (!c.SessionRecords) return false;
  const auto found = c.SessionRecords->find(id);
  // A damaged id with no surviving record counts as not located, so the caller treats its key as
  // possibly installed.
  if (found == c.SessionRecords->end()) return false;
  const bastionsdpsdk::TargetHostSessionSummary& s = found->second.Session;
  return s.SessionId && s.SessionUserName && s.KeyDetails;
}

}  // namespace

// `complete` says the file was read without error, `keys_gone` that no key is known or suspected
// to remain. They differ when a damaged file still yields enough to remove its keys; `reason` then
// holds the decode error although `keys_gone` is true.
CollectionSweep SweepCollectionFile(const std::string& path,
                                    const validator::AuthorizedKeysFiles& files) {
  logger::Logger& log = pluginlogger::Get();
  sessionrecord::DecodeDamage damage;
  const sessionrecordwrapper::CollectionRead read =
      sessionrecordwrapper::ReadSessionsCollectionPartly(path, &damage);
  // A missing file records no keys, so it counts as fully swept.
  if (read.error.Is(fileutil::ErrFileNotFound())) return {true, true, {}};
  const bool decoded =
      !read.error || read.error.Is(sessionrecordwrapper::ErrUndecodableCollection());
  if (!decoded) {
    log.Error(kMsgUnreadable, kPathKey, path, kErrorKey, read.error);
    return {false, false, read.error};
  }
  // What a damaged file gave is swept too: its keys are removed even if others are lost.
  const sessionrecord::SessionsCollection& c = read.collection;
  CollectionSweep out{!read.error, true, read.error};
  if (c.SessionRecords && !c.SessionRecords->empty()) {
    log.Warn(kMsgLeftover, "sessions", static_cast<int64_t>(c.SessionRecords->size()), kPathKey,
             path);
    // A failed clean-up does not return early: the damage checks below still run and may replace
    // the reason.
    if (base::Error err = sessionsmanager::CleanupAllRecordedSessions(c, files)) {
      log.Error(kMsgSessionsCleanupFailed, kErrorKey, err);
      out.keys_gone = false;
      out.reason = err;
    }
  }
  if (damage.records_lost) {
    out.keys_gone = false;
    // An earlier clean-up or decode error is kept as the reason; this text only fills an empty
    // one.
    if (!out.reason) out.reason = base::Error::New(std::string(kErrRecordsLost));
  }
  // A damaged record lost a member; if that member is one that says where the key is, an
  // absent value no longer means "never installed".
  std::string unknown;
  size_t unknown_count = 0;
  for (const std::string& id : damage.damaged_records) {
    if (KeyIsLocated(c, id)) continue;
    // Damaged ids "a" and "b", neither located, give "a, b (2 in all)" in the error, which
    // replaces any earlier reason.
    unknown += (unknown.empty() ? "" : ", ") + id;
    ++unknown_count;
  }
  if (unknown_count > 0) {
    out.keys_gone = false;
    out.reason = base::Errorf(kErrKeysUnknown, unknown, unknown_count);
  }
  return out;
}

void SweepLeftoverCollection(const std::string& path, const validator::AuthorizedKeysFiles& files,
                             base::TimePoint now) {
  const CollectionSweep swept = SweepCollectionFile(path, files);
  // Stricter than the sweep of kept-aside files: a file that was only partly decoded is kept even
  // if the keys it did yield are gone.
  const bool keep = !(swept.complete && swept.keys_gone);
  (void)RetireCollection(path, keep ? swept.reason : base::Error(), now);
}

base::Error RetireCollection(const std::string& path, const base::Error& left,
                             base::TimePoint now) {
  if (left) {
    // Deleting the file would lose the only record of keys that may still be installed.
    base::Result<std::string> aside =
        sessionrecordwrapper::MoveAsideLeftoverCollection(path, left, now);
    // Returning here leaves the collection at its original path, since the removal below is
    // skipped.
    if (!aside.ok()) return aside.error();
  }
  return sessionrecordwrapper::RemoveSessCollections(path);
}

void SweepCollectionsKeptAside(const std::string& path,
                               const validator::AuthorizedKeysFiles& files) {
  logger::Logger& log = pluginlogger::Get();
  base::Result<std::vector<std::string>> aside = sessionrecordwrapper::MovedAsideCollections(path);
  if (!aside.ok()) {
    log.Error(kMsgListFailed, kPathKey, path, kErrorKey, aside.error());
    return;
  }
  for (const std::string& kept : *aside) {
    const CollectionSweep swept = SweepCollectionFile(kept, files);
    // Only `keys_gone` counts here, so a damaged file is deleted too once its keys are accounted
    // for. A file that fails is skipped and the rest are still swept.
    if (!swept.keys_gone) {
      log.Error(kMsgAsideKept, kPathKey, kept, kErrorKey, swept.reason);
      continue;
    }
    log.Info(kMsgAsideSwept, kPathKey, kept);
    if (base::Error err = fileutil::RemoveFile(kept)) {
      log.Error(kMsgAsideRemoveFailed, kPathKey, kept, kErrorKey, err);
    }
  }
}

// Without a valid SSHD configuration the authorized keys files are unknown, so it returns before
// any collection is read or moved.
Retirement RetireSessions(
    const std::string& path,
    const std::function<base::Result<validator::SSHDConfig>()>& validate_sshd_config,
    base::TimePoint now, RetireOptions options) {
  logger::Logger& log = pluginlogger::Get();
  auto sshd = validate_sshd_config();
  if (!sshd.ok()) {
    log.Error(kMsgValidateFailed, kErrorKey, sshd.error());
    return {.error = sshd.error()};
  }
  // Runs before this call can move its own collection aside, so that file waits for a later sweep.
  if (options.sweep_kept_aside) SweepCollectionsKeptAside(path, sshd->authorized_keys_file);
  auto read = sessionrecordwrapper::ReadSessionsCollectionFromDisk(path);
  if (!read.ok()) {
    log.Error(kMsgReadCollectionFailed, kErrorKey, read.error());
    // A missing file also counts as unreadable here. Without this option the code goes on with an
    // empty collection, and a read error other than a missing file becomes `left`, so the file is
    // moved aside instead of being simply deleted.
    if (options.unreadable_stops) return {.error = read.error()};
  }
  const sessionrecord::SessionsCollection collection =
      read.ok() ? std::move(read).value() : sessionrecord::SessionsCollection{};
  base::Error left =
      sessionsmanager::CleanupSessionsReportingLeft(collection, sshd->authorized_keys_file);
  if (left) log.Error(kMsgSessionsCleanupFailed, kErrorKey, left);
  // A file that could not be read whole may name keys that the sweep did not see.
  if (!left && !read.ok() && !read.error().Is(fileutil::ErrFileNotFound())) left = read.error();
  return {.swept = true, .error = RetireCollection(path, left, now)};
}

}  // namespace vezevodu::plugin
