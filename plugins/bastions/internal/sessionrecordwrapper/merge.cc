#include "plugins/bastions/internal/sessionrecordwrapper/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent/zeq/bastion/bastionssdk/models.h"
#include "core/base/text.h"
#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::sessionrecordwrapper {

namespace {

using bastionsdpsdk::kDesiredSessionStateActive;
using bastionsdpsdk::kDesiredSessionStateTerminate;
using bastionsdpsdk::TargetHostSessionSummary;
using sessionrecord::SessionRecord;
using sessionrecord::SessionRecordMap;
using sessionrecord::SessionsCollection;

constexpr std::string_view kStateActive = bastionssdk::kSessionLifecycleStateActive;
constexpr std::string_view kStateDeleted = bastionssdk::kSessionLifecycleStateDeleted;
constexpr std::string_view kStateFailed = bastionssdk::kSessionLifecycleStateFailed;

// Merges in a row that must get a list whose transaction id is lower than the stored one
// before that lower id is taken as the service's counter after a reset. One such list may
// be a lagging replica's answer; a counter that went back and stays back is the service's.
constexpr int64_t kLowerTransactionIDPassesForReset = 3;

constexpr std::string_view kMsgParseTransactionId = "Error converting TransactionId into integer";
constexpr std::string_view kMsgNoNewSessions =
    "No new sessions received, Verifying all existing sessions";
constexpr std::string_view kMsgInconsistentState =
    "inconsistent state, incoming transaction id {} is less than or equal to current "
    "transaction id {}";
constexpr std::string_view kMsgUnaccounted =
    "Active session unaccounted for in incoming sessions, marking for deletion";
constexpr std::string_view kMsgKeptForRemoval =
    "Session unaccounted for in incoming sessions may still have its key installed, keeping it "
    "marked for deletion";
constexpr std::string_view kMsgStaleTerminate =
    "Session ended in a list whose transaction id did not grow, marking for deletion";
constexpr std::string_view kMsgServiceReset =
    "Transaction id went back and stayed back, taking the incoming list as the service's after "
    "a reset";
constexpr std::string_view kMsgExpired = "Session expire time has passed, marking for deletion";
constexpr std::string_view kMsgTTLed = "TTLed session detected";
constexpr std::string_view kMethodExpireTime = "comparing to SessionExpireTime";
constexpr std::string_view kMethodCreationTime =
    "comparing to SessionCreationTime + SessionTtlInSeconds";

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Whether `now` is strictly later than the start of second `expiry` since the epoch.
// Compared as whole seconds plus a fraction, so that expiries far outside the clock's
// range compare correctly.
bool IsAfter(base::TimePoint now, int64_t expiry) {
  const int64_t ns = now.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return secs > expiry || (secs == expiry && frac > 0);
}

void LogExpired(const TargetHostSessionSummary& s, base::TimePoint now, int64_t expiry,
                std::string_view method) {
  const int64_t now_secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  pluginlogger::Get().Warn(kMsgTTLed, "sessionId", s.SessionId, "currentTime",
                           base::FormatLocalTimeWithZone(now_secs), "expireTime",
                           base::FormatLocalTimeWithZone(expiry), "checking method", method);
}

// The key that the stored record `r` has installed, to carry over to the listed session
// `in`. A record of an older file does not say; if it is "ACTIVE" and the listed session
// comes with another user or key, the stored session's key is the one in place (and the
// only moment it can still be known).
std::optional<sessionrecord::InstalledKey> InstalledKeyOf(const SessionRecord& r,
                                                          const TargetHostSessionSummary& in) {
  if (r.Installed || r.CurrentState != kStateActive) return r.Installed;
  if (!r.Session.SessionUserName || !r.Session.KeyDetails) return std::nullopt;
  if (in.SessionUserName == r.Session.SessionUserName && in.KeyDetails == r.Session.KeyDetails) {
    return std::nullopt;
  }
  return sessionrecord::InstalledKey{*r.Session.SessionUserName, *r.Session.KeyDetails};
}

// Whether the key of an unlisted record that is not "ACTIVE" on the host may still be
// installed, so that the record must stay until its removal is verified. A removal that
// was verified ("DELETED") or that found the user gone (sshd grants a missing user
// nothing) ends it. Otherwise the key may remain when the record says which key it
// installed, or, in records of older files that do not say, when its last step was a
// removal that failed for any reason but one that proves no key was ever written (no user
// name, an entry that cannot be built). A grant that failed before writing is forgotten.
bool KeyMayRemain(const SessionRecord& r) {
  if (r.CurrentState == kStateDeleted) return false;
  const bool removal_failed = r.CurrentState == kStateFailed &&
                              r.Session.DesiredSessionState == kDesiredSessionStateTerminate;
  const std::string& code = r.LifecycleDetails;
  if (removal_failed && code == customerror::ErrorCodeOf(customerror::ErrUserNotPresent())) {
    return false;
  }
  if (r.Installed) return true;
  return removal_failed && code != customerror::ErrorCodeOf(customerror::ErrUserNameNil()) &&
         code != customerror::ErrorCodeOf(customerror::ErrSessionIdNil()) &&
         code != customerror::ErrorCodeOf(customerror::ErrKeyDetailsNil());
}

// Case of a newer list: builds the collection from the listed sessions and the stored
// records (see the header). With `keep_ended`, a stored record whose desired state is
// "TERMINATE" stays so even when listed "ACTIVE" (a list taken after its counter went
// back may be an old one).
void MergeNewerList(const SessionsCollection& incoming, const SessionsCollection& current,
                    bool keep_ended, MergeResult* out) {
  logger::Logger& log = pluginlogger::Get();
  out->collection.LatestTransactionID = incoming.LatestTransactionID;
  SessionRecordMap& merged = out->collection.SessionRecords.emplace();
  static const SessionRecordMap kNone;
  const SessionRecordMap& stored = current.SessionRecords ? *current.SessionRecords : kNone;
  for (const auto& [id, in] : *incoming.SessionRecords) {
    auto known = stored.find(id);
    if (known == stored.end()) {
      merged[id] = in;
      out->state_changed = true;
      continue;
    }
    SessionRecord& r = merged[id] =
        SessionRecord{in.Session, known->second.CurrentState, known->second.LifecycleDetails,
                      InstalledKeyOf(known->second, in.Session)};
    if (keep_ended && known->second.Session.DesiredSessionState == kDesiredSessionStateTerminate) {
      r.Session.DesiredSessionState = std::string(kDesiredSessionStateTerminate);
    }
    if (r.Session.DesiredSessionState != known->second.Session.DesiredSessionState) {
      out->state_changed = true;
    }
  }
  for (const auto& [id, record] : stored) {
    if (incoming.SessionRecords->count(id) != 0) continue;
    // A key that is or may still be installed must be removed; anything else is forgotten.
    if (record.CurrentState == kStateActive) {
      SessionRecord& kept = merged[id] = record;
      kept.Session.DesiredSessionState = std::string(kDesiredSessionStateTerminate);
      log.Info(kMsgUnaccounted, "sessionId", id);
      continue;
    }
    if (!KeyMayRemain(record)) continue;
    SessionRecord& kept = merged[id] = record;
    kept.Session.DesiredSessionState = std::string(kDesiredSessionStateTerminate);
    log.Info(kMsgKeptForRemoval, "sessionId", id, "sessionState", record.CurrentState,
             "lifecycleDetails", record.LifecycleDetails);
    // This pass's attempt decides whether the record stays: the control plane hears its
    // outcome now, before a later merge may drop it.
    out->state_changed = true;
  }
}

// Case of a list whose transaction id did not grow: the stored records stay as they are,
// except that a session the list ends ("TERMINATE") is ended here too. Removing access
// is always safe; nothing else is taken from such a list.
void ApplyEndedSessions(const SessionsCollection& incoming, MergeResult* out) {
  if (!out->collection.SessionRecords) return;
  SessionRecordMap& stored = *out->collection.SessionRecords;
  for (const auto& [id, in] : *incoming.SessionRecords) {
    if (in.Session.DesiredSessionState != kDesiredSessionStateTerminate) continue;
    auto known = stored.find(id);
    if (known == stored.end()) continue;
    std::string& desired = known->second.Session.DesiredSessionState;
    if (desired == kDesiredSessionStateTerminate) continue;
    desired = std::string(kDesiredSessionStateTerminate);
    pluginlogger::Get().Info(kMsgStaleTerminate, "sessionId", id);
    out->state_changed = true;
  }
}

}  // namespace

base::Result<int64_t> ParseTransactionId(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return base::Errorf("parsing {}: {}", base::Quote(text), why);
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return invalid("invalid syntax");
  // Accumulated as a negative number, whose range includes the minimum.
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return invalid("invalid syntax");
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, c - '0', &value)) {
      overflow = true;
    }
  }
  if (overflow || (!negative && value == std::numeric_limits<int64_t>::min())) {
    return invalid("value out of range");
  }
  return negative ? value : -value;
}

base::Result<SessionsCollection> ConvertFromTargetHostCollectionToSessionsCollection(
    const std::vector<TargetHostSessionSummary>& sessions,
    const std::optional<std::string>& transaction_id) {
  logger::Logger& log = pluginlogger::Get();
  if (!transaction_id || transaction_id->empty()) {
    log.Error(kErrTransactionIdNilOrEmpty);
    return base::Error::New(std::string(kErrTransactionIdNilOrEmpty));
  }
  base::Result<int64_t> id = ParseTransactionId(*transaction_id);
  if (!id.ok()) {
    log.Error(kMsgParseTransactionId, "error", id.error());
    return id.error();
  }
  SessionsCollection out;
  out.LatestTransactionID = *id;
  out.SessionRecords.emplace();
  for (const TargetHostSessionSummary& s : sessions) {
    if (!s.SessionId || s.SessionId->empty()) {
      log.Error(kErrSessionIdNilOrEmpty);
      return base::Error::New(std::string(kErrSessionIdNilOrEmpty));
    }
    (*out.SessionRecords)[*s.SessionId] = SessionRecord{s, "", ""};
  }
  return out;
}

MergeResult MergeIncomingWithCurrentSessionsCollection(const SessionsCollection& incoming,
                                                       const SessionsCollection& current,
                                                       base::TimePoint now) {
  logger::Logger& log = pluginlogger::Get();
  MergeResult out;
  const bool incoming_empty = !incoming.SessionRecords || incoming.SessionRecords->empty();
  if (incoming_empty) {
    log.Info(kMsgNoNewSessions);
    out.collection = current;
  } else if (incoming.LatestTransactionID > current.LatestTransactionID) {
    MergeNewerList(incoming, current, /*keep_ended=*/false, &out);
  } else {
    log.Error(fmt::format(fmt::runtime(kMsgInconsistentState), incoming.LatestTransactionID,
                          current.LatestTransactionID));
    // An equal id is the list the collection was merged from (it grows only when a
    // session changes); a lower one counts towards taking it as the service's.
    const int64_t lower_passes = incoming.LatestTransactionID < current.LatestTransactionID
                                     ? std::clamp<int64_t>(current.LowerTransactionIDPasses, 0,
                                                           kLowerTransactionIDPassesForReset) +
                                           1
                                     : 0;
    if (lower_passes >= kLowerTransactionIDPassesForReset) {
      log.Warn(kMsgServiceReset, "incomingTransactionId", incoming.LatestTransactionID,
               "currentTransactionId", current.LatestTransactionID, "lists", lower_passes);
      MergeNewerList(incoming, current, /*keep_ended=*/true, &out);
    } else {
      out.collection = current;
      out.collection.LowerTransactionIDPasses = lower_passes;
      ApplyEndedSessions(incoming, &out);
    }
  }

  if (out.collection.SessionRecords) {
    for (auto& [id, record] : *out.collection.SessionRecords) {
      // A removal that failed is tried again in this pass; the control plane hears at
      // once how it went, also when it succeeds.
      if (record.CurrentState == kStateFailed &&
          record.Session.DesiredSessionState == kDesiredSessionStateTerminate) {
        out.state_changed = true;
      }
    }
  }
  if (!MarkExpiredForTermination(&out.collection, now).empty()) out.state_changed = true;
  return out;
}

namespace {

// The second since the epoch at which each rule ends the session, where the session has
// what the rule needs. Milliseconds to whole seconds, truncating toward zero as integer
// division does.
std::optional<int64_t> ExpiryByExpireTime(const TargetHostSessionSummary& s) {
  if (!s.SessionExpireTime) return std::nullopt;
  return *s.SessionExpireTime / 1000;
}
std::optional<int64_t> ExpiryByCreationTime(const TargetHostSessionSummary& s) {
  if (!s.SessionCreationTime || !s.SessionTtlInSeconds) return std::nullopt;
  return SaturatingAdd(*s.SessionCreationTime / 1000, *s.SessionTtlInSeconds);
}

}  // namespace

std::optional<base::TimePoint> SessionExpiry(const TargetHostSessionSummary& s) {
  const std::optional<int64_t> by_expire = ExpiryByExpireTime(s);
  const std::optional<int64_t> by_creation = ExpiryByCreationTime(s);
  if (!by_expire && !by_creation) return std::nullopt;
  const int64_t second = by_expire && by_creation ? std::min(*by_expire, *by_creation)
                                                  : by_expire.value_or(by_creation.value_or(0));
  // Seconds beyond the clock's range are held at its ends, which compare with any time
  // the clock gives as the second itself does.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::TimePoint::max().time_since_epoch())
          .count();
  constexpr int64_t kMinSeconds = -kMaxSeconds;
  if (second > kMaxSeconds) return base::TimePoint::max();
  if (second < kMinSeconds) return base::TimePoint::min();
  return base::TimePoint(std::chrono::seconds(second));
}

std::vector<std::string> MarkExpiredForTermination(SessionsCollection* collection,
                                                   base::TimePoint now) {
  std::vector<std::string> marked;
  if (!collection->SessionRecords) return marked;
  for (auto& [id, record] : *collection->SessionRecords) {
    if (record.Session.DesiredSessionState != kDesiredSessionStateActive) continue;
    if (!IsSessionExpired(record.Session, now)) continue;
    record.Session.DesiredSessionState = std::string(kDesiredSessionStateTerminate);
    pluginlogger::Get().Info(kMsgExpired, "sessionId", id);
    marked.push_back(id);
  }
  return marked;
}

std::optional<base::TimePoint> NextKeyExpiry(const SessionsCollection& collection) {
  std::optional<base::TimePoint> earliest;
  if (!collection.SessionRecords) return std::nullopt;
  for (const auto& [id, record] : *collection.SessionRecords) {
    if (record.Session.DesiredSessionState != kDesiredSessionStateActive) continue;
    if (!record.Installed && record.CurrentState != kStateActive) continue;
    const std::optional<base::TimePoint> expiry = SessionExpiry(record.Session);
    if (expiry && (!earliest || *expiry < *earliest)) earliest = expiry;
  }
  // An expiry at the end of the clock's range is never reached.
  if (!earliest || *earliest > base::TimePoint::max() - kExpiryMargin) return std::nullopt;
  // Expired means strictly after the start of the expiry second.
  return *earliest + kExpiryMargin;
}

bool IsSessionExpired(const TargetHostSessionSummary& s, base::TimePoint now) {
  const std::optional<base::TimePoint> expiry = SessionExpiry(s);
  if (!expiry || now <= *expiry) return false;
  // The warning names the expire time when it has passed, else creation time plus TTL.
  const std::optional<int64_t> by_expire = ExpiryByExpireTime(s);
  if (by_expire && IsAfter(now, *by_expire)) {
    LogExpired(s, now, *by_expire, kMethodExpireTime);
  } else {
    LogExpired(s, now, ExpiryByCreationTime(s).value_or(0), kMethodCreationTime);
  }
  return true;
}

}  // namespace vezevodu::sessionrecordwrapper
