#include "core/opensslutil/opensslutil.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "tools/testutil/oracles.h"

namespace vezevodu::opensslutil {
namespace {

// Two errors on the queue: PEM's "no start line" for text without a PEM block, then one of
// the given reason with a detail text.
void QueueTwoErrors() {
  BIOPtr in = MemoryBIO("not PEM");
  ASSERT_FALSE(ReadPEMBlock(in.get()));
  ERR_raise_data(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT, "section=%s", "fips_sect");
}

TEST(OpenSSLUtilTest, ErrorTextsOfAnEmptyQueue) {
  ERR_clear_error();
  EXPECT_EQ(ErrorQueueText(), "unknown OpenSSL error");
  EXPECT_EQ(FirstErrorText(), "unknown OpenSSL error");
  EXPECT_EQ(ErrorReasonsText(), "unknown error");
}

TEST(OpenSSLUtilTest, ErrorTextsTakeTheQueueInOrder) {
  struct Case {
    std::string (*text)();
    std::string want;
  };
  const Case cases[] = {
      {ErrorQueueText,
       "error:0480006C:PEM routines::no start line; "
       "error:1C880106:Provider routines::passed invalid argument"},
      {FirstErrorText, "error:0480006C:PEM routines::no start line"},
      {ErrorReasonsText, "no start line; passed invalid argument (section=fips_sect)"},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    QueueTwoErrors();
    EXPECT_EQ(c.text(), c.want);
    EXPECT_EQ(ERR_peek_error(), 0u) << c.want;  // the queue is empty afterwards
  }
}

TEST(OpenSSLUtilTest, ReasonsNameAnUnknownReasonByItsNumber) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 4095);
  EXPECT_EQ(ErrorReasonsText(), "error 4095");
}

TEST(OpenSSLUtilTest, SHA256DigestOfKnownMessages) {
  for (const testutil::Sha256Vector& c : testutil::kSha256Vectors) {
    std::optional<std::string> got = SHA256Digest(c.bytes);
    ASSERT_TRUE(got) << c.bytes;
    std::string hex;
    for (unsigned char b : *got) {
      constexpr std::string_view kDigits = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 0xf];
    }
    EXPECT_EQ(hex, c.hex) << c.bytes;
  }
}

TEST(OpenSSLUtilTest, ReadPEMBlockReadsBlocksInOrder) {
  const std::string pem =
      "-----BEGIN FIRST THING-----\n"
      "AQID\n"
      "-----END FIRST THING-----\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"
      "\n"
      "BAUG\n"
      "-----END RSA PRIVATE KEY-----\n";
  BIOPtr in = MemoryBIO(pem);
  std::optional<PEMBlock> first = ReadPEMBlock(in.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "FIRST THING");
  EXPECT_EQ(first->header, "");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->data.get()), first->size),
            "\x01\x02\x03");
  std::optional<PEMBlock> second = ReadPEMBlock(in.get());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "RSA PRIVATE KEY");
  EXPECT_NE(second->header.find("DEK-Info: AES-128-CBC"), std::string::npos) << second->header;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->data.get()), second->size),
            "\x04\x05\x06");
  ERR_clear_error();
  EXPECT_FALSE(ReadPEMBlock(in.get()));
  EXPECT_NE(ERR_peek_error(), 0u);  // why it failed stays for the caller
  ERR_clear_error();
  EXPECT_FALSE(ReadPEMBlock(nullptr));

  std::optional<PEMBlock> only = FirstPEMBlock(pem);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->name, "FIRST THING");
}

}  // namespace
}  // namespace vezevodu::opensslutil
