/*
 * Converts a sessions collection to and from its JSON document. Writing builds an ordered JSON
 * tree, in which the order of insertion is the order of the members in the text, and hands it to
 * the marshal helper. Reading descends from the collection to its records and from a record to its
 * session and installed key; a member that cannot be decoded yields an error while the loop over
 * the records goes on. What was lost on the way is noted in a damage report beside the returned
 * error.
 */
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

#include <array>

#include "plugins/bastions/internal/helper/json.h"
#include "sdk/common/json_reader.h"

namespace vezevodu::sessionrecord {

namespace {

namespace dp = bastionsdpsdk;
using Json = nlohmann::ordered_json;

// Both branches yield a Json, so an absent value is still written as a member, with null.
template <class T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Members in the order the file lists them.
Json SessionJson(const dp::TargetHostSessionSummary& s) {
  Json out = Json::object();
  out[std::string(dp::kJsonSessionId)] = OrNull(s.SessionId);
  out[std::string(dp::kJsonDesiredSessionState)] = s.DesiredSessionState;
  out[std::string(dp::kJsonPort)] = OrNull(s.Port);
  out[std::string(dp::kJsonSessionUserName)] = OrNull(s.SessionUserName);
  out[std::string(dp::kJsonKeyDetails)] = OrNull(s.KeyDetails);
  out[std::string(dp::kJsonSessionCreationTime)] = OrNull(s.SessionCreationTime);
  out[std::string(dp::kJsonSessionTtlInSeconds)] = OrNull(s.SessionTtlInSeconds);
  out[std::string(dp::kJsonSessionExpireTime)] = OrNull(s.SessionExpireTime);
  return out;
}

Json CollectionJson(const SessionsCollection& c) {
  Json out = Json::object();
  out[std::string(kJsonLatestTransactionID)] = c.LatestTransactionID;
  // Stays null for an absent map; the assignment below turns it into an object, so that an empty
  // map is written as {} and the two read back as different states.
  Json records = nullptr;
  if (c.SessionRecords) {
    records = Json::object();
    // The map iterates in ascending byte order of the ids, the order the file lists them;
    // its ids are distinct, so each record is appended without a lookup.
    for (const auto& [id, r] : *c.SessionRecords) {
      Json record = Json::object();
      record[std::string(kJsonSessionDetails)] = SessionJson(r.Session);
      record[std::string(kJsonSessionState)] = r.CurrentState;
      record[std::string(kJsonLifecycleDetails)] = r.LifecycleDetails;
      if (r.Installed) {
        Json installed = Json::object();
        installed[std::string(kJsonInstalledUserName)] = r.Installed->SessionUserName;
        installed[std::string(kJsonInstalledKeyDetails)] = r.Installed->KeyDetails;
        // Tests whether the answer is known, not what it is: a known false is written too.
        if (r.Installed->GrantedBefore) {
          installed[std::string(kJsonInstalledGrantedBefore)] = *r.Installed->GrantedBefore;
        }
        record[std::string(kJsonInstalledKey)] = std::move(installed);
      }
      helper::AppendMember(records, id, std::move(record));
    }
  }
  out[std::string(kJsonExistingSessionRecordsMap)] = std::move(records);
  if (c.LowerTransactionIDPasses != 0) {
    out[std::string(kJsonLowerTransactionIDPasses)] = c.LowerTransactionIDPasses;
  }
  return out;
}

// A null leaves `out` as it was, which for the fresh records and keys decoded here means empty.
base::Error TextInto(const Json& v, std::string_view name, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return base::Errorf("cannot decode member \"{}\" of SessionRecord: expected a string, found {}",
                        name, v.type_name());
  }
  *out = v.get<std::string>();
  return {};
}

base::Error DecodeInstalled(const Json& v, std::optional<InstalledKey>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_object()) {
    return base::Errorf(
        "cannot decode member \"{}\" of SessionRecord: expected an object, found {}",
        kJsonInstalledKey, v.type_name());
  }
  // The callback gets a member's position in this array as `field`, so the order here must match
  // the tests below. The same holds for the other kFields arrays.
  static constexpr std::array<std::string_view, 3> kFields = {
      kJsonInstalledUserName, kJsonInstalledKeyDetails, kJsonInstalledGrantedBefore};
  // Created before its members are read, so an object with a member of the wrong type still leaves
  // an installed key behind, with that member at its default.
  InstalledKey& key = out->emplace();
  return helper::MatchMembers(v, kFields, [&](size_t field, const Json& m) -> base::Error {
    if (field == 0) return TextInto(m, kJsonInstalledUserName, &key.SessionUserName);
    if (field == 1) return TextInto(m, kJsonInstalledKeyDetails, &key.KeyDetails);
    if (m.is_null()) {
      key.GrantedBefore.reset();
      return {};
    }
    if (!m.is_boolean()) {
      return base::Errorf(
          "cannot decode member \"{}\" of SessionRecord: expected a boolean, found {}",
          kJsonInstalledGrantedBefore, m.type_name());
    }
    key.GrantedBefore = m.get<bool>();
    return {};
  });
}

base::Error DecodeRecord(const Json& v, SessionRecord* out) {
  static constexpr std::array<std::string_view, 4> kFields = {
      kJsonSessionDetails, kJsonSessionState, kJsonLifecycleDetails, kJsonInstalledKey};
  return helper::MatchMembers(v, kFields, [&](size_t field, const Json& m) -> base::Error {
    switch (field) {
      case 0: {
        base::Error err;
        dp::DecodeTargetHostSessionSummary(m, &out->Session, &err);
        return err;
      }
      case 1:
        return TextInto(m, kJsonSessionState, &out->CurrentState);
      case 2:
        return TextInto(m, kJsonLifecycleDetails, &out->LifecycleDetails);
      default:
        return DecodeInstalled(m, &out->Installed);
    }
  });
}

base::Error DecodeRecords(const Json& v, SessionsCollection* out, DecodeDamage* damage) {
  // A null map is a valid absent one and not damage, unlike the wrong type below.
  if (v.is_null()) {
    out->SessionRecords.reset();
    return {};
  }
  if (!v.is_object()) {
    damage->records_lost = true;
    return base::Errorf(
        "cannot decode member \"{}\" of SessionsCollection: expected an object, found {}",
        kJsonExistingSessionRecordsMap, v.type_name());
  }
  // Records already in `out` stay, unless the document has the same id, which replaces them.
  if (!out->SessionRecords) out->SessionRecords.emplace();
  base::Error first;
  // Session ids are map keys, matched exactly.
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Starts empty for each id and is stored even after an error. With
    // {"a":7,"b":{"sessionState":1}} both records end up in the map and both ids in the damage
    // set, but only the error of "a" is returned.
    SessionRecord record;
    base::Error err = DecodeRecord(it.value(), &record);
    if (err) damage->damaged_records.insert(it.key());
    if (err && !first) first = err;
    (*out->SessionRecords)[it.key()] = std::move(record);
  }
  return first;
}

base::Error DecodeCollection(const Json& doc, SessionsCollection* out, DecodeDamage* damage) {
  static constexpr std::array<std::string_view, 3> kFields = {
      kJsonLatestTransactionID, kJsonExistingSessionRecordsMap, kJsonLowerTransactionIDPasses};
  // A document that is not an object holds no records that could be read.
  if (!doc.is_null() && !doc.is_object()) damage->records_lost = true;
  return helper::MatchMembers(doc, kFields, [&](size_t field, const Json& m) -> base::Error {
    if (field == 1) return DecodeRecords(m, out, damage);
    if (m.is_null()) return {};
    // Only fields 0 and 2 get here, and both are integers. A null has already returned, leaving
    // the number as it was.
    int64_t& field_out = field == 0 ? out->LatestTransactionID : out->LowerTransactionIDPasses;
    if (std::optional<int64_t> n = common::JsonInt64(m)) {
      field_out = *n;
      return {};
    }
    return base::Errorf(
        "cannot decode member \"{}\" of SessionsCollection: expected an integer, found {}",
        kFields[field], m.type_name());
  });
}

}  // namespace

base::Result<std::string> MarshalSessionsCollection(const SessionsCollection& c) {
  return helper::MarshalJSON(CollectionJson(c));
}

base::Error UnmarshalSessionsCollection(std::string_view data, SessionsCollection* out,
                                        DecodeDamage* damage) {
  // Stands in when the caller wants no report, so that the decoding functions need no null check.
  // Damage is only added here, never cleared, so a caller should pass a fresh one.
  DecodeDamage local;
  DecodeDamage* d = damage != nullptr ? damage : &local;
  // Tells a syntax error from a decoding error, since both come back as an error but only text
  // that parsed reaches the callback. "{" leaves this false and the records count as lost;
  // {"latestTransactionID":"5"} sets it, and they do not.
  bool parsed = false;
  base::Error err = helper::UnmarshalJSON(data, [&](const Json& doc) {
    parsed = true;
    return DecodeCollection(doc, out, d);
  });
  if (err && !parsed) d->records_lost = true;
  return err;
}

}  // namespace vezevodu::sessionrecord
