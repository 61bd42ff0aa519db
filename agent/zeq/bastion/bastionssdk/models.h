// Records of the control plane's session report: one session's host state and the
// request body that carries all of them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace vezevodu::bastionssdk {

// Values of `UpdateSessionsByTargetResourceAgentDetails::LifecycleState`
// (SessionLifecycleStateFromEndHostAgentEnum).
inline constexpr std::string_view kSessionLifecycleStateActive = "ACTIVE";    // key installed
inline constexpr std::string_view kSessionLifecycleStateDeleted = "DELETED";  // key removed
inline constexpr std::string_view kSessionLifecycleStateFailed = "FAILED";    // host failed

// One session's report to the control plane.
struct UpdateSessionsByTargetResourceAgentDetails {
  std::optional<std::string> SessionId;
  std::string LifecycleState;
  // "0000" on success, otherwise a lifecycle details error code.
  std::optional<std::string> LifecycleDetails;

  bool operator==(const UpdateSessionsByTargetResourceAgentDetails&) const = default;
  // The debug text form, "{ SessionId=s1 LifecycleState=ACTIVE LifecycleDetails=0000 }".
  std::string PointerString() const;
};

// The control plane's update request body.
struct UpdateTargetResourceSessionsCollection {
  std::optional<std::vector<UpdateSessionsByTargetResourceAgentDetails>> Items;

  bool operator==(const UpdateTargetResourceSessionsCollection&) const = default;
  std::string PointerString() const;
};

// JSON member names.
inline constexpr std::string_view kJsonSessionId = "sessionId";
inline constexpr std::string_view kJsonLifecycleState = "lifecycleState";
inline constexpr std::string_view kJsonLifecycleDetails = "lifecycleDetails";
inline constexpr std::string_view kJsonItems = "items";

// The request body as a JSON value: an absent lifecycle details text and an absent list
// are left out, the lifecycle state is always written, an absent session id (a mandatory
// member) is written as null, and members come in ascending key order ("lifecycleDetails",
// "lifecycleState", "sessionId") when the value is dumped.
nlohmann::json ToJson(const UpdateSessionsByTargetResourceAgentDetails& d);
nlohmann::json ToJson(const UpdateTargetResourceSessionsCollection& c);

// Reads a request body the way the service does (for peers and tests): member names
// matched ignoring case, unknown members ignored, null as absent.
base::Result<UpdateTargetResourceSessionsCollection>
UnmarshalUpdateTargetResourceSessionsCollection(std::string_view body);

}  // namespace vezevodu::bastionssdk
