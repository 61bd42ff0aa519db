// Reference forms ("oracles") that tests compare the product's output with: base64 and
// SHA-256, computed by OpenSSL and never by the code base's own encoders and digests, so
// that a fault in those shows up as a difference instead of agreeing with itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vezevodu::testutil {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string StdBase64(std::string_view bytes);

// URL-safe base64 (RFC 4648 section 5) without padding, as JSON web tokens carry it.
std::string RawURLBase64(std::string_view bytes);

// The bytes that padded standard base64 `text` stands for; std::nullopt when it is not
// whole groups of four characters of that alphabet.
std::optional<std::string> FromStdBase64(std::string_view text);

// The SHA-256 digest of `bytes`: 32 raw bytes.
std::string Sha256(std::string_view bytes);

// StdBase64 of the SHA-256 digest: the form of a signed request's body hash.
std::string Sha256Base64(std::string_view bytes);

}  // namespace vezevodu::testutil
