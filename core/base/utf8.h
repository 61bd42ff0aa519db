// Reads UTF-8 text one character at a time, with the validity rules that every text form
// of the code base (quoted texts, JSON strings) applies to the bytes it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Appends the UTF-8 form of `code` (a Unicode scalar value) to `out`.
void AppendRune(std::string& out, char32_t code);

// The simple lower-case mapping of a character (Unicode's one-to-one mapping: É -> é,
// Σ -> σ, İ -> i); characters without one map to themselves.
char32_t ToLowerRune(char32_t code);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage return, blank,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(char32_t code);

// `text` with every character mapped by ToLowerRune; bytes that are not valid UTF-8 stay
// as they are.
std::string ToLowerUnicode(std::string_view text);

// The fields of `text` between runs of Unicode white space; leading and trailing white
// space gives no field, and a text of white space alone gives none.
std::vector<std::string_view> SplitFieldsUnicode(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpaceUnicode(std::string_view text);

}  // namespace vezevodu::base
