/*
 * Decodes one character by its lead byte, which fixes the length, the first payload bits and the
 * smallest code that length may carry.
 */
#include "agent/common/base/utf8.h"

#include <cstdint>

namespace vezevodu::base {

Rune DecodeRune(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t size = 0;
  char32_t code = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms, hence the start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < size) return {};
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {};
    // E2 82 AC builds up as 0x2, 0x82 and 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values beyond Unicode's range are not characters.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, size, true};
}

}  // namespace vezevodu::base
