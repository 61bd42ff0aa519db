/*
 * Converts session reports between their structs and the JSON request body, and prints them as
 * debug text. Writing goes from the collection's ToJson to the one for a single report; reading
 * parses the whole document and then walks the items with one object reader for the collection and
 * one per item. Both directions keep an absent list apart from an empty one.
 */
#include "agent/zeq/bastion/bastionssdk/models.h"

#include "sdk/common/json_reader.h"
#include "sdk/common/pointer_string.h"

namespace vezevodu::bastionssdk {

using Json = nlohmann::ordered_json;
using common::JsonObjectReader;

std::string UpdateSessionsByTargetResourceAgentDetails::PointerString() const {
  return common::PointerString({
      common::Field("SessionId", SessionId),
      common::Field("LifecycleState", LifecycleState),
      common::Field("LifecycleDetails", LifecycleDetails),
  });
}

std::string UpdateTargetResourceSessionsCollection::PointerString() const {
  return common::PointerString({common::Field("Items", Items)});
}

nlohmann::json ToJson(const UpdateSessionsByTargetResourceAgentDetails& d) {
  // nlohmann::json keeps object members in a sorted map, which gives the ascending key
  // order of request bodies.
  nlohmann::json out = nlohmann::json::object();
  // The session id is a mandatory member: an absent one is written as null, not left out.
  out[std::string(kJsonSessionId)] =
      d.SessionId ? nlohmann::json(*d.SessionId) : nlohmann::json(nullptr);
  // Written even when the text is empty, because the field is a plain string and has no absent
  // state.
  out[std::string(kJsonLifecycleState)] = d.LifecycleState;
  if (d.LifecycleDetails) out[std::string(kJsonLifecycleDetails)] = *d.LifecycleDetails;
  return out;
}

// An absent list gives {} and an empty list gives {"items":[]}, so the receiver can tell the two
// apart.
nlohmann::json ToJson(const UpdateTargetResourceSessionsCollection& c) {
  nlohmann::json out = nlohmann::json::object();
  if (c.Items) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& d : *c.Items) items.push_back(ToJson(d));
    out[std::string(kJsonItems)] = std::move(items);
  }
  return out;
}

base::Result<UpdateTargetResourceSessionsCollection>
UnmarshalUpdateTargetResourceSessionsCollection(std::string_view body) {
  base::Result<Json> doc = common::ParseJsonDocument(body);
  if (!doc.ok()) return doc.error();
  UpdateTargetResourceSessionsCollection out;
  // Shared by the outer reader and the item readers. A bad member does not stop the loop; the
  // check after it drops the whole result, so no partly read collection is returned.
  base::Error first;
  JsonObjectReader r(*doc, "UpdateTargetResourceSessionsCollection", &first);
  if (const Json* items = r.Find(kJsonItems); items != nullptr) {
    if (items->is_null()) {
      out.Items.reset();
    } else if (items->is_array()) {
      // Makes the list present before any item is read, so [] comes back as an empty list and not
      // as an absent one.
      out.Items.emplace();
      for (const Json& item : *items) {
        UpdateSessionsByTargetResourceAgentDetails d;
        JsonObjectReader ir(item, "UpdateSessionsByTargetResourceAgentDetails", &first);
        ir.Text(kJsonSessionId, &d.SessionId);
        ir.Text(kJsonLifecycleState, &d.LifecycleState);
        ir.Text(kJsonLifecycleDetails, &d.LifecycleDetails);
        out.Items->push_back(std::move(d));
      }
    } else {
      r.Mismatch(kJsonItems, "an array", *items);
    }
  }
  if (first) return first;
  return out;
}

}  // namespace vezevodu::bastionssdk
