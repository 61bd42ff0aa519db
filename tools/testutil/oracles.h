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

// Published base64 vectors (RFC 4648 section 10) and bytes whose text differs between the
// two alphabets, each with its padded standard and unpadded URL-safe text.
struct Base64Vector {
  std::string_view bytes;
  std::string_view std;
  std::string_view raw_url;
};
inline constexpr Base64Vector kBase64Vectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
};

// Published SHA-256 vectors (FIPS 180-2 appendix B) and the empty message, with the digest
// in lower-case hex.
struct Sha256Vector {
  std::string_view bytes;
  std::string_view hex;
};
inline constexpr Sha256Vector kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

}  // namespace vezevodu::testutil
