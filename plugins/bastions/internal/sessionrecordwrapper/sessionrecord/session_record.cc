#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/json_layout.h"

namespace vezevodu::sessionrecord {

namespace {

namespace dp = bastionsdpsdk;

void OptionalText(IndentedJsonWriter* w, std::string_view key,
                  const std::optional<std::string>& v) {
  w->Key(key);
  if (v) {
    w->String(*v);
  } else {
    w->Null();
  }
}

void OptionalInt(IndentedJsonWriter* w, std::string_view key, const std::optional<int64_t>& v) {
  w->Key(key);
  if (v) {
    w->Int(*v);
  } else {
    w->Null();
  }
}

void WriteSession(IndentedJsonWriter* w, const dp::TargetHostSessionSummary& s) {
  w->BeginObject();
  OptionalText(w, dp::kJsonSessionId, s.SessionId);
  w->Key(dp::kJsonDesiredSessionState);
  w->String(s.DesiredSessionState);
  OptionalInt(w, dp::kJsonPort, s.Port);
  OptionalText(w, dp::kJsonSessionUserName, s.SessionUserName);
  OptionalText(w, dp::kJsonKeyDetails, s.KeyDetails);
  OptionalInt(w, dp::kJsonSessionCreationTime, s.SessionCreationTime);
  OptionalInt(w, dp::kJsonSessionTtlInSeconds, s.SessionTtlInSeconds);
  OptionalInt(w, dp::kJsonSessionExpireTime, s.SessionExpireTime);
  w->EndObject();
}

void DecodeRecord(const dp::Json& value, SessionRecord* out, base::Error* first) {
  dp::JsonObjectReader r(value, "SessionRecord", first);
  if (const dp::Json* s = r.Find(kJsonSessionDetails); s != nullptr) {
    dp::DecodeTargetHostSessionSummary(*s, &out->Session, first);
  }
  r.Text(kJsonSessionState, &out->CurrentState);
  r.Text(kJsonLifecycleDetails, &out->LifecycleDetails);
}

}  // namespace

std::string MarshalSessionsCollection(const SessionsCollection& c) {
  IndentedJsonWriter w;
  w.BeginObject();
  w.Key(kJsonLatestTransactionID);
  w.Int(c.LatestTransactionID);
  w.Key(kJsonExistingSessionRecordsMap);
  if (!c.SessionRecords) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [id, record] : *c.SessionRecords) {
      w.Key(id);
      w.BeginObject();
      w.Key(kJsonSessionDetails);
      WriteSession(&w, record.Session);
      w.Key(kJsonSessionState);
      w.String(record.CurrentState);
      w.Key(kJsonLifecycleDetails);
      w.String(record.LifecycleDetails);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Error UnmarshalSessionsCollection(std::string_view data, SessionsCollection* out) {
  base::Result<dp::Json> doc = dp::ParseJsonDocument(data);
  if (!doc.ok()) return doc.error();
  base::Error first;
  dp::JsonObjectReader r(*doc, "SessionsCollection", &first);
  r.Int64(kJsonLatestTransactionID, &out->LatestTransactionID);
  if (const dp::Json* m = r.Find(kJsonExistingSessionRecordsMap); m != nullptr) {
    if (m->is_null()) {
      out->SessionRecords.reset();
    } else if (m->is_object()) {
      if (!out->SessionRecords) out->SessionRecords.emplace();
      // Session ids are map keys, matched exactly.
      for (auto it = m->begin(); it != m->end(); ++it) {
        SessionRecord record;
        DecodeRecord(it.value(), &record, &first);
        (*out->SessionRecords)[it.key()] = std::move(record);
      }
    } else {
      r.Mismatch(kJsonExistingSessionRecordsMap, "an object", *m);
    }
  }
  return first;
}

}  // namespace vezevodu::sessionrecord
