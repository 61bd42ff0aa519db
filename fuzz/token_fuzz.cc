// Fuzzes the security token reader: the token text, its claims and the validity check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/zeq/auth/security_token.h"
#include "core/base/clock.h"
#include "fuzz/fuzz_common.h"

using namespace vezevodu;

namespace {

bool IsBase64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<std::shared_ptr<auth::PrincipalToken>> token = auth::ParsePrincipalToken(text);
  if (!token.ok()) {
    // Errors never carry a part of the token text (a credential): no base64url run of
    // 16 or more characters from the input shows up in the error.
    const std::string error = token.error().Text();
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && IsBase64URL(text[i])) continue;
      if (i - start >= 16 && error.find(text.substr(start, i - start)) != std::string::npos) {
        fuzz::Fail("a token error holds a part of the token text");
      }
      start = i + 1;
    }
    return 0;
  }
  const auth::PrincipalToken& t = **token;
  if (t.String() != text) fuzz::Fail("the token text changed");
  if (!t.jwt().header.is_object() || !t.jwt().payload.is_object()) {
    fuzz::Fail("header or payload is not an object");
  }
  (void)t.GetClaim("exp");
  (void)t.GetClaim("res_tenant");
  (void)t.Valid(base::SystemClock());
  return 0;
}
