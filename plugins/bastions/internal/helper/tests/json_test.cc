/*
 * Pins the exact text and errors of the JSON helpers. The writing side compares whole output
 * strings, so indentation, member order and escapes are all part of the contract. On the reading
 * side, UnmarshalJSON parses the text and hands the document to a callback. Here that callback is
 * often Decode, which lets MatchMembers turn member names into indexes of a name table and stores
 * values by index. The last test uses the JSON library's own parser as the reference for both
 * results and error texts.
 */
#include "plugins/bastions/internal/helper/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace vezevodu::helper {
namespace {

using Json = nlohmann::ordered_json;

TEST(MarshalJSONTest, LayoutOfNestedValues) {
  // An ordered_json object keeps insertion order, so the expected lines follow the order of these
  // assignments.
  Json doc = Json::object();
  doc["latestTransactionID"] = 42;
  doc["existingSessionRecordsMap"] = Json::object();
  // Covers elements on their own lines, indented four spaces per level, while an empty array or
  // object stays closed up as [] or {}.
  doc["list"] = Json::array({1, "two", nullptr, Json::array(), Json::object({{"k", false}})});
  doc["neg"] = -7;
  // Does not fit a signed 64-bit integer: a writer that cast it to int64_t would print -1.
  doc["big"] = std::numeric_limits<uint64_t>::max();
  const std::string want =
      "{\n"
      "    \"latestTransactionID\": 42,\n"
      "    \"existingSessionRecordsMap\": {},\n"
      "    \"list\": [\n"
      "        1,\n"
      "        \"two\",\n"
      "        null,\n"
      "        [],\n"
      "        {\n"
      "            \"k\": false\n"
      "        }\n"
      "    ],\n"
      "    \"neg\": -7,\n"
      "    \"big\": 18446744073709551615\n"
      "}";
  base::Result<std::string> out = MarshalJSON(doc);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, want);
  EXPECT_EQ(*MarshalJSON(Json::object()), "{}");
  EXPECT_EQ(*MarshalJSON(Json()), "null");
}

TEST(MarshalJSONTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"a<b", "\"a\\u003cb\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xc3", "\"\\ufffd\""},                                   // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong form
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const Case& c : kCases) EXPECT_EQ(*MarshalJSON(Json(c.in)), c.want) << c.want;
  // Keys get the same escapes.
  Json doc = Json::object();
  doc["a<b"] = "x&y";
  EXPECT_EQ(*MarshalJSON(doc), "{\n    \"a\\u003cb\": \"x\\u0026y\"\n}");
}

TEST(MarshalJSONTest, ValuesThatCannotBeWritten) {
  Json doc = Json::object();
  doc["ratio"] = std::nan("");
  // NaN has no JSON form. The text returned by the lambda stands for the value in the error
  // message.
  base::Result<std::string> out = MarshalJSON(doc, [] { return std::string("{ratio:NaN}"); });
  EXPECT_EQ(out.error().Text(),
            "failed to marshal {ratio:NaN} to json byte : error: unsupported value: nan");
}

TEST(UnmarshalJSONTest, ErrorNamesTheInputBytes) {
  // The callback reports success with a default Error, so the failure can come only from parsing.
  // The single byte "{" is 123 in decimal.
  base::Error err = UnmarshalJSON("{", [](const Json&) { return base::Error(); });
  const std::string prefix = "failed to unmarshal [123] : error: ";
  EXPECT_EQ(err.Text().substr(0, prefix.size()), prefix) << err.Text();
  EXPECT_GT(err.Text().size(), prefix.size());
  EXPECT_EQ(FormatByteList("{}"), "[123 125]");
  EXPECT_EQ(FormatByteList(""), "[]");
  // Bytes are printed as unsigned numbers: 0xff is 255, not -1 as a signed char would give.
  EXPECT_EQ(FormatByteList("\xff\n"), "[255 10]");
  // Trailing content after the document is an error too.
  EXPECT_FALSE(ParseJSONDocument("{} x").ok());
  EXPECT_TRUE(ParseJSONDocument(" {} \n").ok());
}

// A record with the members a session summary has, for the matching rules.
struct Record {
  std::optional<std::string> session_id;
  std::optional<int64_t> port;
  std::string state;
};

// The position in this array is the index passed to the callback. Entries 0 and 3 differ only in
// case, which lets the tests tell an exact match from a case-insensitive one.
constexpr std::string_view kFields[] = {"sessionId", "port", "desiredSessionState", "SessionID"};

// Fills the record from one callback per matched member. The index is noted before the value is
// checked, so a refused member still appears in matched.
base::Error Decode(const Json& doc, Record& r, std::vector<size_t>* matched = nullptr) {
  return MatchMembers(doc, kFields, [&](size_t field, const Json& v) -> base::Error {
    if (matched != nullptr) matched->push_back(field);
    switch (field) {
      case 0:
      case 3:
        if (v.is_null()) {
          r.session_id.reset();
        } else if (v.is_string()) {
          r.session_id = v.get<std::string>();
        } else {
          return base::Error::New("sessionId is not a string");
        }
        return {};
      case 1:
        // A null port is an error too, since null is not an integer. Only the session id accepts
        // null.
        if (!v.is_number_integer()) return base::Error::New("port is not an integer");
        r.port = v.get<int64_t>();
        return {};
      default:
        r.state = v.get<std::string>();
        return {};
    }
  });
}

TEST(MatchMembersTest, KeysMatchIgnoringCaseWithExactNamesFirst) {
  struct Case {
    std::string doc;
    std::vector<size_t> matched;
  };
  // "SESSIONID" folds to both entry 0 and entry 3, and the lower index wins. A name outside the
  // table causes no callback and no error, and a null document behaves like an empty object.
  const Case kCases[] = {
      {R"({"sessionId":"a"})", {0}},
      {R"({"SessionID":"a"})", {3}},  // the exact name wins over an earlier folded match
      {R"({"SESSIONID":"a"})", {0}},  // otherwise the first field that matches folded
      {R"({"PORT":22,"unknown":1,"desiredsessionstate":"ACTIVE"})", {1, 2}},
      {R"({"port":1,"Port":2})", {1, 1}},  // both applied in document order
      {R"({})", {}},
      {R"(null)", {}},
  };
  for (const Case& c : kCases) {
    Record r;
    std::vector<size_t> matched;
    EXPECT_TRUE(Decode(Json::parse(c.doc), r, &matched).ok()) << c.doc;
    EXPECT_EQ(matched, c.matched) << c.doc;
  }
  Record r;
  ASSERT_TRUE(Decode(Json::parse(R"({"port":1,"Port":2})"), r).ok());
  // The callback ran twice, first with 1 and then with 2, so the last value stays.
  EXPECT_EQ(r.port, 2);
}

TEST(MatchMembersTest, AbsentMembersLeaveFieldsAndFailuresKeepTheRest) {
  // Starts with filled fields, so a decoder that reset the record before reading would be caught.
  Record r{"keep", 22, "ACTIVE"};
  ASSERT_TRUE(Decode(Json::parse(R"({"port":2222})"), r).ok());
  EXPECT_EQ(r.session_id, "keep");
  EXPECT_EQ(r.port, 2222);
  // A null reads as absent.
  ASSERT_TRUE(Decode(Json::parse(R"({"sessionId":null})"), r).ok());
  EXPECT_FALSE(r.session_id.has_value());

  // The first failure is returned; the other members are still read.
  Record partial;
  // The bad port comes first in the document, so the state can be filled only if matching goes on
  // after an error. UnmarshalJSON then puts the input bytes in front of that first error.
  base::Error err = UnmarshalJSON(R"({"port":"x","desiredSessionState":"TERMINATE"})",
                                  [&](const Json& doc) { return Decode(doc, partial); });
  EXPECT_EQ(err.Text(), "failed to unmarshal " +
                            FormatByteList(R"({"port":"x","desiredSessionState":"TERMINATE"})") +
                            " : error: port is not an integer");
  EXPECT_EQ(partial.state, "TERMINATE");
  // With nullptr as the callback, the error has to come from the type check alone.
  EXPECT_EQ(MatchMembers(Json::array(), kFields, nullptr).Text(),
            "cannot read array into an object");
}

// The document reader must give exactly what the library's own parser gives (members in
// document order, a repeated key's value in the first member's place, the same error
// texts), also for objects large enough to be read through a key index.
TEST(ParseJSONDocumentTest, SameDocumentAsTheLibrarysParser) {
  // An object of `n` members "k0".."k<n-1>", then `extra` (members or nothing).
  const auto object = [](int n, const std::string& extra) {
    // For example, object(2, ",\"x\":0") gives {"k0":0,"k1":1,"x":0}. The extra text must bring
    // its own leading comma.
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
      out += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return out + extra + "}";
  };
  // A repeated key replaces the value and does not merge: {"a":{"x":1},"a":{"y":2}} reads as
  // {"a":{"y":2}}. It also keeps its place, so {"a":1,"b":2,"a":3} gives a=3 before b=2. The
  // generated objects repeat first, middle and last keys at several sizes.
  const std::string cases[] = {
      "{}",
      "[]",
      "null",
      R"({"b":1,"a":2,"c":{"z":[1,{"y":null}],"x":"t"}})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"a":{"y":2}})",
      R"({"a":[1,2],"b":true,"a":false,"c":-1.5,"d":18446744073709551615})",
      object(15, R"(,"k3":"again")"),
      object(16, R"(,"k3":"again","new":1)"),
      object(40, R"(,"k0":{"n":1},"k39":[],"k40":"last","k0":2)"),
      "[" + object(20, R"(,"k19":0)") + "," + object(3, "") + "]",
      R"({"records":)" + object(1000, R"(,"k999":"dup")") + "}",
  };
  for (const std::string& doc : cases) {
    base::Result<Json> got = ParseJSONDocument(doc);
    ASSERT_TRUE(got.ok()) << doc.substr(0, 80) << ": " << got.error().Text();
    const Json want = Json::parse(doc);
    EXPECT_EQ(*got, want) << doc.substr(0, 80);
    EXPECT_EQ(got->dump(), want.dump()) << doc.substr(0, 80);  // the member order too
  }
  const std::string malformed[] = {"",
                                   "{",
                                   R"({"a":1,})",
                                   R"({"a" 1})",
                                   "[1,2",
                                   "{} x",
                                   R"({"a":1}{"b":2})",
                                   "nul",
                                   R"({"a":"\u12"})",
                                   object(30, R"(,"k2":)")};
  for (const std::string& doc : malformed) {
    base::Result<Json> got = ParseJSONDocument(doc);
    std::string want;
    // The library must throw here, and its message becomes the expected text. If it accepted the
    // input, want would stay empty and the assertion below would stop the test before the
    // comparison.
    try {
      const Json parsed = Json::parse(doc);
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const Json::exception& e) {
      want = UnmarshalError(doc, e.what()).Text();
    }
    ASSERT_FALSE(want.empty()) << doc;
    EXPECT_EQ(got.error().Text(), want) << doc;
  }
}

}  // namespace
}  // namespace vezevodu::helper
