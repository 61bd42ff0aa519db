#include "agent/zeq/auth/security_token.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/base64.h"
#include "core/base/text.h"
#include "sdk/common/json.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::auth {

namespace {

constexpr std::string_view kNoSuchClaim = "no such claim";
constexpr std::string_view kInvalidPartCount =
    "the given token string contains an invalid number of parts";
constexpr std::string_view kParseFailed = "parsing the token string failed: {}";
constexpr std::string_view kExpClaim = "exp";
constexpr std::string_view kLastRead = "; last read: ";
constexpr double kSecondsLimit = 9e9;

// The JSON reader's messages quote what it last read; from a token that would be a piece of
// the credential, so that part of the message is dropped.
std::string WithoutQuotedInput(const std::string& text) {
  const size_t at = text.find(kLastRead);
  return at == std::string::npos ? text : text.substr(0, at);
}

// The claims with every number, at any depth, as a floating-point value: claims are compared
// as such whatever their JSON spelling (1700000000 and 1.7e9 are the same "exp").
nlohmann::json AsClaims(const nlohmann::ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = AsClaims(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(AsClaims(e));
    return out;
  }
  return nlohmann::json(v);
}

// Decodes one part into a JSON object (header or payload claims).
base::Result<nlohmann::json> DecodeObject(const std::string& bytes) {
  auto parsed = common::DecodeJSON(bytes);
  if (!parsed.ok()) return base::Error::New(WithoutQuotedInput(parsed.error().Text()));
  if (!parsed->is_object()) {
    return base::Errorf("json: cannot unmarshal {} into a map of claims",
                        common::JSONKind(*parsed));
  }
  return AsClaims(*parsed);
}

}  // namespace

base::Result<std::string> DecodeTokenPart(std::string_view part) {
  // Token parts are written without padding; filled up, they decode as padded text.
  std::string padded(part);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return base::DecodeBase64(padded, base::kURLBase64);
}

base::Result<std::shared_ptr<PrincipalToken>> ParsePrincipalToken(std::string_view text) {
  auto fail = [](const base::Error& why) {
    return base::Wrapf(why, fmt::runtime(kParseFailed), why.Text());
  };
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail(base::Error::New(std::string(kInvalidPartCount)));

  auto token = std::make_shared<PrincipalToken>();
  token->token_string_ = std::string(text);
  token->jwt_.raw = token->token_string_;

  auto header_bytes = DecodeTokenPart(parts[0]);
  if (!header_bytes.ok()) {
    return fail(base::Errorf("failed to decode the header bytes: {}", header_bytes.error()));
  }
  auto header = DecodeObject(*header_bytes);
  if (!header.ok()) return fail(header.error());
  token->jwt_.header = std::move(header).value();

  auto payload_bytes = DecodeTokenPart(parts[1]);
  if (!payload_bytes.ok()) {
    return fail(base::Errorf("failed to decode the payload bytes: {}", payload_bytes.error()));
  }
  auto payload = DecodeObject(*payload_bytes);
  if (!payload.ok()) {
    return fail(base::Errorf("failed to decode the payload json: {}", payload.error()));
  }
  token->jwt_.payload = std::move(payload).value();
  return token;
}

base::Result<nlohmann::json> PrincipalToken::GetClaim(std::string_view name) const {
  auto it = jwt_.payload.find(std::string(name));
  if (it == jwt_.payload.end()) return base::Error::New(std::string(kNoSuchClaim));
  return *it;
}

bool PrincipalToken::Valid(const base::Clock& clock) const {
  auto exp = GetClaim(kExpClaim);
  if (!exp.ok() || !exp->is_number()) {
    common::Debugf("Token has no numeric exp claim; treating it as expired");
    return false;
  }
  const double exp_value = exp->get<double>();
  if (std::isnan(exp_value)) return false;
  // Whole seconds on both sides, as the issuer writes them; kept within what a time point
  // can hold (about the years 1685 to 2255), which changes no comparison with the present.
  const auto exp_seconds =
      static_cast<int64_t>(std::trunc(std::clamp(exp_value, -kSecondsLimit, kSecondsLimit)));
  const int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  if (exp_seconds > now_seconds + kTokenExpiryBuffer.count()) return true;
  const base::TimePoint expiry{std::chrono::seconds(exp_seconds)};
  common::Debugf("Token expires at:  {}, currently expired due to bufferTime: {}",
                 base::FormatClockMillis(expiry), true);
  return false;
}

}  // namespace vezevodu::auth
