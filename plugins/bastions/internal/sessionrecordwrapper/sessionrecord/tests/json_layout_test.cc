/*
 * Checks the string escaping against a table of inputs with their exact output, and the writer
 * against the full text of one document. That document holds empty and filled objects and arrays
 * at several depths, so a misplaced comma, line break or indentation shows up as a difference.
 */
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/json_layout.h"

#include <gtest/gtest.h>

namespace vezevodu::sessionrecord {
namespace {

TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The case with control bytes gives its length, 4, because a view made from the literal alone
  // would end at the zero byte. Where a sequence is invalid, the number of replacements equals the
  // number of its bytes.
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text ~!", R"("plain text ~!")"},
      {"a<b", R"("a\u003cb")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // the next character is not escaped
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as it is
      {"a\xFFz", R"("a\ufffdz")"},                            // stray byte
      {"\x80", R"("\ufffd")"},                                // lone continuation byte
      {"\xC3", R"("\ufffd")"},                                // truncated at the end
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated: each byte replaced
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : kCases) {
    std::string out;
    AppendJsonString(&out, c.in);
    // PrintToString shows unprintable bytes as escapes, which keeps invalid UTF-8 readable in the
    // failure message.
    EXPECT_EQ(out, c.want) << testing::PrintToString(std::string(c.in));
  }
}

TEST(IndentedJsonWriterTest, Layout) {
  IndentedJsonWriter w;
  w.BeginObject();
  w.Key("n");
  w.Int(-3);
  w.Key("empty object");
  w.BeginObject();
  w.EndObject();
  w.Key("empty array");
  // Nothing is written between the brackets, so the level's count stays 0 and they must come out
  // as [] on the key's line.
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.Null();
  w.BeginObject();
  w.Key("k");
  w.String("v");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "    \"n\": -3,\n"
            "    \"empty object\": {},\n"
            "    \"empty array\": [],\n"
            "    \"list\": [\n"
            "        \"x\",\n"
            "        null,\n"
            "        {\n"
            "            \"k\": \"v\"\n"
            "        }\n"
            "    ]\n"
            "}");
}

}  // namespace
}  // namespace vezevodu::sessionrecord
