#include "core/base/base64.h"

#include <gtest/gtest.h>

namespace vezevodu::base {
namespace {

// RFC 4648 section 10, and bytes whose text differs between the two alphabets.
TEST(Base64Test, EncodesAndDecodesEveryForm) {
  struct Case {
    std::string_view bytes;
    std::string_view std_padded;
    std::string_view std_raw;
    std::string_view url_padded;
    std::string_view url_raw;
  };
  const Case kCases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "+/8", "-_8=", "-_8"},
      {"\xFB\xEF\xBE\xFF\xFF\xFF", "++++////", "++++////", "----____", "----____"},
      {std::string_view("\x00\x00\x00\x00", 4), "AAAAAA==", "AAAAAA", "AAAAAA==", "AAAAAA"},
  };
  for (const Case& c : kCases) {
    const std::string_view texts[] = {c.std_padded, c.std_raw, c.url_padded, c.url_raw};
    const Base64Encoding encodings[] = {kStdBase64, kRawStdBase64, kURLBase64, kRawURLBase64};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(testing::Message() << "form " << i << " text " << texts[i]);
      EXPECT_EQ(EncodeBase64(c.bytes, encodings[i]), texts[i]);
      Result<std::string> back = DecodeBase64(texts[i], encodings[i]);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(*back, c.bytes);
    }
  }
}

TEST(Base64Test, IgnoresBitsLeftOverInTheLastCharacter) {
  // "Zh" carries "f" and four bits more; the extra bits are dropped, not refused.
  EXPECT_EQ(*DecodeBase64("Zh==", kStdBase64), "f");
  EXPECT_EQ(*DecodeBase64("Zh", kRawURLBase64), "f");
}

TEST(Base64Test, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    Base64Encoding encoding;
    size_t offset;  // of the byte named in the error
  };
  const Case kCases[] = {
      // Characters of the other alphabet, or of none.
      {"YW+j", kURLBase64, 2},
      {"YW/j", kRawURLBase64, 2},
      {"YW-j", kStdBase64, 2},
      {"YW_j", kRawStdBase64, 2},
      {"YW j", kStdBase64, 2},
      {"YWJj\n", kStdBase64, 4},  // line breaks are not skipped
      {"*AAAA", kRawStdBase64, 0},
      {"M*I", kRawStdBase64, 1},
      // Padding that is missing, misplaced or followed by more text.
      {"Zg", kStdBase64, 0},
      {"Zm9vYmE", kStdBase64, 4},
      {"Zg=", kStdBase64, 3},
      {"=AAA", kStdBase64, 0},
      {"Y===", kStdBase64, 1},
      {"YW=j", kStdBase64, 2},
      {"YQ==YQ==", kStdBase64, 4},
      {"YWI=YQ==", kURLBase64, 4},
      {"YWI==", kStdBase64, 4},
      {"Zm8=", kRawStdBase64, 3},  // no padding in the raw forms
      // One character alone cannot carry a byte.
      {"Z", kRawStdBase64, 0},
      {"Zm9vY", kRawURLBase64, 4},
      {"YWJjZ===", kURLBase64, 5},
  };
  for (const Case& c : kCases) {
    Result<std::string> got = DecodeBase64(c.text, c.encoding);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

}  // namespace
}  // namespace vezevodu::base
