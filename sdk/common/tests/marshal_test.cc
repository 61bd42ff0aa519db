/*
 * Checks the path a request takes from typed values to wire form and the path a response takes
 * back. The first tests pin the exact JSON bytes and the decoding errors; the next ones build
 * requests with MakeDefaultHTTPRequest, add headers, path, query and body, and look at the
 * finished HTTPRequest. The rest read response headers and bodies, convert times and dates, and
 * print models as text. Most expectations are literal strings, because both the bytes sent and the
 * error wording are treated as fixed.
 */
#include "sdk/common/marshal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/common/json.h"
#include "sdk/common/pointer_string.h"
#include "sdk/common/sdk_time.h"
#include "sdk/common/tests/testutil.h"

namespace vezevodu::common {
namespace {

using nlohmann::json;

TEST(EncodeJSONTest, KeysInAscendingByteOrderWithoutWhiteSpace) {
  json report = {{"sessionId", "s1"}, {"lifecycleState", "ACTIVE"}, {"lifecycleDetails", "0000"}};
  EXPECT_EQ(
      *EncodeJSON(json{{"items", json::array({report})}}),
      R"({"items":[{"lifecycleDetails":"0000","lifecycleState":"ACTIVE","sessionId":"s1"}]})");
  // Byte order, not alphabetical: upper case before lower case, and bytes above 0x7f last.
  json mixed = {{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}, {"_", 5}, {"aa", 6}};
  // The lead bytes explain the order: "B" is 0x42, "_" 0x5f, "a" 0x61, "b" 0x62 and "é" starts
  // with 0xc3. "aa" follows "a" because a prefix sorts first.
  EXPECT_EQ(*EncodeJSON(mixed), "{\"B\":2,\"_\":5,\"a\":3,\"aa\":6,\"b\":1,\"\xc3\xa9\":4}");
  // Insertion order of an ordered tree is not kept either.
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  // Sorting reaches nested objects as well: "b" moves ahead of "y" inside "a".
  EXPECT_EQ(*EncodeJSON(ordered), R"({"a":{"b":null,"y":true},"z":1})");
}

TEST(EncodeJSONTest, AbsentAndEmptyLists) {
  // An absent list is left out; an empty one is sent as [].
  EXPECT_EQ(*EncodeJSON(json::object()), "{}");
  EXPECT_EQ(*EncodeJSON(json{{"items", json::array()}}), R"({"items":[]})");
  json without_details = {{"sessionId", "s1"}, {"lifecycleState", "DELETED"}};
  EXPECT_EQ(*EncodeJSON(json{{"items", json::array({without_details})}}),
            R"({"items":[{"lifecycleState":"DELETED","sessionId":"s1"}]})");
}

TEST(EncodeJSONTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a&b", R"("a\u0026b")"},
      {"<script>", R"("\u003cscript\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"del\x7f", "\"del\x7f\""},
  };
  for (const Case& c : cases) {
    // The json library's own dump() throws on invalid UTF-8 by default, so EncodeJSON has to
    // repair such text itself and still report success.
    auto out = EncodeJSON(json(c.in));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want) << c.in;
  }
}

TEST(EncodeJSONTest, Numbers) {
  struct Case {
    json in;
    std::string want;
  };
  // Plain decimals are used from 0.000001 up to below 1e21, and exponents outside that range. The
  // largest uint64_t would lose digits as a double, so integers must stay integers.
  // 123456789012345678.0 is not representable: doubles are 16 apart there, and the nearest one is
  // 123456789012345680.
  const Case cases[] = {
      {json(0), "0"},
      {json(-17), "-17"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json(1.5), "1.5"},
      {json(100.0), "100"},
      {json(0.000001), "0.000001"},
      {json(0.0000001), "1e-7"},
      {json(1e21), "1e+21"},
      {json(123456789012345678.0), "123456789012345680"},
      {json(true), "true"},
      {json(nullptr), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(*EncodeJSON(c.in), c.want) << c.in.dump();
  // JSON has no way to write NaN, so it is an error and not a silent null.
  auto nan = EncodeJSON(json(std::nan("")));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
}

TEST(DecodeJSONTest, ErrorsAndCaseInsensitiveMembers) {
  // Input that is empty, blank or cut off shares one message; other syntax errors, like the one
  // below, carry a line and column.
  EXPECT_EQ(DecodeJSON("").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeJSON("  \n").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeJSON("{\"a\":").error().Text(), "unexpected end of JSON input");
  auto bad = DecodeJSON("{nope}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "parse error at line 1, column 3: syntax error while parsing object key - invalid "
            "literal; last read: '{no'; expected string literal");

  auto doc = DecodeJSON(R"({"Items":[1],"transactionID":"17","items":[2],"port":"22"})");
  ASSERT_TRUE(doc.ok());
  const auto* items = FindMemberFold(*doc, "items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->dump(), "[2]");  // the last matching member wins
  std::optional<std::string> tx;
  // The decoders return an error that tests true when set, so EXPECT_FALSE means success. The
  // document spells the name "transactionID", and the lookup must find it all the same.
  EXPECT_FALSE(DecodeString(FindMemberFold(*doc, "transactionId"), "Collection.transactionId", tx));
  EXPECT_EQ(tx, "17");
  std::optional<int> port;
  // A number in quotes is not converted, and the target stays unset after the failure.
  EXPECT_EQ(DecodeInt(FindMemberFold(*doc, "port"), "Summary.port", port).Text(),
            "cannot unmarshal string into field Summary.port of type int");
  EXPECT_FALSE(port.has_value());
  std::optional<int64_t> missing;
  EXPECT_FALSE(DecodeInt64(FindMemberFold(*doc, "sessionExpireTime"), "x", missing));
  EXPECT_FALSE(missing.has_value());  // missing stays absent, not zero
  auto big = DecodeJSON(R"({"n":1.5,"m":99999999999})");
  std::optional<int> n;
  // Neither number may be rounded or wrapped: 1.5 has a fraction, and 99999999999 is above
  // 2147483647, the largest 32-bit int.
  EXPECT_EQ(DecodeInt(FindMemberFold(*big, "n"), "R.n", n).Text(),
            "cannot unmarshal number 1.5 into field R.n of type int");
  EXPECT_EQ(DecodeInt(FindMemberFold(*big, "m"), "R.m", n).Text(),
            "cannot unmarshal number 99999999999 into field R.m of type int");
  std::optional<std::vector<std::string>> list;
  auto texts = DecodeJSON(R"(["a",null,"b"])");
  EXPECT_FALSE(DecodeStringList(&*texts, "Resp.items", list));
  // A null element becomes an empty string instead of being dropped, so later elements keep their
  // positions.
  EXPECT_THAT(*list, ::testing::ElementsAre("a", "", "b"));
}

TEST(MarshalTest, FreshRequestHeaders) {
  // A fixed clock makes the Date header exact: 1700000000 seconds is 22:13:20 GMT on 14 November
  // 2023.
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1700000000)));
  HTTPRequest r = MakeDefaultHTTPRequest("GET", "/targetHosts/sessions", clock);
  // Both fields are optional and have no value, yet they end differently: the request id is filled
  // in with 32 generated characters, while if-match stays out of the request.
  ASSERT_FALSE(AddHeaderField(r, "vqt-request-id", std::nullopt, false, "VqtRequestId"));
  ASSERT_FALSE(AddHeaderField(r, "if-match", std::nullopt, false, "IfMatch"));
  FinishRequest(r);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.path, "/targetHosts/sessions");
  EXPECT_EQ(r.header.Get("Content-Length"), "0");
  EXPECT_EQ(r.header.Get("Date"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header.Get("vqt-client-info"), "Tovrik-SDK/27.0.0");
  EXPECT_EQ(r.header.Get("Accept"), "*/*");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");  // even without a body
  EXPECT_EQ(r.header.Get("vqt-request-id").size(), 32u);
  EXPECT_FALSE(r.header.Has("if-match"));
  EXPECT_EQ(r.body, nullptr);
}

TEST(MarshalTest, HeaderFieldRules) {
  HTTPRequest r;
  // The fourth argument marks the field as required, and only then is a missing value an error. An
  // empty header name, tried next, fails even for an optional field that has a value.
  EXPECT_EQ(AddHeaderField(r, "vqt-x", std::nullopt, true, "X").Text(),
            "marshaling request to a header requires not nil pointer for field: X");
  EXPECT_EQ(AddHeaderField(r, "", "v", false, "Y").Text(),
            "marshaling request to a header requires the 'name' tag for field: Y");
  // Content-Type can have just one value, so a second call replaces the first; the x-multi calls
  // below pile up instead.
  ASSERT_FALSE(AddHeaderField(r, "Content-Type", "text/a", false, "CT"));
  ASSERT_FALSE(AddHeaderField(r, "content-type", "text/b", false, "CT"));
  EXPECT_EQ(r.header.Values("Content-Type")->size(), 1u);  // replaced
  EXPECT_EQ(r.header.Get("Content-Type"), "text/b");
  ASSERT_FALSE(AddHeaderField(r, "x-multi", "1", false, "M"));
  ASSERT_FALSE(AddHeaderField(r, "x-multi", "2", false, "M"));
  EXPECT_EQ(r.header.Values("x-multi")->size(), 2u);  // added
  // This header also sets the numeric content_length of the request, which is why text that is not
  // a number must fail.
  ASSERT_FALSE(AddHeaderField(r, "content-length", "12", false, "CL"));
  EXPECT_EQ(r.content_length, 12);
  EXPECT_FALSE(AddHeaderField(r, "content-length", "twelve", false, "CL").ok());
  EXPECT_EQ(HeaderText(true), "true");
  EXPECT_EQ(HeaderText(int64_t{-5}), "-5");
  EXPECT_EQ(HeaderText(0.1), "0.1");
  // Header numbers are written out in full, unlike in JSON, where the same value becomes 1e+21.
  EXPECT_EQ(HeaderText(1e21), "1000000000000000000000");
  // Trailing zeros of the fraction are trimmed: 120 milliseconds gives ".12".
  EXPECT_EQ(HeaderText(SDKTime{base::TimePoint(std::chrono::milliseconds(1700000000120))}),
            "2023-11-14T22:13:20.12Z");
}

TEST(MarshalTest, JSONBodyAndBinaryBody) {
  HTTPRequest r = MakeDefaultHTTPRequest("PUT", "/sessions/action/updateSessions");
  json body = {{"items", json::array({{{"sessionId", "s&1"},
                                       {"lifecycleState", "FAILED"},
                                       {"lifecycleDetails", "10004"}}})}};
  ASSERT_FALSE(SetJSONBody(r, body));
  const std::string want =
      R"({"items":[{"lifecycleDetails":"10004","lifecycleState":"FAILED","sessionId":"s\u00261"}]})";
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r.content_length, static_cast<int64_t>(want.size()));
  EXPECT_EQ(*r.body->ReadAll(), want);
  // The body can be produced again.
  ASSERT_TRUE(r.get_body);
  // The first body has just been read to its end, so get_body must hand out a fresh one that does
  // not depend on it, as a repeated send would need.
  EXPECT_EQ(*(*r.get_body())->ReadAll(), want);

  HTTPRequest b;
  SetBinaryBody(b, "raw");
  EXPECT_EQ(b.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(b.content_length, 3);
}

TEST(MarshalTest, PathAndQuery) {
  HTTPRequest r = MakeDefaultHTTPRequest("GET", "/sessions/{sessionId}/keys/{sessionId}");
  // Every occurrence of the placeholder is filled, and the slash in the value is escaped so that
  // the value stays a single path segment.
  ASSERT_FALSE(SetPathParam(r, "sessionId", "a/b c", "SessionId"));
  EXPECT_EQ(r.url.EscapedPath(), "/sessions/a%2Fb%20c/keys/a%2Fb%20c");
  HTTPRequest plain = MakeDefaultHTTPRequest("GET", "/items");
  // The template has no {id}, so the value is appended as a last segment. An empty value is
  // refused below, as it would leave no segment at all.
  ASSERT_FALSE(SetPathParam(plain, "id", "7", "Id"));
  EXPECT_EQ(plain.url.path, "/items/7");
  EXPECT_EQ(SetPathParam(plain, "id", "", "Id").Text(),
            "value binded to path parameter must not be empty for field: Id");
  AddQueryParam(plain, "limit", "10");
  AddQueryParam(plain, "page", std::nullopt);
  AddQueryParam(plain, "name", "", true);
  AddQueryParam(plain, "q", "a b&c");
  AddQueryList(plain, "f", {"x", "y"}, CollectionFormat::kCSV);
  AddQueryList(plain, "m", {"1", "2"}, CollectionFormat::kMulti);
  // Parameters appear in the order they were added. "page" had no value and "name" was empty with
  // the flag set, so neither shows up. The CSV list is joined first and then escaped, which turns
  // its comma into %2C, while the multi list repeats its name.
  EXPECT_EQ(plain.url.RequestURI(), "/items/7?limit=10&q=a+b%26c&f=x%2Cy&m=1&m=2");
}

TEST(UnmarshalTest, ResponseHeadersAndBodies) {
  auto resp = testing::MakeResponse(200, R"({"items":[],"transactionId":"17"})",
                                    {{"Vqt-Request-Id", "rid"},
                                     {"x-flag", "T"},
                                     {"x-bad-flag", "yes"},
                                     {"x-n", "42"},
                                     {"Date", "Tue, 14 Nov 2023 22:13:20 GMT"},
                                     {"x-empty", ""}});
  EXPECT_EQ(ResponseHeader(*resp, "vqt-request-id"), "rid");
  // A header that is present but empty reads the same as one that is missing.
  EXPECT_EQ(ResponseHeader(*resp, "x-empty"), std::nullopt);
  EXPECT_EQ(ResponseHeader(*resp, "missing"), std::nullopt);
  // The result has two layers: the outer one fails when the text cannot be parsed, the inner
  // optional is for the header's absence. "T" counts as true, but "yes" is not a flag.
  EXPECT_EQ(*ResponseHeaderBool(*resp, "x-flag", "Flag"), std::optional<bool>(true));
  EXPECT_EQ(ResponseHeaderBool(*resp, "x-bad-flag", "Flag").error().Text(),
            "unmarshaling response to a header failed for field Flag, due to invalid syntax for a "
            "flag: \"yes\"");
  EXPECT_EQ(*ResponseHeaderInt(*resp, "x-n", "N"), std::optional<int64_t>(42));
  auto date = ResponseHeaderTime(*resp, "date", "Date");
  ASSERT_TRUE(date.ok());
  EXPECT_EQ((*date)->time, base::TimePoint(std::chrono::seconds(1700000000)));
  // The same header read as a date keeps just the day and drops 22:13:20.
  auto day = ResponseHeaderDate(*resp, "date", "Date");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ((*day)->Format(), "2023-11-14");
  auto body = ReadJSONBody(*resp);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)->dump(), R"({"items":[],"transactionId":"17"})");

  auto empty = testing::MakeResponse(200, "");
  // A body with no bytes is an error, but a response with no body object at all succeeds with an
  // absent value.
  EXPECT_EQ(ReadJSONBody(*empty).error().Text(), "unexpected end of JSON input");
  HTTPResponse no_body;
  auto none = ReadJSONBody(no_body);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto broken = testing::MakeResponse(200);
  broken->body = testing::FailingBody("reset by peer");
  EXPECT_EQ(ReadJSONBody(*broken).error().Text(), "reset by peer");
}

TEST(SDKTimeTest, JSONForms) {
  SDKTime t{base::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5)};
  // The fraction has up to nine digits and disappears when it is zero, as the next check shows.
  EXPECT_EQ(t.ToJSON().dump(), "\"2023-11-14T22:13:20.000000005Z\"");
  EXPECT_EQ(SDKTime{base::TimePoint(std::chrono::seconds(1700000000))}.Format(),
            "2023-11-14T22:13:20Z");
  // 23:13:20 at +01:00 is 22:13:20 UTC, so equality compares the instant and not the written
  // offset.
  auto back = SDKTime::FromJSON(json("2023-11-14T23:13:20.000000005+01:00"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  auto null_time = SDKTime::FromJSON(json(nullptr));
  ASSERT_TRUE(null_time.ok());
  EXPECT_TRUE(null_time->IsZero());
  EXPECT_FALSE(SDKTime::FromJSON(json("yesterday")).ok());

  SDKDate d{std::chrono::year(2024) / 2 / 29};
  EXPECT_EQ(d.ToJSON().dump(), "\"2024-02-29\"");
  EXPECT_EQ(*SDKDate::FromJSON(json("2024-02-29")), d);
  // For dates the text "null" gives the zero date, whereas SDKTime above takes a bare null for the
  // zero time. The two types must not be merged carelessly.
  auto null_word = SDKDate::FromJSON(json("null"));
  ASSERT_TRUE(null_word.ok());
  EXPECT_TRUE(null_word->IsZero());
  EXPECT_FALSE(SDKDate::FromJSON(json(nullptr)).ok());  // a bare null is an error
  // 2023 has no 29 February, so the calendar is checked and not just the shape; the next line
  // shows that month and day need two digits.
  EXPECT_FALSE(SDKDate::FromJSON(json("2023-02-29")).ok());
  EXPECT_FALSE(SDKDate::FromJSON(json("2023-2-1")).ok());
}

TEST(HeaderTimeTest, Forms) {
  const base::TimePoint want = base::TimePoint(std::chrono::seconds(1700000000));
  struct Case {
    std::string value;
    std::string header;
  };
  // Every row names the same instant; "2023-11-15T00:13:20+02:00" is two hours ahead of it. Date
  // and last-modified headers, in any case and with or without the hyphen, also take the older
  // HTTP forms. Any other header takes only the RFC 3339 form, as the last row does.
  const Case ok[] = {
      {"2023-11-14T22:13:20Z", "Date"},
      {"2023-11-14T22:13:20.000Z", "date"},
      {"2023-11-15T00:13:20+02:00", "DATE"},
      {"Tue, 14 Nov 2023 22:13:20 GMT", "Date"},
      {"Tue, 14 Nov 2023 22:13:20 UTC", "lastmodified"},
      {"Tue, 14 Nov 2023 22:13:20 GMT", "Last-Modified"},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", "date"},
      {"Tue Nov 14 22:13:20 2023", "date"},
      {"2023-11-14T22:13:20Z", "x-custom-time"},
  };
  for (const Case& c : ok) {
    auto t = TryParsingTimeWithValidFormatsForHeaders(c.value, c.header);
    ASSERT_TRUE(t.ok()) << c.value << " / " << c.header << ": " << t.error().Text();
    EXPECT_EQ(*t, want) << c.value;
  }
  // A day below ten may be padded with a space, which leaves two spaces after the comma.
  auto padded = TryParsingTimeWithValidFormatsForHeaders("Sun,  5 Nov 2023 01:02:03 GMT", "Date");
  ASSERT_TRUE(padded.ok());
  auto ansi = TryParsingTimeWithValidFormatsForHeaders("Sun Nov  5 01:02:03 2023", "Date");
  ASSERT_TRUE(ansi.ok());
  EXPECT_EQ(*padded, *ansi);

  // This value parses under "Date" above; only the header name differs, and the message lists just
  // the formats that were tried for it.
  EXPECT_EQ(TryParsingTimeWithValidFormatsForHeaders("Tue, 14 Nov 2023 22:13:20 GMT", "x-time")
                .error()
                .Text(),
            "Could not parse time: Tue, 14 Nov 2023 22:13:20 GMT with formats: [RFC3339Nano]");
  EXPECT_EQ(TryParsingTimeWithValidFormatsForHeaders("soon", "Date").error().Text(),
            "Could not parse time: soon with formats: [RFC3339Nano RFC3339 RFC1123 "
            "RFC1123PaddedDay RFC850 ANSIC]");
  // November has 30 days, so the day must be rejected and not rolled over to 1 December.
  EXPECT_FALSE(
      TryParsingTimeWithValidFormatsForHeaders("Tue, 31 Nov 2023 22:13:20 GMT", "Date").ok());
}

struct Summary {
  std::optional<std::string> session_id;
  std::optional<int> port;
  std::string state;
  std::string PointerString() const {
    // The qualifier is needed: inside the struct, the member of the same name hides the free
    // function.
    return common::PointerString(
        {Field("SessionId", session_id), Field("Port", port), Field("DesiredSessionState", state)});
  }
};

TEST(PointerStringTest, Forms) {
  EXPECT_EQ(PointerString({Field("SessionId", std::optional<std::string>("abc")),
                           Field("Port", std::optional<int>())}),
            "{ SessionId=abc Port=<nil> }");
  EXPECT_EQ(PointerString({}), "{ }");
  Summary s{"s1", 22, "ACTIVE"};
  std::vector<Summary> items = {s, Summary{}};
  // Lists print their elements through the model's own PointerString(). An unset optional and a
  // null pointer print as <nil>, but the plain empty string of the second Summary prints as
  // nothing after "=".
  EXPECT_EQ(PointerString(
                {Field("Items", items), Field("TransactionId", std::shared_ptr<std::string>())}),
            "{ Items=[{ SessionId=s1 Port=22 DesiredSessionState=ACTIVE } { SessionId=<nil> "
            "Port=<nil> DesiredSessionState= }] TransactionId=<nil> }");
}

}  // namespace
}  // namespace vezevodu::common
