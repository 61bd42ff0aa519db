// Reads UTF-8 text one character at a time, with the validity rules that every text form
// of the code base (quoted texts, JSON strings) applies to the bytes it is given.
#pragma once

#include <cstddef>
#include <string_view>

namespace vezevodu::base {

// The replacement character U+FFFD, which stands for bytes that are not valid UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character.
struct Rune {
  char32_t code = kReplacementChar;  // the character; kReplacementChar when not valid
  size_t size = 1;                   // bytes it takes in the text: 1 to 4
  bool valid = false;                // false: the first byte starts no valid sequence
};

// Decodes the character at the front of `text`, which must not be empty. A byte that does
// not start a valid sequence (a continuation byte, a truncated or overlong sequence, a
// surrogate, a value above U+10FFFF) gives an invalid rune of size 1, so that a reader
// moves on by exactly that byte.
Rune DecodeRune(std::string_view text);

}  // namespace vezevodu::base
