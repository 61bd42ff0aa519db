#include "plugins/bastions/internal/sessionrecordwrapper/merge.h"

#include <fmt/format.h>

#include <limits>

#include "agent/common/base/text.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::sessionrecordwrapper {

namespace {

using bastionsdpsdk::kDesiredSessionStateActive;
using bastionsdpsdk::kDesiredSessionStateTerminate;
using bastionsdpsdk::TargetHostSessionSummary;
using sessionrecord::SessionRecord;
using sessionrecord::SessionRecordMap;
using sessionrecord::SessionsCollection;

constexpr std::string_view kStateActive = "ACTIVE";  // host state of an installed key

constexpr std::string_view kMsgParseTransactionId = "Error converting TransactionId into integer";
constexpr std::string_view kMsgNoNewSessions =
    "No new sessions received, Verifying all existing sessions";
constexpr std::string_view kMsgInconsistentState =
    "inconsistent state, incoming transaction id {} is less than or equal to current "
    "transaction id {}";
constexpr std::string_view kMsgUnaccounted =
    "Active session unaccounted for in incoming sessions, marking for deletion";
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
    out.collection.LatestTransactionID = incoming.LatestTransactionID;
    SessionRecordMap& merged = out.collection.SessionRecords.emplace();
    static const SessionRecordMap kNone;
    const SessionRecordMap& stored = current.SessionRecords ? *current.SessionRecords : kNone;
    for (const auto& [id, in] : *incoming.SessionRecords) {
      auto known = stored.find(id);
      if (known == stored.end()) {
        merged[id] = in;
        out.state_changed = true;
        continue;
      }
      if (in.Session.DesiredSessionState != known->second.Session.DesiredSessionState) {
        out.state_changed = true;
      }
      merged[id] =
          SessionRecord{in.Session, known->second.CurrentState, known->second.LifecycleDetails,
                        InstalledKeyOf(known->second, in.Session)};
    }
    for (const auto& [id, record] : stored) {
      if (incoming.SessionRecords->count(id) != 0) continue;
      // A key that is still installed must be removed; anything else is forgotten.
      if (record.CurrentState == kStateActive) {
        SessionRecord& kept = merged[id] = record;
        kept.Session.DesiredSessionState = std::string(kDesiredSessionStateTerminate);
        log.Info(kMsgUnaccounted, "sessionId", id);
      }
    }
  } else {
    log.Error(fmt::format(fmt::runtime(kMsgInconsistentState), incoming.LatestTransactionID,
                          current.LatestTransactionID));
    out.collection = current;
  }

  if (out.collection.SessionRecords) {
    for (auto& [id, record] : *out.collection.SessionRecords) {
      if (record.Session.DesiredSessionState != kDesiredSessionStateActive) continue;
      if (!IsSessionExpired(record.Session, now)) continue;
      record.Session.DesiredSessionState = std::string(kDesiredSessionStateTerminate);
      log.Info(kMsgExpired, "sessionId", id);
      out.state_changed = true;
    }
  }
  return out;
}

bool IsSessionExpired(const TargetHostSessionSummary& s, base::TimePoint now) {
  // Milliseconds to whole seconds, truncating toward zero as integer division does.
  if (s.SessionExpireTime) {
    const int64_t expiry = *s.SessionExpireTime / 1000;
    if (IsAfter(now, expiry)) {
      LogExpired(s, now, expiry, kMethodExpireTime);
      return true;
    }
  }
  if (s.SessionCreationTime && s.SessionTtlInSeconds) {
    const int64_t expiry = SaturatingAdd(*s.SessionCreationTime / 1000, *s.SessionTtlInSeconds);
    if (IsAfter(now, expiry)) {
      LogExpired(s, now, expiry, kMethodCreationTime);
      return true;
    }
  }
  return false;
}

}  // namespace vezevodu::sessionrecordwrapper
