#include "tools/testutil/oracles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vezevodu::testutil {
namespace {

// The references are only as good as their own answers on published vectors: RFC 4648
// section 10 for base64, FIPS 180-2 appendix B for SHA-256.
TEST(OraclesTest, Base64OfThePublishedVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view std;
    std::string_view raw_url;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(StdBase64(c.bytes), c.std) << c.std;
    EXPECT_EQ(RawURLBase64(c.bytes), c.raw_url) << c.std;
    EXPECT_EQ(FromStdBase64(c.std), std::string(c.bytes)) << c.std;
  }
  for (std::string_view bad : {"Zg=", "Z", "Zg!=", "Zm9vY"}) {
    EXPECT_EQ(FromStdBase64(bad), std::nullopt) << bad;
  }
}

TEST(OraclesTest, Sha256OfThePublishedVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view hex;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : kCases) {
    std::string hex;
    for (unsigned char b : Sha256(c.bytes)) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.hex) << c.bytes;
  }
  EXPECT_EQ(Sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

}  // namespace
}  // namespace vezevodu::testutil
