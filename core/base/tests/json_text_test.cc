/*
 * Tests the UTF-8 decoder, the string escaper built on it, and the nesting check, mostly by tables
 * of input and expected output. The decoder's table matters to the escaper, which advances by the
 * size reported: a bad byte must count as one, or the escaper would lose text or stop moving. The
 * nesting cases build their documents with the helpers from deep_json.h and compare exact offsets.
 */
#include "core/base/json_text.h"

#include <gtest/gtest.h>

#include "core/base/tests/deep_json.h"
#include "core/base/utf8.h"

namespace vezevodu::base {
namespace {

TEST(DecodeRuneTest, Table) {
  struct Case {
    std::string_view text;
    char32_t code;
    size_t size;
    bool valid;
  };
  // The valid rows sit on the edges of the encoded lengths, such as 0x7FF in two bytes and 0x800
  // in three. \xC3\xA9 decodes as 3 * 64 + 0x29 = 0xE9. The NUL row needs its explicit length,
  // since a view made from the bare literal would end at the zero byte and be empty.
  const Case kCases[] = {
      {"a", 'a', 1, true},
      {std::string_view("\0", 1), 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xC3\xA9x", 0xE9, 2, true},  // only the first character is read
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real replacement character is valid
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", kReplacementChar, 1, false},              // continuation byte
      {"\xC0\x80", kReplacementChar, 1, false},          // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1, false},          // overlong
      {"\xE0\x9F\xBF", kReplacementChar, 1, false},      // overlong three bytes
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1, false},  // overlong four bytes
      {"\xED\xA0\x80", kReplacementChar, 1, false},      // surrogate
      {"\xED\xBF\xBF", kReplacementChar, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xFF", kReplacementChar, 1, false},
      {"\xC3", kReplacementChar, 1, false},          // cut off
      {"\xE2\x80", kReplacementChar, 1, false},      // cut off
      {"\xF0\x9F\x98", kReplacementChar, 1, false},  // cut off
      {"\xC3(", kReplacementChar, 1, false},         // not followed by a continuation byte
  };
  for (const Case& c : kCases) {
    const Rune r = DecodeRune(c.text);
    // The bytes are printed in escaped form, as many rows are not valid UTF-8 and would garble the
    // failure message.
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(std::string(c.text));
  }
}

TEST(QuoteJSONTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;       // \b and \f written short (the default)
    std::string_view want_long;  // \b and \f as \u0008 and \u000c
  };
  const Case kCases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a\u003cb\u003e\u0026c")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\"", "\"\xE2\x80\xAA\""},  // U+202A is copied
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
      // Every byte that is not part of valid UTF-8 stands alone for one \ufffd.
      {"a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")", R"("\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xC3(", R"("\ufffd(")", R"("\ufffd(")"},
  };
  for (const Case& c : kCases) {
    const std::string printable = testing::PrintToString(std::string(c.in));
    EXPECT_EQ(QuoteJSON(c.in), c.want) << printable;
    EXPECT_EQ(QuoteJSON(c.in, {.short_backspace_formfeed = false}), c.want_long) << printable;
  }
}

// The escaper must add to the buffer without clearing it, and the options apply to one call alone,
// so a key and its value can be written differently.
TEST(QuoteJSONTest, AppendsToWhatIsThere) {
  std::string out = "{";
  AppendJSONString(out, "k<");
  out += ':';
  AppendJSONString(out, "\b", {.short_backspace_formfeed = false});
  EXPECT_EQ(out, R"({"k\u003c":"\u0008")");
}

TEST(CheckJSONNestingTest, Table) {
  using deepjson::NestedArrays;
  using deepjson::NestedObjects;
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string over = "JSON nesting exceeds 128 levels at offset ";
  // Offsets count from 0, so the 129th bracket of plain arrays is at 128. Each object level opens
  // with the five bytes {"a": and its 129th brace is at 128 * 5 = 640. After the five bytes ["\\"
  // one level is open already, so the 128th bracket that follows is too deep, at 5 + 127 = 132.
  // Ten stray closers move the plain case from 128 to 138. The siblings reach 1 + 127 = 128 levels
  // each, which is still allowed.
  const Case kCases[] = {
      {"flat", R"({"a":[1,2,{"b":null}]})", ""},
      {"arrays at the limit", NestedArrays(128, "1"), ""},
      {"objects at the limit", NestedObjects(128), ""},
      {"arrays over the limit", NestedArrays(129), over + "128"},
      {"objects over the limit", NestedObjects(129), over + "640"},
      {"100,000 levels", NestedArrays(100000), over + "128"},
      {"siblings do not add up", "[" + NestedArrays(127) + "," + NestedArrays(127) + "]", ""},
      {"brackets inside strings do not count", R"([")" + std::string(300, '[') + R"("])", ""},
      {"an escaped quote does not end a string", R"(["\")" + std::string(300, '{') + R"("])", ""},
      {"an escaped backslash does end it", R"(["\\")" + NestedArrays(128) + "]", over + "132"},
      {"stray closing brackets do not buy depth", std::string(10, ']') + NestedArrays(129),
       over + "138"},
      {"not JSON at all", "hello", ""},
  };
  for (const Case& c : kCases) {
    const Error err = CheckJSONNesting(c.text);
    // A missing error prints as "<nil>", so success is turned into the empty text that the table
    // uses.
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.name;
  }
  // A limit passed by the caller replaces the default: three levels pass under 3, and the fourth
  // bracket, at offset 3, fails.
  EXPECT_TRUE(CheckJSONNesting(NestedArrays(3), 3).ok());
  EXPECT_EQ(CheckJSONNesting(NestedArrays(4), 3).Text(),
            "JSON nesting exceeds 3 levels at offset 3");
}

}  // namespace
}  // namespace vezevodu::base
