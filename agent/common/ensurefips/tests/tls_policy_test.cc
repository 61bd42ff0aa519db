#include "agent/common/ensurefips/tls_policy.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

namespace vezevodu::ensurefips {
namespace {

std::string Ciphers(SSL_CTX* ctx) {
  std::string out;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    out += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
    out += ' ';
  }
  return out;
}

TEST(TLSPolicyTest, EveryNewContextGetsThePolicy) {
  ASSERT_FALSE(InstallProcessTLSPolicy());
  ASSERT_FALSE(InstallProcessTLSPolicy());  // idempotent
  for (const SSL_METHOD* method : {TLS_method(), TLS_client_method(), TLS_server_method()}) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    const std::string ciphers = Ciphers(ctx);
    EXPECT_NE(ciphers.find("ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << ciphers;
    EXPECT_EQ(ciphers.find("DES"), std::string::npos) << ciphers;
    EXPECT_EQ(ciphers.find("CBC"), std::string::npos) << ciphers;
    EXPECT_EQ(ciphers.find("CHACHA"), std::string::npos) << ciphers;
    EXPECT_EQ(ciphers.find("AES256-SHA "), std::string::npos) << ciphers;
    SSL_CTX_free(ctx);
  }
  EXPECT_NE(DescribeCryptoModule().find("OpenSSL"), std::string::npos);
}

}  // namespace
}  // namespace vezevodu::ensurefips
