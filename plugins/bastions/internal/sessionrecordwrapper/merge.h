// Turns the data plane's session list into a sessions collection, merges it with the
// stored collection, and decides which sessions have run out of time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

namespace vezevodu::sessionrecordwrapper {

// Error texts of the conversion.
inline constexpr std::string_view kErrTransactionIdNilOrEmpty =
    "transactionId in TargetHostCollection is nil or empty, failing conversion to "
    "SessionsCollection";
inline constexpr std::string_view kErrSessionIdNilOrEmpty =
    "encountered a nil or empty session id, failing to convert to SessionsCollection";

// Reads a transaction id: an optional sign and decimal digits, nothing else, within the
// signed 64-bit range.
base::Result<int64_t> ParseTransactionId(std::string_view text);

// The listed sessions as a collection: each session under its id with empty host state
// and details (a later session with the same id replaces an earlier one), and the parsed
// transaction id. Fails, logging the failure, when the transaction id is absent, empty
// or not a decimal integer, or when a session id is absent or empty.
base::Result<sessionrecord::SessionsCollection> ConvertFromTargetHostCollectionToSessionsCollection(
    const std::vector<bastionsdpsdk::TargetHostSessionSummary>& sessions,
    const std::optional<std::string>& transaction_id);

// The outcome of a merge: the collection to synchronize, and whether anything changed
// that the control plane should hear about soon.
struct MergeResult {
  sessionrecord::SessionsCollection collection;
  bool state_changed = false;
};

// Merges the incoming collection into the current one and marks expired sessions for
// termination, as of `now`:
//  - incoming has no records: the current collection is kept (its count of lower
//    transaction ids too);
//  - incoming transaction id greater than the current one: new sessions are taken as
//    listed (flag set), known ones take the listed session with the stored host state and
//    installed key (flag set when the desired state changed; a stored "ACTIVE" record
//    without an installed key, from an older file, that is listed with another user or
//    key passes on its stored session's key as the installed one). An unlisted record
//    whose key is or may still be installed is kept marked "TERMINATE", so that every
//    pass, Stop and Start go on removing it: one still "ACTIVE" on the host (flag not
//    set), and one that records its installed key or (older files) whose removal failed,
//    unless its removal was verified ("DELETED") or its removal found the user gone
//    ("9001") (flag set, so that the control plane hears how this pass's attempt went).
//    Every other unlisted record is dropped. The count of lower transaction ids is 0;
//  - otherwise the inconsistency is logged and the current collection kept, with two
//    exceptions, since removing access is always safe: a session that the list gives as
//    "TERMINATE" is marked "TERMINATE" in the stored record (flag set when that changed
//    its desired state), and nothing else is taken from the list (no grant, no new
//    session). A transaction id lower than the current one is counted in the
//    collection's LowerTransactionIDPasses (an equal one sets it to 0); on the third
//    such list in a row the counter is taken as having been reset: a warning is logged
//    and the list is merged as a newer one, except that a stored record marked
//    "TERMINATE" stays so (an old list must not give back access that was ended).
// Then every record whose desired state is "ACTIVE" and that has expired is marked
// "TERMINATE" (flag set), and a record whose removal failed ("FAILED" with desired state
// "TERMINATE") sets the flag, so that the outcome of this pass's new attempt is reported
// at once, a success too. Never fails.
MergeResult MergeIncomingWithCurrentSessionsCollection(
    const sessionrecord::SessionsCollection& incoming,
    const sessionrecord::SessionsCollection& current, base::TimePoint now);

// When the session's time runs out: the earlier of its expire time (whole seconds,
// milliseconds truncated) and its creation time (whole seconds) plus its TTL, each where
// present, held within the clock's range; nothing for a session with neither. The session
// has expired once the time is strictly later (IsSessionExpired).
std::optional<base::TimePoint> SessionExpiry(
    const bastionsdpsdk::TargetHostSessionSummary& session);

// Marks every record whose desired state is "ACTIVE" and that has expired as of `now`
// (IsSessionExpired) "TERMINATE", logging each; returns the ids it marked.
std::vector<std::string> MarkExpiredForTermination(sessionrecord::SessionsCollection* collection,
                                                   base::TimePoint now);

// How long after the start of its expiry second a session is first judged expired.
inline constexpr base::Duration kExpiryMargin = std::chrono::milliseconds(1);

// The earliest time at which a session whose key is installed (its record "ACTIVE" or
// holding its installed key) and that is still to be "ACTIVE" counts as expired; none when
// no such session has an expiry within the clock's range.
std::optional<base::TimePoint> NextKeyExpiry(const sessionrecord::SessionsCollection& collection);

// True when the session's time ran out before `now`: `now` is strictly later than its
// SessionExpiry (a session with neither an expire time nor a creation time and TTL never
// expires). Logs a warning for an expired session.
bool IsSessionExpired(const bastionsdpsdk::TargetHostSessionSummary& session, base::TimePoint now);

}  // namespace vezevodu::sessionrecordwrapper
