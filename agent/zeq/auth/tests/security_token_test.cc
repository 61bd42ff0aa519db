/*
 * Tests the parsing of a token of three dot-separated parts and the check of its lifetime.
 * DecodeTokenPart turns one URL-safe base64 part into bytes, ParsePrincipalToken reads the decoded
 * header and payload as JSON objects of claims, and Valid compares the exp claim with a clock
 * passed in. The signature is not verified at this level. Error texts matter here: they have to
 * say where decoding failed without repeating what the token contains.
 */
#include "agent/zeq/auth/security_token.h"

#include <gtest/gtest.h>

#include "agent/zeq/auth/tests/auth_testutil.h"
#include "core/base/tests/deep_json.h"

namespace vezevodu::auth {
namespace {

using testing::Base64URL;
using testing::MakeJWT;

const std::string kHeader = Base64URL(R"({"alg":"RS256"})");
// The number in the array inside cnf is there to show that the conversion to floating point
// reaches below the top level.
const std::string kPayload = Base64URL(R"({"exp":1700003600,"sub":"instance","cnf":{"n":[7]}})");

TEST(DecodeTokenPartTest, PadsAndDecodesTheURLAlphabet) {
  struct Case {
    std::string part;
    std::string want;
  };
  // Missing padding follows from the length: a remainder of 2 modulo 4 needs two "=", 3 needs one
  // and 0 none. In "-_-_" the digits are 62, 63, 62, 63, whose 24 bits are the bytes fb ff bf.
  const Case kCases[] = {
      {"", ""},
      {"YQ", "a"},                  // two "=" appended
      {"YWI", "ab"},                // one "=" appended
      {"YWJj", "abc"},              // nothing appended
      {"YWJjZGVmZw==", "abcdefg"},  // padding already there
      {"-_-_", "\xfb\xff\xbf"},     // the URL-safe characters
      {"YWJjZGVmZw", "abcdefg"},    // length 10: two "=" appended
  };
  for (const Case& c : kCases) {
    auto got = DecodeTokenPart(c.part);
    ASSERT_TRUE(got.ok()) << c.part << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.part;
  }
}

TEST(DecodeTokenPartTest, RejectsWhatIsNotBase64URL) {
  struct Case {
    std::string part;
    std::string want;
  };
  // Offsets count from zero. "YWJjZ" fills indices 0 to 4, so byte 5 lies just past the input,
  // where padding would begin: a single leftover character holds 6 bits, too few for a byte.
  const Case kCases[] = {
      {"YW+j", "illegal base64 data at input byte 2"},  // standard alphabet
      {"YW/j", "illegal base64 data at input byte 2"},
      {"YWJjZ", "illegal base64 data at input byte 5"},  // a lone character after padding
      {"Y===", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 4"},  // data after padding
      {"YW j", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : kCases) {
    auto got = DecodeTokenPart(c.part);
    ASSERT_FALSE(got.ok()) << c.part;
    EXPECT_EQ(got.error().Text(), c.want) << c.part;
  }
}

TEST(ParsePrincipalTokenTest, ReadsHeaderAndPayloadClaims) {
  const std::string text = kHeader + "." + kPayload + ".c2lnbmF0dXJl";
  auto token = ParsePrincipalToken(text);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ((*token)->String(), text);
  EXPECT_EQ((*token)->jwt().header.at("alg"), "RS256");
  // Numbers become floating-point values.
  auto exp = (*token)->GetClaim("exp");
  ASSERT_TRUE(exp.ok());
  // Left to itself the JSON library would store 1700003600 as an integer, so this proves a
  // conversion took place. A double still holds the value exactly.
  EXPECT_TRUE(exp->is_number_float());
  EXPECT_EQ(exp->get<double>(), 1700003600.0);
  EXPECT_EQ(*(*token)->GetClaim("sub"), "instance");
  EXPECT_TRUE((*token)->GetClaim("cnf")->at("n").at(0).is_number_float());
  auto missing = (*token)->GetClaim("aud");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no such claim");
}

TEST(ParsePrincipalTokenTest, AnEmptySignatureStillParses) {
  // The closing dot creates the third part, which may be empty. The same text without that dot has
  // two parts and is refused, as the next test shows.
  auto token = ParsePrincipalToken(kHeader + "." + kPayload + ".");
  ASSERT_TRUE(token.ok()) << token.error().Text();
}

TEST(ParsePrincipalTokenTest, RejectsMalformedTokensWithoutQuotingThem) {
  // A well-formed payload to put behind a bad header, so that the error can come only from the
  // header.
  const std::string secretish = Base64URL(R"({"exp":1,"secret":"s3cr3t-value"})");
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Comparing whole texts also proves that no token content gets into a message. The "payload
  // json" text lacks its closing brace, which is why the parser reports an unexpected end.
  const Case kCases[] = {
      {"four parts", kHeader + "." + kPayload + ".sig.extra",
       "parsing the token string failed: the given token string contains an invalid number of "
       "parts"},
      {"two parts", kHeader + "." + kPayload,
       "parsing the token string failed: the given token string contains an invalid number of "
       "parts"},
      {"empty", "",
       "parsing the token string failed: the given token string contains an invalid number of "
       "parts"},
      {"header base64", "e$J." + kPayload + ".sig",
       "parsing the token string failed: failed to decode the header bytes: illegal base64 data "
       "at input byte 1"},
      {"payload base64", kHeader + ".eyJ+.sig",
       "parsing the token string failed: failed to decode the payload bytes: illegal base64 "
       "data at input byte 3"},
      {"payload json", kHeader + "." + Base64URL(R"({"exp":1,"secret":"s3cr3t-value")") + ".sig",
       "parsing the token string failed: failed to decode the payload json: unexpected end of "
       "JSON input"},
      {"payload not an object", kHeader + "." + Base64URL("[1,2]") + ".sig",
       "parsing the token string failed: failed to decode the payload json: json: cannot "
       "unmarshal array into a map of claims"},
      {"header not an object", Base64URL("\"text\"") + "." + secretish + ".sig",
       "parsing the token string failed: json: cannot unmarshal string into a map of claims"},
  };
  for (const Case& c : kCases) {
    auto got = ParsePrincipalToken(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(ParsePrincipalTokenTest, JSONErrorsDoNotCarryTheDecodedText) {
  // The value stands without quotes, so parsing fails right on it. The JSON library's own parse
  // errors can quote the text last read, and that part must not be passed on.
  auto got = ParsePrincipalToken(kHeader + "." + Base64URL(R"({"k":s3cr3t})") + ".sig");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().find("s3cr3t"), std::string::npos) << got.error().Text();
  EXPECT_EQ(got.error().Text().rfind(
                "parsing the token string failed: failed to decode the payload json: ", 0),
            0u)
      << got.error().Text();
}

TEST(ParsePrincipalTokenTest, DeeplyNestedClaimsAreRefused) {
  using base::deepjson::NestedArrays;
  using base::deepjson::NestedObjects;
  const std::string over = "JSON nesting exceeds 128 levels at offset ";
  struct Case {
    std::string name;
    std::string header;
    std::string payload;
    std::string want;  // empty: parses
  };
  // The offset is where level 129 opens. In the claim case the text before the arrays is 15 bytes
  // long and its object is level 1, so arrays at offsets 15 to 141 are levels 2 to 128 and the
  // next opens at 142. For nested objects, 640 is 128 levels of 5 bytes.
  const Case kCases[] = {
      {"payload at the limit", kHeader, Base64URL(NestedObjects(base::deepjson::kAtTheLimit)), ""},
      {"payload over the limit", kHeader, Base64URL(NestedObjects(base::deepjson::kOverTheLimit)),
       "parsing the token string failed: failed to decode the payload json: " + over + "640"},
      {"payload 100,000 levels deep", kHeader,
       Base64URL(NestedObjects(base::deepjson::kHundredThousand)),
       "parsing the token string failed: failed to decode the payload json: " + over + "640"},
      {"claim 100,000 levels deep", kHeader,
       Base64URL(R"({"exp":1,"cnf":)" + NestedArrays(base::deepjson::kHundredThousand) + "}"),
       "parsing the token string failed: failed to decode the payload json: " + over + "142"},
      {"header 100,000 levels deep", Base64URL(NestedObjects(base::deepjson::kHundredThousand)),
       kPayload, "parsing the token string failed: " + over + "640"},
  };
  for (const Case& c : kCases) {
    auto got = ParsePrincipalToken(c.header + "." + c.payload + ".sig");
    // Success is compared as an empty string, so one table can hold both outcomes.
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want) << c.name;
  }
}

// A fake clock and its time in whole Unix seconds.
class PrincipalTokenValidityTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  // Taken once at construction, so it does not follow clock_.Advance(). It has to be declared
  // after clock_, from which it is initialised.
  const int64_t now_ =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
};

TEST_F(PrincipalTokenValidityTest, ExpiresFiveMinutesEarly) {
  struct Case {
    nlohmann::json exp;
    bool valid;
  };
  // A token is valid while exp, cut to whole seconds, is more than 300 seconds ahead: now + 300.9
  // becomes now + 300 and fails, now + 301.5 becomes now + 301 and passes. 1e300 and -1e300 do not
  // fit in an int64_t, where a plain cast would be undefined, yet they must count as far future
  // and far past.
  const Case kCases[] = {
      {now_ + 301, true},
      {now_ + 300, false},
      {now_ + 299, false},
      {now_ + 3600, true},
      {now_ - 10, false},
      {static_cast<double>(now_ + 300) + 0.9, false},  // truncated to whole seconds
      {static_cast<double>(now_ + 301) + 0.5, true},
      {1e300, true},
      {-1e300, false},
      {"never", false},  // not a number
  };
  for (const Case& c : kCases) {
    auto token = ParsePrincipalToken(MakeJWT({{"exp", c.exp}}));
    ASSERT_TRUE(token.ok()) << c.exp;
    EXPECT_EQ((*token)->Valid(clock_), c.valid) << c.exp;
  }
  // A token without exp parses but is treated as expired, not as one that lasts forever.
  auto no_exp = ParsePrincipalToken(MakeJWT({{"sub", "x"}}));
  ASSERT_TRUE(no_exp.ok());
  EXPECT_FALSE((*no_exp)->Valid(clock_));
}

TEST_F(PrincipalTokenValidityTest, FollowsTheClock) {
  auto token = ParsePrincipalToken(MakeJWT({{"exp", now_ + 3600}}));
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE((*token)->Valid(clock_));
  // Validity is worked out afresh at each call, not fixed at parsing. Of 3600 seconds 301 are left
  // here, just above the margin; the next second brings it to 300 and the same token object turns
  // invalid.
  clock_.Advance(std::chrono::seconds(3299));
  EXPECT_TRUE((*token)->Valid(clock_));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE((*token)->Valid(clock_));
}

}  // namespace
}  // namespace vezevodu::auth
