/*
 * Checks how a collection of session updates is written to JSON and read back: which absent fields
 * are dropped or become null, and how deep a body may nest. Values and bodies are built by hand
 * and compared as exact text, so a change of key order or error wording shows up here.
 */
#include "agent/zeq/bastion/bastionssdk/models.h"

#include <gtest/gtest.h>

#include "core/base/tests/deep_json.h"

namespace vezevodu::bastionssdk {
namespace {

TEST(UpdateTargetResourceSessionsCollectionTest, RequestBodyInKeyOrderWithAbsentFields) {
  UpdateTargetResourceSessionsCollection c;
  c.Items.emplace();
  c.Items->push_back({"s1", "ACTIVE", "0000"});
  c.Items->push_back({"s2", "FAILED", std::nullopt});
  // An absent session id is written as null while absent details are left out; an empty state
  // still appears as "".
  c.Items->push_back({std::nullopt, "", std::nullopt});
  EXPECT_EQ(
      ToJson(c).dump(),
      R"({"items":[{"lifecycleDetails":"0000","lifecycleState":"ACTIVE","sessionId":"s1"},)"
      R"({"lifecycleState":"FAILED","sessionId":"s2"},{"lifecycleState":"","sessionId":null}]})");
  EXPECT_EQ(ToJson(UpdateTargetResourceSessionsCollection{}).dump(), "{}");

  auto back = UnmarshalUpdateTargetResourceSessionsCollection(ToJson(c).dump());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, c);
}

TEST(UpdateTargetResourceSessionsCollectionTest, ReadsNullAsAbsent) {
  auto got = UnmarshalUpdateTargetResourceSessionsCollection(
      R"({"Items":[{"sessionId":null,"lifecycleState":"DELETED","lifecycleDetails":null,"x":1}]})");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got->Items.has_value());
  EXPECT_EQ(got->Items->at(0),
            (UpdateSessionsByTargetResourceAgentDetails{std::nullopt, "DELETED", std::nullopt}));
}

TEST(UpdateTargetResourceSessionsCollectionTest, NestingIsCappedAt128Levels) {
  using base::deepjson::NestedArrays;
  struct Case {
    std::string name;
    std::string body;
    std::string want_error;  // "" for none
  };
  // The wrapper takes three levels (object, array, object), so 125 arrays reach level 128. It is
  // 15 bytes long, so the 126th bracket, the first on level 129, sits at offset 15 + 125 = 140.
  const Case kCases[] = {
      {"at the limit", R"({"Items":[{"x":)" + NestedArrays(125) + "}]}", ""},
      {"100,000 levels", R"({"Items":[{"x":)" + NestedArrays(100000) + "}]}",
       "JSON nesting exceeds 128 levels at offset 140"},
  };
  for (const Case& c : kCases) {
    auto got = UnmarshalUpdateTargetResourceSessionsCollection(c.body);
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want_error) << c.name;
  }
}

}  // namespace
}  // namespace vezevodu::bastionssdk
