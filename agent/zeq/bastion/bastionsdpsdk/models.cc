/*
 * Turns the text of a session list response into typed records, and prints those records as debug
 * text. The body is parsed into a JSON document first; the collection decoder then walks that
 * document and hands each array element to the summary decoder. One error slot is shared by the
 * whole walk, so the first mismatch met is the one reported.
 */
#include "agent/zeq/bastion/bastionsdpsdk/models.h"

#include "sdk/common/pointer_string.h"

namespace vezevodu::bastionsdpsdk {

using common::JsonObjectReader;

std::string TargetHostSessionSummary::PointerString() const {
  return common::PointerString({
      common::Field("SessionId", SessionId),
      common::Field("DesiredSessionState", DesiredSessionState),
      common::Field("Port", Port),
      common::Field("SessionUserName", SessionUserName),
      common::Field("KeyDetails", KeyDetails),
      common::Field("SessionCreationTime", SessionCreationTime),
      common::Field("SessionTtlInSeconds", SessionTtlInSeconds),
      common::Field("SessionExpireTime", SessionExpireTime),
  });
}

std::string TargetHostSessionCollection::PointerString() const {
  return common::PointerString({
      common::Field("Items", Items),
      common::Field("TransactionId", TransactionId),
  });
}

void DecodeTargetHostSessionSummary(const Json& value, TargetHostSessionSummary* out,
                                    base::Error* first_error) {
  JsonObjectReader r(value, "TargetHostSessionSummary", first_error);
  r.Text(kJsonSessionId, &out->SessionId);
  r.Text(kJsonDesiredSessionState, &out->DesiredSessionState);
  r.Int64(kJsonPort, &out->Port);
  r.Text(kJsonSessionUserName, &out->SessionUserName);
  r.Text(kJsonKeyDetails, &out->KeyDetails);
  r.Int64(kJsonSessionCreationTime, &out->SessionCreationTime);
  r.Int64(kJsonSessionTtlInSeconds, &out->SessionTtlInSeconds);
  r.Int64(kJsonSessionExpireTime, &out->SessionExpireTime);
}

base::Result<TargetHostSessionCollection> UnmarshalTargetHostSessionCollection(
    std::string_view body) {
  base::Result<Json> doc = common::ParseJsonDocument(body);
  if (!doc.ok()) return doc.error();
  return DecodeTargetHostSessionCollection(*doc);
}

base::Result<TargetHostSessionCollection> DecodeTargetHostSessionCollection(const Json& doc) {
  TargetHostSessionCollection out;
  base::Error first;
  JsonObjectReader r(doc, "TargetHostSessionCollection", &first);
  // A missing member and an explicit null both leave Items empty without an error; a present value
  // of another type, such as {}, is a mismatch.
  if (const Json* items = r.Find(kJsonItems); items != nullptr && !items->is_null()) {
    if (items->is_array()) {
      out.Items.reserve(items->size());
      for (const Json& item : *items) {
        // A new summary for each element keeps values of one item out of the next, since missing
        // members leave fields untouched. A null element is appended too, as an empty summary.
        TargetHostSessionSummary s;
        DecodeTargetHostSessionSummary(item, &s, &first);
        out.Items.push_back(std::move(s));
      }
    } else {
      r.Mismatch(kJsonItems, "an array", *items);
    }
  }
  r.Text(kJsonTransactionId, &out.TransactionId);
  // Tested after the last read. With keyDetails 7 in an item and transactionId 4, the keyDetails
  // error is returned, because items are read before the transaction id whatever their order in
  // the document.
  if (first) return first;
  return out;
}

}  // namespace vezevodu::bastionsdpsdk
