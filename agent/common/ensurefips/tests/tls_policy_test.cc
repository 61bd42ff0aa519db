/*
 * Installs the process-wide TLS policy and checks its effect from outside, on contexts made with
 * plain OpenSSL calls and on the text describing the crypto module. The installation has to come
 * first, because a context takes the system default settings when it is created. It happens once
 * per process, so the tests share its result and can run in either order.
 */
#include "agent/common/ensurefips/tls_policy.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <string>

namespace vezevodu::ensurefips {
namespace {

// Puts a space after each name, the last one too, so that a search can tell where a name ends.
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
    // The space limits this to names ending in AES256-SHA; without it, names ending in
    // AES256-SHA384 would match as well.
    EXPECT_EQ(ciphers.find("AES256-SHA "), std::string::npos) << ciphers;
    SSL_CTX_free(ctx);
  }
  EXPECT_NE(DescribeCryptoModule().find("OpenSSL"), std::string::npos);
}

TEST(TLSPolicyTest, NamesTheModuleInUse) {
  ASSERT_FALSE(InstallProcessTLSPolicy());
  // Reads the host's state separately, so the expected provider follows the machine the test runs
  // on.
  base::Result<HostFIPSSettings> host = ReadHostFIPSSettings();
  ASSERT_TRUE(host.ok()) << host.error().Text();
  const std::string module = DescribeCryptoModule();
  EXPECT_TRUE(module.starts_with(OpenSSL_version(OPENSSL_VERSION))) << module;
  EXPECT_EQ(FIPSProviderActive(), host->FIPSMode());
  // Only what is in use, named by the provider itself.
  EXPECT_NE(
      module.find(host->FIPSMode() ? " with its FIPS provider (OpenSSL FIPS Provider 3."
                                   : " with its default provider (OpenSSL Default Provider 3."),
      std::string::npos)
      << module;
  EXPECT_EQ(module.find("installed"), std::string::npos) << module;
  EXPECT_TRUE(module.ends_with(
      "is in use; TLS is restricted to TLS 1.2+ with ECDHE and AES-GCM suites only"))
      << module;
}

}  // namespace
}  // namespace vezevodu::ensurefips
