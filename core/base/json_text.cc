/*
 * Escaping walks the text from the front, handling ASCII bytes by a switch and decoding the rest
 * as UTF-8, and appends to the caller's string, so a writer can build a whole document in one
 * buffer. The nesting check is a separate scan that follows just strings and brackets and stops at
 * the first bracket that goes too deep.
 */
#include "core/base/json_text.h"

#include "core/base/utf8.h"

namespace vezevodu::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, char32_t code) {
  out += "\\u";
  // Four hex digits, highest first: 0x2028 is shifted by 12, 8, 4 and 0 and gives 2, 0, 2, 8.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text, JSONStringOptions options) {
  out += '"';
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (options.short_backspace_formfeed) {
            out += b == '\b' ? "\\b" : "\\f";
          } else {
            AppendUnicodeEscape(out, b);
          }
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, b);
          break;
        default:
          if (b < 0x20) {
            AppendUnicodeEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(text);
    // Tested by the flag, not by the code: a correctly encoded U+FFFD in the input is valid and is
    // copied.
    if (!r.valid) {
      AppendUnicodeEscape(out, kReplacementChar);
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      AppendUnicodeEscape(out, r.code);
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  out += '"';
}

std::string QuoteJSON(std::string_view text, JSONStringOptions options) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJSONString(out, text, options);
  return out;
}

Error CheckJSONNesting(std::string_view text, size_t max_nesting) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // The next character is skipped whatever it is, so \" leaves the string open, while in \\"
        // the second backslash is used up and the quote closes it.
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_nesting) {
          return Errorf("JSON nesting exceeds {} levels at offset {}", max_nesting, i);
        }
        break;
      case ']':
      case '}':
        // Without the guard a stray closer would wrap the unsigned count, and the next opener
        // would bring it back to 0, one level for free.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace vezevodu::base
