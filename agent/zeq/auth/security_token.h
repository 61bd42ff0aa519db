// The instance's security token: a JSON Web Token read from its text, its claims and the
// validity rule that renews it five minutes before it expires.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace vezevodu::auth {

// A token counts as expired from this long before its "exp" claim.
inline constexpr std::chrono::seconds kTokenExpiryBuffer{300};

// What the federation client needs of a token. The text is a credential: never log it.
class SecurityToken {
 public:
  virtual ~SecurityToken() = default;
  // The payload claim `name`; error "no such claim" when the payload has none.
  virtual base::Result<nlohmann::json> GetClaim(std::string_view name) const = 0;
  // The token text as it was received.
  virtual const std::string& String() const = 0;
  // True while the "exp" claim (whole seconds) is later than now + kTokenExpiryBuffer. A
  // token without a numeric "exp" is never valid, so it is renewed at every use.
  virtual bool Valid(const base::Clock& clock) const = 0;
};

// The token as three parts: header and payload claims (decoded), signature (kept as text,
// neither decoded nor checked: the token endpoint that issued it is trusted over TLS).
struct JWTToken {
  std::string raw;
  nlohmann::json header;
  nlohmann::json payload;
};

// A token read from its text.
class PrincipalToken : public SecurityToken {
 public:
  base::Result<nlohmann::json> GetClaim(std::string_view name) const override;
  const std::string& String() const override { return token_string_; }
  bool Valid(const base::Clock& clock) const override;

  const JWTToken& jwt() const { return jwt_; }

 private:
  friend base::Result<std::shared_ptr<PrincipalToken>> ParsePrincipalToken(std::string_view text);
  std::string token_string_;
  JWTToken jwt_;
};

// Reads a token text "header.payload.signature". Errors (the token text is never part of
// them): "parsing the token string failed: <why>" where <why> is one of "the given token
// string contains an invalid number of parts", "failed to decode the header bytes: <b64>",
// a JSON error of the header, "failed to decode the payload bytes: <b64>", "failed to decode
// the payload json: <json>". Header and payload must be JSON objects.
base::Result<std::shared_ptr<PrincipalToken>> ParsePrincipalToken(std::string_view text);

// Decodes one token part: "=" is appended until the length is a multiple of 4, then the
// URL-safe base64 alphabet (RFC 4648 section 5) is decoded strictly. Error: "illegal base64
// data at input byte <n>".
base::Result<std::string> DecodeTokenPart(std::string_view part);

}  // namespace vezevodu::auth
