// Base64 (RFC 4648) in the alphabets and padding forms that the code base exchanges with
// its peers: standard (section 4) and URL-safe (section 5), each with or without "=".
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace vezevodu::base {

struct Base64Encoding {
  bool url_safe = false;  // "-" and "_" in place of "+" and "/"
  bool padded = true;     // the last group is filled up to four characters with "="
};

inline constexpr Base64Encoding kStdBase64{false, true};
inline constexpr Base64Encoding kRawStdBase64{false, false};
inline constexpr Base64Encoding kURLBase64{true, true};
inline constexpr Base64Encoding kRawURLBase64{true, false};

// The base64 text of `bytes`.
std::string EncodeBase64(std::string_view bytes, Base64Encoding encoding);

// The bytes that `text` stands for. Decoding is strict about the form, not about the bits
// left over in the last character: every character must be of the alphabet; with padding,
// the text is whole groups of four and "=" only ends the last group, after at least two
// characters; without padding, "=" is not allowed and the last group has two to four
// characters. Line breaks are not skipped. Error: "illegal base64 data at input byte %d",
// with the offset of the first byte where the text stops being valid (the text's length
// when it ends too soon).
Result<std::string> DecodeBase64(std::string_view text, Base64Encoding encoding);

}  // namespace vezevodu::base
