/*
 * Converts bytes to base64 text and back. Both directions come from the same two alphabet strings:
 * the encoder indexes them directly, the decoder uses tables inverted from them at compile time.
 * Encoding yields plain text, while decoding stops at the first break in the form and returns its
 * offset in an error.
 */
#include "core/base/base64.h"

#include <array>
#include <cstdint>

#include "core/base/error.h"

namespace vezevodu::base {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

// Inverts an alphabet: in the standard one 'A' maps to 0 and '/' to 63. Indices end at 63, so
// kInvalid can't collide with a real value.
constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (uint8_t& v : map) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps the index non-negative where char is signed.
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return map;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

Error IllegalAt(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Encoding encoding) {
  const std::string_view alphabet = encoding.url_safe ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded text may need fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byte = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[i])}; };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // A lone "M" becomes 0x4D0000, giving 19 and 16, so "TQ" and then two pads.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (encoding.padded) out.append(3 - rest, kPad);
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, Base64Encoding encoding) {
  const DecodeMap& map = encoding.url_safe ? kURLDecode : kStdDecode;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  size_t pos = 0;
  while (pos < text.size()) {
    // One group of up to four characters; `chars` counts the data characters read.
    uint32_t v = 0;
    size_t chars = 0;
    bool last = false;
    while (chars < 4) {
      if (pos == text.size()) {
        // A group that ends early: with padding it must have been filled up; without,
        // one character alone carries no whole byte.
        if (encoding.padded || chars == 1) return IllegalAt(pos - chars);
        last = true;
        break;
      }
      const char c = text[pos++];
      const uint8_t d = map[static_cast<unsigned char>(c)];
      if (d != kInvalid) {
        v |= uint32_t{d} << (18 - 6 * chars);
        ++chars;
        continue;
      }
      // "=" counts only after two data characters; `pos` has already moved past it, hence the
      // minus one.
      if (c != kPad || !encoding.padded || chars < 2) return IllegalAt(pos - 1);
      if (chars == 2) {
        // "==" ends a group of two characters.
        if (pos == text.size()) return IllegalAt(pos);
        // For "TQ=A" the offset is 2, that of the single "=", not of the character after it.
        if (text[pos] != kPad) return IllegalAt(pos - 1);
        ++pos;
      }
      // Padding ends the text.
      if (pos < text.size()) return IllegalAt(pos);
      last = true;
      break;
    }
    // At least two characters were read here, so the first byte is complete. Spare low bits are
    // dropped unchecked: "TR==" decodes to "M" just as "TQ==" does.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (chars > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (chars > 3) out += static_cast<char>(v & 0xFF);
    if (last) break;
  }
  return out;
}

}  // namespace vezevodu::base
