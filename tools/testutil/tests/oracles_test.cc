#include "tools/testutil/oracles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vezevodu::testutil {
namespace {

// The references are only as good as their own answers on published vectors: RFC 4648
// section 10 for base64, FIPS 180-2 appendix B for SHA-256.
TEST(OraclesTest, Base64OfThePublishedVectors) {
  for (const Base64Vector& c : kBase64Vectors) {
    EXPECT_EQ(StdBase64(c.bytes), c.std) << c.std;
    EXPECT_EQ(RawURLBase64(c.bytes), c.raw_url) << c.std;
    EXPECT_EQ(FromStdBase64(c.std), std::string(c.bytes)) << c.std;
  }
  for (std::string_view bad : {"Zg=", "Z", "Zg!=", "Zm9vY"}) {
    EXPECT_EQ(FromStdBase64(bad), std::nullopt) << bad;
  }
}

TEST(OraclesTest, Sha256OfThePublishedVectors) {
  for (const Sha256Vector& c : kSha256Vectors) {
    std::string hex;
    for (unsigned char b : Sha256(c.bytes)) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.hex) << c.bytes;
  }
  EXPECT_EQ(Sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

}  // namespace
}  // namespace vezevodu::testutil
