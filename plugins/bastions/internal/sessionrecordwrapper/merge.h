// Turns the data plane's session list into a sessions collection, merges it with the
// stored collection, and decides which sessions have run out of time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/clock.h"
#include "agent/common/base/result.h"
#include "agent/zeq/bastion/bastionsdpsdk/models.h"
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
//  - incoming has no records: the current collection is kept;
//  - incoming transaction id greater than the current one: new sessions are taken as
//    listed (flag set), known ones take the listed session with the stored host state and
//    installed key (flag set when the desired state changed; a stored "ACTIVE" record
//    without an installed key, from an older file, that is listed with another user or
//    key passes on its stored session's key as the installed one), unlisted
//    sessions still active on the host are marked "TERMINATE" and the other unlisted ones
//    are dropped;
//  - otherwise the inconsistency is logged and the current collection kept.
// Then every record whose desired state is "ACTIVE" and that has expired is marked
// "TERMINATE" (flag set). Never fails.
MergeResult MergeIncomingWithCurrentSessionsCollection(
    const sessionrecord::SessionsCollection& incoming,
    const sessionrecord::SessionsCollection& current, base::TimePoint now);

// True when the session's time ran out before `now`: its expire time (whole seconds,
// milliseconds truncated) if present, else its creation time (whole seconds) plus its
// TTL if both are present; a session with neither never expires. `now` must be strictly
// later than the expiry. Logs a warning for an expired session.
bool IsSessionExpired(const bastionsdpsdk::TargetHostSessionSummary& session, base::TimePoint now);

}  // namespace vezevodu::sessionrecordwrapper
