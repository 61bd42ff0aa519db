// Brings the host in line with the sessions collection: merges the data plane's list
// with the stored collection, installs and removes session keys, and removes every
// installed key when the plugin stops or gives up on the data plane.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/sessionrecordwrapper/merge.h"
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"
#include "plugins/bastions/internal/sessionsmanager/authorized_keys.h"
#include "plugins/bastions/internal/validator/authorized_keys_files.h"

namespace vezevodu::sessionsmanager {

using sessionrecordwrapper::MergeResult;

// Turns the listed sessions into a collection and merges it with the collection file at
// `path` as of `now` (see MergeIncomingWithCurrentSessionsCollection).
//  - A conversion failure is logged and returned.
//  - A missing collection file is the first update: the listed sessions as they are, with
//    the state-change flag set and no expiry check (SynchronizeSessions, given the time,
//    makes it before any grant).
//  - A collection file that cannot be decoded is moved aside (logged at error level) and
//    the update goes on as a first update, so that sessions listed as "TERMINATE" still
//    get their keys removed; if it cannot be moved, the update fails.
//  - Any other read failure is logged and returned.
base::Result<MergeResult> UpdateSessionsCollection(
    const std::string& path, const std::vector<bastionsdpsdk::TargetHostSessionSummary>& sessions,
    const std::optional<std::string>& transaction_id, base::TimePoint now);

// The outcome of a synchronization pass: every record with its new host state, and
// whether any session failed in this pass.
struct SyncResult {
  sessionrecord::SessionsCollection collection;
  bool state_changed = false;
};

// What a synchronization pass acts on, beyond the collection itself.
struct SyncScope {
  // Expiry is judged as of this time: a session to add that has run out by then is marked
  // "TERMINATE" (flag set) and its key removed instead of granted; a missing first file
  // then holds no key ("DELETED"). Not judged when absent.
  std::optional<base::TimePoint> now;
  // Only the sessions with these ids are acted on; the other records are kept as they are
  // (their entries are still known to every key operation). Every session when null.
  const std::set<std::string>* only = nullptr;
  // The operations by which users' keys files are read and rewritten (the journal's).
  journal::FileOps* file_ops = &journal::DefaultFileOps();
};

// Applies the collection to the host, one session at a time; a failing session is
// recorded ("FAILED" and its code) and the pass goes on. An exception while handling a
// session is such a failure too (logged), with the code of the step it was in: "9000"
// while its file is resolved, otherwise "10005" for a session to "TERMINATE" and "10002"
// for any other. For a session whose desired state
// is "ACTIVE" (or any unknown state), the port must be one of `ports`, the user name
// present and not one of `deny_users` (compared exactly), the session id and key must make
// an entry (KeyEntry::Make: "11000", "11001"), and the file the daemon reads first for the user
// must be known (see ResolveGrantFile: the resolver is called with the user check); then the key is
// added
// ("ACTIVE", "0000"). For a session to "TERMINATE" only a user name, and an id and key that
// make an entry, are required: the port, deny-user and user checks never stand in the way
// of revoking access; the key is removed from every file the daemon may read for the user
// (see ResolveRemovalFiles; the first one fails when it is missing, the others are skipped
// then) ("DELETED", "0000"). Sessions in an unknown desired state keep their record once
// the checks pass, or when their id or key makes no entry (nothing is done with it). The result
// keeps the transaction id and the count of lower transaction ids. With `grant_refusal` (the
// daemon's configuration failed validation) no key is granted: a session to add fails with "8002"
// before any other check, unless its record is "ACTIVE" with the key it lists installed, which is
// left as it is; sessions in an unknown desired state are left as they are; removals go on as
// above. A record remembers the key it installed (`Installed`, set when a key is added, cleared
// when it is removed). When a session to add or remove is listed with another user or
// key than that one, the installed key is removed first (its entry made of the session's
// id and the recorded user and key, see KeyEntry::Make; its file resolved without the user
// check; a missing file holds nothing); if that fails, the session fails with that
// failure's code and nothing else is done for it in this pass.
// The installed key also says whether the key let the user in before the plugin added it
// (see AddSSHKey): the removal needs it to tell the user's lines from the plugin's. Every
// key operation of the pass knows the other recorded sessions (KeyContext): an entry of
// one of them is never cut, nor counted, for another. A session whose user no longer
// exists fails with "9001", whether it is granted or removed.
SyncResult SynchronizeSessions(const std::set<int64_t>& ports,
                               const std::set<std::string>& deny_users,
                               const validator::AuthorizedKeysFiles& files,
                               const sessionrecord::SessionsCollection& collection,
                               const AuthorizedKeysFileResolver& resolver,
                               const base::Error& grant_refusal = {}, const SyncScope& scope = {});

// Removes the key of every session recorded "ACTIVE" or "FAILED" (a failed step may have
// left its key behind), and a key installed for it under another user or key, resolving
// paths without the user check; other sessions are
// skipped. Each key is removed from every file the daemon may read for its user (see
// ResolveRemovalFiles). Failures, and exceptions, are logged and the sweep goes on with the
// next session. Neither the collection nor its file is changed. Always returns no error.
// `resolver` finds each file (replaceable for tests).
base::Error CleanupSessions(
    const sessionrecord::SessionsCollection& collection,
    const validator::AuthorizedKeysFiles& files,
    const AuthorizedKeysFileResolver& resolver = ResolveAuthorizedKeysFilePath);

// As CleanupSessions, but returns an error naming the swept sessions whose keys may still
// be installed because their file could not be read or rewritten, so that the caller keeps
// their record. A key whose file cannot be located (the user has no account or no usable
// home directory) does not count here: in a collection that a completed pass wrote, such a
// session got no key.
base::Error CleanupSessionsReportingLeft(
    const sessionrecord::SessionsCollection& collection,
    const validator::AuthorizedKeysFiles& files,
    const AuthorizedKeysFileResolver& resolver = ResolveAuthorizedKeysFilePath);

// The sweep after a run that ended without Stop: removes the key of every recorded
// session, whatever its recorded state. An iteration cut short may have installed keys of
// sessions that it had recorded but not yet as "ACTIVE" (see the workflow). Paths are
// resolved without the user check; failures and exceptions are logged and the sweep goes
// on with the next session. Returns an error naming the sessions whose keys may still be
// installed (the file could not be resolved, read or rewritten, or handling the session
// failed); a session without a user name, or whose entry cannot be built, never had a key,
// and one whose authorized keys file does not exist has none.
base::Error CleanupAllRecordedSessions(
    const sessionrecord::SessionsCollection& collection,
    const validator::AuthorizedKeysFiles& files,
    const AuthorizedKeysFileResolver& resolver = ResolveAuthorizedKeysFilePath);

}  // namespace vezevodu::sessionsmanager
