// Records of the data plane's session list: the sessions that target this host as the
// service lists them, and the list result with its transaction id.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "sdk/common/json_reader.h"

namespace vezevodu::bastionsdpsdk {

// Keeps document order, so that the last of several members naming one field wins.
using Json = nlohmann::ordered_json;

// Values of `TargetHostSessionSummary::DesiredSessionState`
// (TargetHostSessionSummaryDesiredSessionStateEnum). A response may carry any other text;
// it is passed on unchanged.
inline constexpr std::string_view kDesiredSessionStateActive = "ACTIVE";
inline constexpr std::string_view kDesiredSessionStateTerminate = "TERMINATE";

// One session as the data plane lists it. Every field but the desired state may be
// absent, which is not the same as zero or empty.
struct TargetHostSessionSummary {
  std::optional<std::string> SessionId;
  // Empty when the member was missing or null.
  std::string DesiredSessionState;
  std::optional<int64_t> Port;
  std::optional<std::string> SessionUserName;
  // The session's public key line.
  std::optional<std::string> KeyDetails;
  // Milliseconds since the Unix epoch.
  std::optional<int64_t> SessionCreationTime;
  std::optional<int64_t> SessionTtlInSeconds;
  // Milliseconds since the Unix epoch.
  std::optional<int64_t> SessionExpireTime;

  bool operator==(const TargetHostSessionSummary&) const = default;
  // The debug text form, "{ SessionId=s1 DesiredSessionState=ACTIVE Port=22 ... }".
  std::string PointerString() const;
};

// The data plane's list result (the whole response body).
struct TargetHostSessionCollection {
  std::vector<TargetHostSessionSummary> Items;
  // A decimal integer in a JSON string; absent when the member is missing or null.
  std::optional<std::string> TransactionId;

  bool operator==(const TargetHostSessionCollection&) const = default;
  std::string PointerString() const;
};

// JSON member names.
inline constexpr std::string_view kJsonSessionId = "sessionId";
inline constexpr std::string_view kJsonDesiredSessionState = "desiredSessionState";
inline constexpr std::string_view kJsonPort = "port";
inline constexpr std::string_view kJsonSessionUserName = "sessionUserName";
inline constexpr std::string_view kJsonKeyDetails = "keyDetails";
inline constexpr std::string_view kJsonSessionCreationTime = "sessionCreationTime";
inline constexpr std::string_view kJsonSessionTtlInSeconds = "sessionTtlInSeconds";
inline constexpr std::string_view kJsonSessionExpireTime = "sessionExpireTime";
inline constexpr std::string_view kJsonItems = "items";
inline constexpr std::string_view kJsonTransactionId = "transactionId";

// Fills `out` from a JSON value (an object, or null for nothing) the way responses are
// read: missing members leave fields as they are, null makes them absent, unknown
// members are ignored. A member of the wrong type is skipped and the first such error
// is kept in `first_error` (if none is kept yet); the other members are still read.
void DecodeTargetHostSessionSummary(const Json& value, TargetHostSessionSummary* out,
                                    base::Error* first_error);

// Reads a parsed list response body; a type mismatch gives what could be decoded together
// with the error.
base::Result<TargetHostSessionCollection> DecodeTargetHostSessionCollection(const Json& doc);

// Reads a list response body. On a syntax error nothing is decoded; on a type mismatch
// the result holds what could be decoded together with the error.
base::Result<TargetHostSessionCollection> UnmarshalTargetHostSessionCollection(
    std::string_view body);

}  // namespace vezevodu::bastionsdpsdk
