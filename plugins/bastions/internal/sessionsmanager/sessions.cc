#include "plugins/bastions/internal/sessionsmanager/sessions.h"

#include "agent/zeq/bastion/bastionssdk/models.h"
#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "plugins/bastions/internal/sessionsmanager/key_entry.h"
#include "plugins/bastions/internal/sessionsmanager/key_files.h"
#include "plugins/bastions/internal/users/users.h"

namespace vezevodu::sessionsmanager {

namespace {

using bastionsdpsdk::kDesiredSessionStateActive;
using bastionsdpsdk::kDesiredSessionStateTerminate;
using bastionsdpsdk::TargetHostSessionSummary;
using bastionssdk::kSessionLifecycleStateActive;
using bastionssdk::kSessionLifecycleStateDeleted;
using bastionssdk::kSessionLifecycleStateFailed;
using sessionrecord::SessionRecord;
using sessionrecord::SessionsCollection;

// UpdateSessionsCollection.
constexpr std::string_view kMsgConvertFailed =
    "Encountered error when converting from targetHostCollection to sessionsCollection";
constexpr std::string_view kMsgFirstUpdate =
    "No session records found on disk, assuming first update";
constexpr std::string_view kMsgStartAfresh =
    "Sessions collection file moved aside, assuming first update";

// SynchronizeSessions.
constexpr std::string_view kMsgPortNil = "Port value is nil";
constexpr std::string_view kMsgInvalidPort = "Invalid port value requested";
constexpr std::string_view kMsgUserNameNil = "SessionUserName is nil";
constexpr std::string_view kMsgUserDenied = "Session username is in DenyUsers";
constexpr std::string_view kMsgResolveFailed = "Error resolving authorizedKeysFile path";
constexpr std::string_view kMsgAddFailed = "Error in AddSSHKey";
constexpr std::string_view kMsgRemoveFailed = "Error in RemoveSSHKey";
constexpr std::string_view kMsgSessionFault = "Unexpected failure while synchronizing session";
constexpr std::string_view kMsgChanged =
    "Session's user or key changed, removing the key installed for it before";
constexpr std::string_view kMsgRemoveInstalledFailed =
    "Error removing the key installed for the session before it changed";
constexpr std::string_view kMsgGrantRefused =
    "Refusing the grant: the SSHD configuration failed validation";
constexpr std::string_view kMsgExpiredAtGrant =
    "Session expire time has passed before its key was granted, marking for deletion";
constexpr std::string_view kMsgGrantKept =
    "SSHD configuration failed validation: the session's installed key is left as it is";

// CleanupSessions.
constexpr std::string_view kMsgNoRecords = "No session records";
constexpr std::string_view kMsgSessionIdKey = "Session ID: ";
constexpr std::string_view kValueStillActive = " is still active, deleting";
constexpr std::string_view kValueFailed = " has failed, deleting any key it left";
constexpr std::string_view kValueRecorded = " is recorded, deleting any key it may have";
constexpr std::string_view kValueSkipping = " is not active, skipping";
constexpr std::string_view kMsgCleanupResolveFailed =
    "Error encountered during resolving authorized keys";
constexpr std::string_view kMsgCleanupRemoveFailed = "Error in removing SSH key with error";

void Fail(SessionRecord* r, const base::Error& err, bool* state_changed) {
  r->CurrentState = std::string(kSessionLifecycleStateFailed);
  r->LifecycleDetails = customerror::ErrorCodeOf(err);
  *state_changed = true;
}

void Succeed(SessionRecord* r, std::string_view state) {
  r->CurrentState = std::string(state);
  r->LifecycleDetails = std::string(customerror::kSuccessCode);
}

// Whether the key installed for a session is not the one its record now lists.
bool Superseded(const SessionRecord& r) {
  const TargetHostSessionSummary& s = r.Session;
  return r.Installed && (!s.SessionUserName || !s.KeyDetails ||
                         *s.SessionUserName != r.Installed->SessionUserName ||
                         *s.KeyDetails != r.Installed->KeyDetails);
}

// The ids of every recorded session: the key lines of their entries belong to them.
std::set<std::string> RecordedIds(const SessionsCollection& collection) {
  std::set<std::string> out;
  if (!collection.SessionRecords) return out;
  for (const auto& entry : *collection.SessionRecords) out.insert(out.end(), entry.first);
  return out;
}

// Whether the key of the record's session let its user in before the plugin added it, as
// recorded when the key was installed; unknown when the record installed another key or
// none it knows of.
std::optional<bool> GrantedBefore(const SessionRecord& r) {
  const TargetHostSessionSummary& s = r.Session;
  if (!r.Installed || s.SessionUserName != r.Installed->SessionUserName ||
      s.KeyDetails != r.Installed->KeyDetails) {
    return std::nullopt;
  }
  return r.Installed->GrantedBefore;
}

// Removes the session's key from each of `paths`, every file the daemon may read for the
// user. The first file is tried even when it is missing (so that it fails as a missing file
// does) with `missing_first_fails`; the others, and without the flag every file, only when
// it exists: a file that is not there holds no key. Each file is cut and then read again
// as sshd reads it (with `granted_before` and the other sessions of `keys`, see
// RemoveSSHKey); since every file sshd may read is among `paths`, the key is gone once each
// of them passed. Returns the first failure, after every file was tried; `in_existing_file`
// tells whether a file that exists failed.
base::Error RemoveFromKeyFiles(const KeyEntry& entry, const std::vector<std::string>& paths,
                               bool missing_first_fails, const KeyContext& keys,
                               std::optional<bool> granted_before,
                               bool* in_existing_file = nullptr) {
  base::Error first;
  for (size_t i = 0; i < paths.size(); ++i) {
    if ((i > 0 || !missing_first_fails) && !fileutil::IsExist(paths[i])) continue;
    base::Error err = RemoveSSHKey(entry, paths[i],
                                   KeyContext{.sessions = keys.sessions, .file_ops = keys.file_ops},
                                   granted_before);
    if (!err) continue;
    if (in_existing_file != nullptr && fileutil::IsExist(paths[i])) *in_existing_file = true;
    if (!first) first = err;
  }
  return first;
}

// Removes the key installed for session `id` from its user's files. A file that is gone
// holds no key. A recorded key that makes no valid entry with the id fails as KeyEntry::Make
// says, before any file is resolved.
base::Error RemoveInstalledKey(const std::string& id, const sessionrecord::InstalledKey& key,
                               const validator::AuthorizedKeysFiles& files,
                               const AuthorizedKeysFileResolver& resolver, const KeyContext& keys) {
  base::Result<KeyEntry> installed = KeyEntry::Make(id, key.SessionUserName, key.KeyDetails);
  if (!installed.ok()) return installed.error();
  base::Result<std::vector<std::string>> paths = ResolveRemovalFiles(*installed, files, resolver);
  if (!paths.ok()) return paths.error();
  return RemoveFromKeyFiles(*installed, *paths, /*missing_first_fails=*/false, keys,
                            key.GrantedBefore);
}

// One session's step of the synchronization pass. `fault_code` follows the step under
// way: it is the failure a session gets when its handling throws.
void SynchronizeSession(const std::set<int64_t>& ports, const std::set<std::string>& deny_users,
                        const validator::AuthorizedKeysFiles& files,
                        const base::Error& grant_refusal, const SyncScope& scope,
                        const std::string& id, const AuthorizedKeysFileResolver& resolver,
                        const KeyContext& keys, SessionRecord* r, bool* state_changed,
                        const base::Error** fault_code) {
  logger::Logger& log = pluginlogger::Get();
  const TargetHostSessionSummary& s = r->Session;
  // A session that has run out by now is never granted (the first update, which has no
  // stored collection to merge with, leaves its expiry to this check): it ends here, and
  // any key of it is removed as for any ended session. A missing key file then holds
  // nothing to remove.
  const bool expired_at_grant = s.DesiredSessionState == kDesiredSessionStateActive && scope.now &&
                                sessionrecordwrapper::IsSessionExpired(s, *scope.now);
  if (expired_at_grant) {
    log.Info(kMsgExpiredAtGrant, "sessionId", id);
    r->Session.DesiredSessionState = std::string(kDesiredSessionStateTerminate);
    *state_changed = true;
  }
  // Revoking access is never held up by the checks that guard granting it: a port that
  // was since removed from the daemon, a user since denied or without a login shell
  // still has the key removed.
  const bool revoke = s.DesiredSessionState == kDesiredSessionStateTerminate;
  const bool grant = s.DesiredSessionState == kDesiredSessionStateActive;
  // The data plane lists the session with another user or key than the one installed:
  // that entry goes first, whatever becomes of the new one, so that it never outlives
  // the session's record.
  const bool superseded = (grant || revoke) && Superseded(*r);
  if (superseded) {
    log.Info(kMsgChanged, "sessionId", id);
    *fault_code = &customerror::ErrSafeUpdateOnRemove();
    if (base::Error err = RemoveInstalledKey(id, *r->Installed, files, resolver, keys)) {
      log.Error(kMsgRemoveInstalledFailed, "sessionId", id, "error", err);
      return Fail(r, err, state_changed);
    }
    r->Installed.reset();
  }
  // A configuration that failed validation refuses new grants only: a key installed by an
  // earlier pass stays (this pass adds no access), and removals go on below.
  if (!revoke && grant_refusal) {
    if (!grant) return;
    if (r->CurrentState == kSessionLifecycleStateActive && !superseded) {
      log.Info(kMsgGrantKept, "sessionId", id, "error", grant_refusal);
      return;
    }
    const base::Error& err = customerror::ErrSSHDConfigRefused();
    log.Error(kMsgGrantRefused, "sessionId", id, "reason", grant_refusal, "error", err);
    return Fail(r, err, state_changed);
  }
  if (!revoke) {
    if (!s.Port) {
      const base::Error& err = customerror::ErrPortNil();
      log.Error(kMsgPortNil, "sessionID", id, "error", err);
      return Fail(r, err, state_changed);
    }
    if (ports.count(*s.Port) == 0) {
      const base::Error& err = customerror::ErrInvalidPort();
      log.Error(kMsgInvalidPort, "sessionID ", id, "port", *s.Port, "error", err);
      return Fail(r, err, state_changed);
    }
  }
  // The session's user, id and key are checked here, once, for every step below. A missing
  // user name fails at once; an id or key that cannot make an entry fails the grant after
  // the deny check, and the removal, before any file is resolved or touched.
  const base::Result<KeyEntry> entry = KeyEntryOf(s);
  if (entry.error().Is(customerror::ErrUserNameNil())) {
    log.Error(kMsgUserNameNil, "sessionId", id, "error", entry.error());
    return Fail(r, entry.error(), state_changed);
  }
  const std::string& user = *s.SessionUserName;  // present: the entry's first check passed
  if (!revoke && deny_users.count(user) != 0) {
    const base::Error& err = customerror::ErrUserDenied();
    log.Error(kMsgUserDenied, "sessionID ", id, "SessionUserName", user, "error", err);
    return Fail(r, err, state_changed);
  }
  if (!entry.ok()) {
    // Any other desired state asks for nothing that needs the entry.
    if (!grant && !revoke) return;
    log.Error(revoke ? kMsgRemoveFailed : kMsgAddFailed, "error", entry.error());
    return Fail(r, entry.error(), state_changed);
  }
  *fault_code = &customerror::ErrResolveAuthorizedKeysFile();
  if (revoke) {
    // Every file the daemon may read for the user: the key is cut from each, and the
    // removal counts only once none of them holds it.
    base::Result<std::vector<std::string>> paths = ResolveRemovalFiles(*entry, files, resolver);
    if (!paths.ok()) {
      log.Error(kMsgResolveFailed, "error", paths.error());
      return Fail(r, paths.error(), state_changed);
    }
    *fault_code = &customerror::ErrSafeUpdateOnRemove();
    if (base::Error err = RemoveFromKeyFiles(
            *entry, *paths, /*missing_first_fails=*/!expired_at_grant, keys, GrantedBefore(*r))) {
      log.Error(kMsgRemoveFailed, "error", err);
      return Fail(r, err, state_changed);
    }
    r->Installed.reset();
    return Succeed(r, kSessionLifecycleStateDeleted);
  }
  base::Result<std::string> path = ResolveGrantFile(*entry, files, resolver);
  if (!path.ok()) {
    log.Error(kMsgResolveFailed, "error", path.error());
    return Fail(r, path.error(), state_changed);
  }
  if (grant) {
    *fault_code = &customerror::ErrSafeUpdateOnAdd();
    // Whether the key let the user in before is judged over every file sshd may read for
    // the user (the grant's file alone when they cannot all be resolved).
    KeyContext grant_keys{.sessions = keys.sessions, .file_ops = keys.file_ops};
    base::Result<std::vector<std::string>> read = ResolveRemovalFiles(*entry, files, resolver);
    if (read.ok()) grant_keys.sshd_files = std::move(*read);
    std::optional<bool> before;
    if (base::Error err = AddSSHKey(*entry, *path, grant_keys, &before)) {
      log.Error(kMsgAddFailed, "error", err);
      return Fail(r, err, state_changed);
    }
    // Known when the entry was appended now; else as recorded when it was.
    if (!before) before = GrantedBefore(*r);
    r->Installed = sessionrecord::InstalledKey{entry->user(), entry->key(), before};
    return Succeed(r, kSessionLifecycleStateActive);
  }
  // Any other desired state: nothing to do.
}

// Whether `err` says that the file of a key could not be located (no user name, no
// account or no usable home directory), as opposed to a file that could not be changed.
bool IsUnlocated(const base::Error& err) {
  return err.Is(customerror::ErrUserNameNil()) ||
         err.Is(customerror::ErrResolveAuthorizedKeysFile()) ||
         err.Is(customerror::ErrHomeDirAbsent()) || err.Is(customerror::ErrUserNotPresent());
}

// Removes the key of one recorded session, and the key installed for it under another
// user or key, if any. Returns whether a key of the session may still be installed: a
// session without a user name or a valid entry never had one (the plugin writes no other),
// and a file that does not exist holds none. A key whose file cannot be located counts
// only with `unlocated_may_remain`.
bool SweepSession(const std::string& id, const validator::AuthorizedKeysFiles& files,
                  const AuthorizedKeysFileResolver& resolver, const KeyContext& keys,
                  const SessionRecord& record, bool unlocated_may_remain) {
  logger::Logger& log = pluginlogger::Get();
  bool may_remain = false;
  if (Superseded(record)) {
    if (base::Error err = RemoveInstalledKey(id, *record.Installed, files, resolver, keys)) {
      log.Error(kMsgCleanupRemoveFailed, "error", err);
      may_remain = unlocated_may_remain || !IsUnlocated(err);
    }
  }
  const base::Result<KeyEntry> entry = KeyEntryOf(record.Session);
  if (!entry.ok()) {
    // Without a user name there is no file to look in; without a valid id or key, no entry.
    if (IsUnlocated(entry.error())) {
      log.Error(kMsgCleanupResolveFailed, "path", files.Text(), "error", entry.error());
    } else {
      log.Error(kMsgCleanupRemoveFailed, "error", entry.error());
    }
    return may_remain;
  }
  base::Result<std::vector<std::string>> paths = ResolveRemovalFiles(*entry, files, resolver);
  if (!paths.ok()) {
    log.Error(kMsgCleanupResolveFailed, "path", files.Text(), "error", paths.error());
    return may_remain || unlocated_may_remain;
  }
  bool in_existing_file = false;
  if (base::Error err = RemoveFromKeyFiles(*entry, *paths, /*missing_first_fails=*/true, keys,
                                           GrantedBefore(record), &in_existing_file)) {
    log.Error(kMsgCleanupRemoveFailed, "error", err);
    if (in_existing_file) may_remain = true;
  }
  return may_remain;
}

// Removes the keys of the recorded sessions: those recorded "ACTIVE" or "FAILED", or with
// `every_record` all of them. Whatever happens with one session (an exception included)
// is logged, and the sweep goes on with the next. With `not_removed`, collects the ids
// whose keys may still be installed; a key whose file cannot be located counts with
// `every_record` only (the sweep of a run that ended without Stop, whose records may be
// older than its keys).
base::Error Sweep(const SessionsCollection& collection, const validator::AuthorizedKeysFiles& files,
                  const AuthorizedKeysFileResolver& resolver, bool every_record,
                  std::vector<std::string>* not_removed = nullptr) {
  logger::Logger& log = pluginlogger::Get();
  if (!collection.SessionRecords || collection.SessionRecords->empty()) {
    log.Info(kMsgNoRecords);
    return {};
  }
  const std::set<std::string> ids = RecordedIds(collection);
  const KeyContext keys{.sessions = &ids};
  for (const auto& [id, record] : *collection.SessionRecords) {
    const bool active = record.CurrentState == kSessionLifecycleStateActive;
    const bool failed = record.CurrentState == kSessionLifecycleStateFailed;
    if (!active && !failed && !every_record) {
      log.Info(kMsgSessionIdKey, id, kValueSkipping);
      continue;
    }
    log.Info(kMsgSessionIdKey, id,
             active ? kValueStillActive : (failed ? kValueFailed : kValueRecorded));
    bool may_remain = true;
    try {
      may_remain = SweepSession(id, files, resolver, keys, record, every_record);
    } catch (...) {
      log.Error(kMsgCleanupRemoveFailed, "sessionId", id, "error",
                base::CurrentException("removing the session's key"));
    }
    if (may_remain && not_removed != nullptr) not_removed->push_back(id);
  }
  return {};
}

// Sweep, then the error that names the sessions whose keys may still be installed; none
// when there are none.
base::Error SweepNamingKeysLeft(const SessionsCollection& collection,
                                const validator::AuthorizedKeysFiles& files,
                                const AuthorizedKeysFileResolver& resolver, bool every_record) {
  std::vector<std::string> not_removed;
  (void)Sweep(collection, files, resolver, every_record, &not_removed);
  if (not_removed.empty()) return {};
  std::string ids;
  for (const std::string& id : not_removed) ids += (ids.empty() ? "" : ", ") + id;
  return base::Errorf("the keys of {} recorded sessions may still be installed: {}",
                      not_removed.size(), ids);
}

}  // namespace

base::Result<MergeResult> UpdateSessionsCollection(
    const std::string& path, const std::vector<TargetHostSessionSummary>& sessions,
    const std::optional<std::string>& transaction_id, base::TimePoint now) {
  logger::Logger& log = pluginlogger::Get();
  base::Result<SessionsCollection> incoming =
      sessionrecordwrapper::ConvertFromTargetHostCollectionToSessionsCollection(sessions,
                                                                                transaction_id);
  if (!incoming.ok()) {
    log.Error(kMsgConvertFailed, "error", incoming.error());
    return incoming.error();
  }
  base::Result<SessionsCollection> current =
      sessionrecordwrapper::ReadSessionsCollectionFromDisk(path);
  if (current.error().Is(fileutil::ErrFileNotFound())) {
    log.Info(kMsgFirstUpdate);
    return MergeResult{std::move(*incoming), true};
  }
  if (current.error().Is(sessionrecordwrapper::ErrUndecodableCollection())) {
    // Refusing every merge until the file is deleted would leave the keys of ended
    // sessions in place for as long as the plugin runs; start afresh instead.
    base::Result<std::string> aside =
        sessionrecordwrapper::MoveAsideUndecodableCollection(path, current.error(), now);
    if (!aside.ok()) return aside.error();
    log.Info(kMsgStartAfresh, "mapFile", path);
    return MergeResult{std::move(*incoming), true};
  }
  if (!current.ok()) {
    log.Error(current.error().Text());
    return current.error();
  }
  return sessionrecordwrapper::MergeIncomingWithCurrentSessionsCollection(*incoming, *current, now);
}

SyncResult SynchronizeSessions(const std::set<int64_t>& ports,
                               const std::set<std::string>& deny_users,
                               const validator::AuthorizedKeysFiles& files,
                               const SessionsCollection& collection,
                               const AuthorizedKeysFileResolver& resolver,
                               const base::Error& grant_refusal, const SyncScope& scope) {
  SyncResult out;
  out.collection.LatestTransactionID = collection.LatestTransactionID;
  out.collection.LowerTransactionIDPasses = collection.LowerTransactionIDPasses;
  sessionrecord::SessionRecordMap& result = out.collection.SessionRecords.emplace();
  if (!collection.SessionRecords) return out;
  // Users' login shells are checked once per user in a pass (each check runs grep and
  // cut); the answer and its log lines are given again for the user's other sessions.
  users::ScopedLoginCheckMemo login_checks;
  // The key operations of every session know the others' entries; sshd's files of a user
  // are, for now, the resolved file alone.
  const std::set<std::string> ids = RecordedIds(collection);
  const KeyContext keys{.sessions = &ids, .file_ops = scope.file_ops};
  for (const auto& [id, record] : *collection.SessionRecords) {
    SessionRecord& r = result[id] = record;
    if (scope.only != nullptr && scope.only->count(id) == 0) continue;
    // Whatever goes wrong with one session stays with it: an exception (an allocation that
    // failed, say) fails this session with the code of the step it was in, and the pass
    // goes on with the next one.
    const base::Error* fault_code = r.Session.DesiredSessionState == kDesiredSessionStateTerminate
                                        ? &customerror::ErrSafeUpdateOnRemove()
                                        : &customerror::ErrSafeUpdateOnAdd();
    try {
      SynchronizeSession(ports, deny_users, files, grant_refusal, scope, id, resolver, keys, &r,
                         &out.state_changed, &fault_code);
    } catch (...) {
      pluginlogger::Get().Error(kMsgSessionFault, "sessionId", id, "error",
                                base::CurrentException("synchronizing the session"));
      Fail(&r, *fault_code, &out.state_changed);
    }
  }
  return out;
}

base::Error CleanupSessions(const SessionsCollection& collection,
                            const validator::AuthorizedKeysFiles& files,
                            const AuthorizedKeysFileResolver& resolver) {
  return Sweep(collection, files, resolver, /*every_record=*/false);
}

base::Error CleanupSessionsReportingLeft(const SessionsCollection& collection,
                                         const validator::AuthorizedKeysFiles& files,
                                         const AuthorizedKeysFileResolver& resolver) {
  return SweepNamingKeysLeft(collection, files, resolver, /*every_record=*/false);
}

base::Error CleanupAllRecordedSessions(const SessionsCollection& collection,
                                       const validator::AuthorizedKeysFiles& files,
                                       const AuthorizedKeysFileResolver& resolver) {
  return SweepNamingKeysLeft(collection, files, resolver, /*every_record=*/true);
}

}  // namespace vezevodu::sessionsmanager
