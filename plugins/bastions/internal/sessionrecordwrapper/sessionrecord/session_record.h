// The plugin's own account of the bastion sessions that target the host: one record per
// session and the collection of all of them, with the JSON document of the collection
// file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::sessionrecord {

// What the plugin put into a user's authorized keys file for a session: whose file, and
// which key. The data plane may later list the same session with another user or key;
// this is what must then be taken out again.
struct InstalledKey {
  std::string SessionUserName;
  std::string KeyDetails;
  // Whether the key already let the user in before the plugin added the session's entry
  // (a line of the user's own, say). Absent when not known (records of older versions, or
  // an entry found already there): the removal then treats the key as there before.
  std::optional<bool> GrantedBefore;

  bool operator==(const InstalledKey&) const = default;
};

// One session, with the state the plugin reached for it on the host.
struct SessionRecord {
  // As the data plane listed it; the desired state may have been turned to "TERMINATE"
  // by the merge.
  bastionsdpsdk::TargetHostSessionSummary Session;
  // "ACTIVE", "DELETED" or "FAILED"; empty until the session was synchronized once.
  std::string CurrentState;
  // "0000" after a successful step, otherwise the code of the last failure; empty until
  // the session was synchronized once.
  std::string LifecycleDetails;
  // The key installed for the session, from the step that installed it until a removal
  // succeeded; absent when none is (or none is known to be, in files of older versions).
  std::optional<InstalledKey> Installed;

  bool operator==(const SessionRecord&) const = default;
};

// Session id to record; iteration is in ascending byte order of the ids.
using SessionRecordMap = std::map<std::string, SessionRecord>;

// Every known session and the transaction id of the list they were last merged from.
// Handled as a value: operations return the collection they produce.
struct SessionsCollection {
  int64_t LatestTransactionID = 0;
  // Absent (no map) in a collection read from an empty file.
  std::optional<SessionRecordMap> SessionRecords;
  // How many merges in a row got a list whose transaction id is lower than
  // LatestTransactionID (a counter that went back); 0 when the last one did not.
  int64_t LowerTransactionIDPasses = 0;

  bool operator==(const SessionsCollection&) const = default;
};

// Member names of the collection file.
inline constexpr std::string_view kJsonLatestTransactionID = "latestTransactionID";
inline constexpr std::string_view kJsonExistingSessionRecordsMap = "existingSessionRecordsMap";
inline constexpr std::string_view kJsonLowerTransactionIDPasses = "lowerTransactionIDPasses";
inline constexpr std::string_view kJsonSessionDetails = "sessionDetails";
inline constexpr std::string_view kJsonSessionState = "sessionState";
inline constexpr std::string_view kJsonLifecycleDetails = "lifecycleDetails";
inline constexpr std::string_view kJsonInstalledKey = "installedKey";
inline constexpr std::string_view kJsonInstalledUserName = "sessionUserName";
inline constexpr std::string_view kJsonInstalledKeyDetails = "keyDetails";
inline constexpr std::string_view kJsonInstalledGrantedBefore = "grantedBefore";

// The collection file's document in the layout of helper::MarshalJSON: every member
// written (absent values as null, an absent map as null, an empty one as {}), records in
// ascending byte order of their ids. The one exception is a record's "installedKey"
// (an object with "sessionUserName" and "keyDetails", after "lifecycleDetails"): written
// only when present, so that a record without it reads and writes as in earlier
// versions; and inside it "grantedBefore" (true or false, after "keyDetails"), written only
// when known. Likewise "lowerTransactionIDPasses" (after the records) is written only when
// not 0. Errors are those of helper::MarshalJSON.
base::Result<std::string> MarshalSessionsCollection(const SessionsCollection& c);

// What a document that decoded only in part lost.
struct DecodeDamage {
  // Records may be missing altogether: the text is not JSON, or the records member is
  // not an object.
  bool records_lost = false;
  // Ids of the records that are there but had a member that could not be decoded (that
  // member was skipped).
  std::set<std::string> damaged_records;

  bool any() const { return records_lost || !damaged_records.empty(); }
};

// Decodes a collection document into `out` by helper::UnmarshalJSON: member names matched
// ignoring letter case, unknown members ignored, missing members leave fields as they
// are, null reads as absent. A syntax error decodes nothing; a member of the wrong type is
// skipped and the first such error returned ("failed to unmarshal [bytes] : error: ...")
// after the rest was decoded. With `damage`, says which records were lost or damaged.
base::Error UnmarshalSessionsCollection(std::string_view data, SessionsCollection* out,
                                        DecodeDamage* damage = nullptr);

}  // namespace vezevodu::sessionrecord
