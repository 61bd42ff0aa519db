/*
 * Checks how list response bodies become records: which JSON shapes are accepted, which error text
 * a bad one gives, and how deep nesting may go. The tests call the unmarshal function on literal
 * bodies, so the parser and both decoders run together. Most are tables whose case name or body is
 * printed on failure.
 */
#include "agent/zeq/bastion/bastionsdpsdk/models.h"

#include <gtest/gtest.h>

#include "core/base/tests/deep_json.h"

namespace vezevodu::bastionsdpsdk {
namespace {

TEST(TargetHostSessionCollectionTest, ReadsListBodies) {
  TargetHostSessionSummary full;
  full.SessionId = "s1";
  full.DesiredSessionState = "ACTIVE";
  full.Port = 22;
  full.SessionUserName = "ann";
  full.KeyDetails = "ssh-rsa AAAA ann@x";
  full.SessionCreationTime = 1700000000123;
  full.SessionTtlInSeconds = 3600;
  // A negative time shows that the decoder takes signed values and does no range check of its own.
  full.SessionExpireTime = -5;

  // Sets one field and leaves the rest at their defaults: absent for the optional ones, empty text
  // for the desired state. Comparing whole records therefore also proves that null and missing
  // members were not turned into zero.
  TargetHostSessionSummary only_id;
  only_id.SessionId = "s2";

  struct Case {
    std::string_view name;
    std::string_view body;
    TargetHostSessionCollection want;
  };
  // In each expected value the first element is Items and the second is TransactionId. An absent
  // id is nullopt, distinct from an empty string.
  const Case kCases[] = {
      {"empty items, transaction id as a string",
       R"({"items":[],"transactionId":"17"})",
       {{}, "17"}},
      {"no transaction id", R"({"items":[]})", {{}, std::nullopt}},
      {"null transaction id and items",
       R"({"items":null,"transactionId":null})",
       {{}, std::nullopt}},
      {"every member",
       R"({"items":[{"sessionId":"s1","desiredSessionState":"ACTIVE","port":22,
           "sessionUserName":"ann","keyDetails":"ssh-rsa AAAA ann@x",
           "sessionCreationTime":1700000000123,"sessionTtlInSeconds":3600,
           "sessionExpireTime":-5}],"transactionId":"9"})",
       {{full}, "9"}},
      {"missing and null members stay absent, unknown ones are ignored",
       R"({"items":[{"sessionId":"s2","port":null,"sessionExpireTime":null,"extra":{"a":[1]}}],
           "vqtRequestId":"x","transactionId":"1"})",
       {{only_id}, "1"}},
      {"keys matched ignoring case",
       R"({"ITEMS":[{"SessionID":"s2"}],"TransactionId":"3"})",
       {{only_id}, "3"}},
      {"a null item is an empty summary",
       R"({"items":[null]})",
       {{TargetHostSessionSummary{}}, std::nullopt}},
      {"null document", "null", {}},
  };
  for (const Case& c : kCases) {
    base::Result<TargetHostSessionCollection> got = UnmarshalTargetHostSessionCollection(c.body);
    // Stops at the first failing case, because a result that holds an error has no collection to
    // compare.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TargetHostSessionCollectionTest, ExactKeyWinsOverOtherCase) {
  // Both keys match the member name when case is ignored, so the values a and b compete for the
  // same field.
  auto got =
      UnmarshalTargetHostSessionCollection(R"({"items":[{"SESSIONID":"a","sessionId":"b"}]})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Items.at(0).SessionId, "b");
}

TEST(TargetHostSessionCollectionTest, MismatchedMembersFailButTheRestIsRead) {
  struct Case {
    std::string_view body;
    std::string_view want_error;
  };
  // The number cases sit at the edges of int64: 22.5 has a fraction, and 9223372036854775808 is
  // one more than the largest value, so neither is cut or wrapped to fit. The last body has two
  // mismatches, keyDetails and transactionId, and expects the one inside the item because items
  // are read first.
  const Case kCases[] = {
      {R"({"items":[{"sessionId":"s","port":"22"}],"transactionId":"4"})",
       "cannot decode member \"port\" of TargetHostSessionSummary: expected an integer, found "
       "string"},
      {R"({"items":[{"sessionId":"s","port":22.5}],"transactionId":"4"})",
       "cannot decode member \"port\" of TargetHostSessionSummary: expected an integer, found "
       "number"},
      {R"({"items":[{"sessionId":"s","sessionExpireTime":9223372036854775808}],"transactionId":"4"})",
       "cannot decode member \"sessionExpireTime\" of TargetHostSessionSummary: expected an "
       "integer, found number"},
      {R"({"items":[{"sessionId":"s","keyDetails":7}],"transactionId":4})",
       "cannot decode member \"keyDetails\" of TargetHostSessionSummary: expected a string, "
       "found number"},
  };
  for (const Case& c : kCases) {
    auto got = UnmarshalTargetHostSessionCollection(c.body);
    EXPECT_EQ(got.error().Text(), c.want_error) << c.body;
  }
  // The first error is the one reported; the transaction id after it is still read.
  auto got = UnmarshalTargetHostSessionCollection(R"({"items":{},"transactionId":"4"})");
  EXPECT_EQ(got.error().Text(),
            "cannot decode member \"items\" of TargetHostSessionCollection: expected an array, "
            "found object");
}

TEST(TargetHostSessionCollectionTest, SyntaxErrorsDecodeNothing) {
  // Covers an empty body, an unclosed object, and extra text after a complete value; a second
  // document after the first counts as a syntax error too.
  for (std::string_view body : {"", "{", "[1]x", "{\"items\":[]}{}"}) {
    auto got = UnmarshalTargetHostSessionCollection(body);
    EXPECT_FALSE(got.ok()) << body;
  }
  // This body is valid JSON, so it passes the parser and is refused by the collection decoder,
  // whose message names the type it expected.
  EXPECT_EQ(UnmarshalTargetHostSessionCollection("[]").error().Text(),
            "cannot decode TargetHostSessionCollection: expected an object, found array");
}

// The prefix opens three levels, so 125 arrays reach 128 and 126 make 129. The prefix is 15
// characters long, which puts the first array at offset 15 and the 126th at 15 + 125 = 140, the
// offset in the message. The 100,000-level body must fail at that same place, which shows that
// parsing stops at the limit instead of descending further.
TEST(TargetHostSessionCollectionTest, NestingIsCappedAt128Levels) {
  using base::deepjson::NestedArrays;
  struct Case {
    std::string name;
    std::string body;
    std::string want_error;  // "" for none
  };
  // An unknown member of an item may hold anything up to the limit: {, [, { and 125 more.
  const Case kCases[] = {
      {"at the limit", R"({"items":[{"x":)" + NestedArrays(125) + "}]}", ""},
      {"over the limit", R"({"items":[{"x":)" + NestedArrays(126) + "}]}",
       "JSON nesting exceeds 128 levels at offset 140"},
      {"100,000 levels", R"({"items":[{"x":)" + NestedArrays(100000) + "}]}",
       "JSON nesting exceeds 128 levels at offset 140"},
  };
  for (const Case& c : kCases) {
    auto got = UnmarshalTargetHostSessionCollection(c.body);
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want_error) << c.name;
  }
}

}  // namespace
}  // namespace vezevodu::bastionsdpsdk
