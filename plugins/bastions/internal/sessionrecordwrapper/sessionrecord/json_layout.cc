/*
 * Builds indented JSON text in one growing buffer and escapes the strings that go into it. The
 * writer keeps a counter per open level: the number of counters sets the indentation, and the last
 * one tells whether a comma is due and whether a closing bracket needs a line of its own. Key
 * writes the comma and line break of an object member and sets a flag, which the next value clears
 * so that it stays on the key's line. Without that flag a value places itself as an array element
 * or, with nothing open, as the whole document.
 */
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/json_layout.h"

namespace vezevodu::sessionrecord {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kReplacement = "\\ufffd";

// Length of the valid UTF-8 sequence at the start of `s` (which is not empty and does
// not start with an ASCII byte), or 0 when it is not valid: overlong forms, surrogates
// and values above U+10FFFF are invalid, as are truncated sequences.
size_t ValidSequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  // Only the second byte's range depends on the lead byte. For E0 80 AF `lo` is A0, so the second
  // byte 80 fails and the overlong form is refused.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = ValidSequenceLength(s.substr(i));
    if (n == 0) {
      out->append(kReplacement);
      // One byte is skipped, not the whole broken sequence, so the next byte is judged afresh: E2
      // 82 at the end gives two replacements.
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

void IndentedJsonWriter::NewLine() {
  out_.push_back('\n');
  for (size_t i = 0; i < counts_.size(); ++i) out_.append(kIndent);
}

void IndentedJsonWriter::BeginValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!counts_.empty()) {
    // An array element.
    if (counts_.back()++ > 0) out_.push_back(',');
    NewLine();
  }
}

void IndentedJsonWriter::Open(char bracket) {
  BeginValue();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void IndentedJsonWriter::Close(char bracket) {
  const int count = counts_.back();
  // Popped before NewLine, so that the bracket is indented one level less than what it encloses.
  // An empty level has count 0 and closes on the same line.
  counts_.pop_back();
  if (count > 0) NewLine();
  out_.push_back(bracket);
}

void IndentedJsonWriter::BeginObject() { Open('{'); }
void IndentedJsonWriter::EndObject() { Close('}'); }
void IndentedJsonWriter::BeginArray() { Open('['); }
void IndentedJsonWriter::EndArray() { Close(']'); }

void IndentedJsonWriter::Key(std::string_view key) {
  if (counts_.back()++ > 0) out_.push_back(',');
  NewLine();
  AppendJsonString(&out_, key);
  out_.append(": ");
  after_key_ = true;
}

void IndentedJsonWriter::String(std::string_view value) {
  BeginValue();
  AppendJsonString(&out_, value);
}

void IndentedJsonWriter::Int(int64_t value) {
  BeginValue();
  out_.append(std::to_string(value));
}

void IndentedJsonWriter::Null() {
  BeginValue();
  out_.append("null");
}

}  // namespace vezevodu::sessionrecord
