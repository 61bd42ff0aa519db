// What the plugin's sessions collection says the host grants now, for an operator: one row
// per recorded session, written as a text table or as JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

namespace vezevodu::grantsview {

// One recorded session. Fields are absent where the record does not say.
struct Grant {
  std::string id;
  // The user and key installed for the session when the record names them (they are what
  // is in the user's file), else those the service listed.
  std::optional<std::string> user;
  // The state the plugin reached on the host ("ACTIVE", "DELETED", "FAILED") and the code
  // of its last step ("0000" or a failure's code); absent before the first synchronization.
  std::optional<std::string> state;
  std::optional<std::string> details;
  // When the session runs out, by the plugin's own rule (sessionrecordwrapper::
  // SessionExpiry); absent for a session that never does.
  std::optional<base::TimePoint> expiry;
  // The key's type as sshd's log of a login names it ("ED25519"), or the type word as
  // written for a key that does not decode; its fingerprint as sshd logs it.
  std::optional<std::string> key_type;
  std::optional<std::string> fingerprint;

  bool operator==(const Grant&) const = default;
};

// The sessions of the collection in the order of their ids.
std::vector<Grant> GrantsOf(const sessionrecord::SessionsCollection& collection);

// Whether the session's time ran out before `now`: `now` strictly later than its expiry, as
// the plugin decides.
bool Expired(const Grant& grant, base::TimePoint now);

// The whole seconds left until the expiry (0 once it has passed); absent without an expiry.
std::optional<int64_t> SecondsLeft(const Grant& grant, base::TimePoint now);

// The time left as a duration text ("12m30s", "0s"), "expired" once it has run out, or
// "never" for a session without an expiry.
std::string TimeLeftText(const Grant& grant, base::TimePoint now);

// A table with a header line and a line per session, columns SESSION, USER, STATE,
// DETAILS, EXPIRES (local time with its zone, as the plugin's log writes times), LEFT
// (TimeLeftText) and KEY (type and fingerprint, as sshd logs them), padded to line up;
// "-" where a value is absent; a text with a control character is shown quoted, with
// escapes (base::Quote).
std::string RenderText(const std::vector<Grant>& grants, base::TimePoint now);

// Member names of the JSON form, in the order written.
inline constexpr std::string_view kJsonId = "id";
inline constexpr std::string_view kJsonUser = "user";
inline constexpr std::string_view kJsonState = "state";
inline constexpr std::string_view kJsonDetails = "details";
inline constexpr std::string_view kJsonExpiresAt = "expiresAt";
inline constexpr std::string_view kJsonSecondsLeft = "secondsLeft";
inline constexpr std::string_view kJsonExpired = "expired";
inline constexpr std::string_view kJsonKeyType = "keyType";
inline constexpr std::string_view kJsonFingerprint = "fingerprint";

// A JSON array with an object per session on a line of its own: the members above, absent
// values as null; "expiresAt" as an RFC 3339 time stamp in UTC, "secondsLeft" as
// SecondsLeft, "expired" as Expired (false without an expiry).
std::string RenderJSON(const std::vector<Grant>& grants, base::TimePoint now);

}  // namespace vezevodu::grantsview
