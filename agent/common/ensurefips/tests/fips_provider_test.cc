// This module on a FIPS host with a real FIPS provider: ctest runs it through
// scripts/fips-provider.sh --as-host, whose OPENSSL_CONF activates the provider the way FIPS
// hosts do. Skipped when run otherwise.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "agent/common/ensurefips/compliance.h"
#include "agent/common/ensurefips/host_fips.h"
#include "agent/common/ensurefips/tls_policy.h"

namespace vezevodu::ensurefips {
namespace {

// Installs the process policy before each test body, so that the bodies run with the FIPS provider
// already active.
class FIPSProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables must be set; a skip in SetUp also keeps the test body from running.
    if (std::getenv("VZ_FIPS_PROVIDER_DIR") == nullptr || std::getenv("OPENSSL_CONF") == nullptr) {
      GTEST_SKIP() << "run through scripts/fips-provider.sh --as-host (ctest does)";
    }
    // The error converts to true on failure. The installation runs once per process, so later
    // tests get the stored result.
    ASSERT_FALSE(InstallProcessTLSPolicy());
  }
};

TEST_F(FIPSProviderTest, TheHostsProviderIsInUse) {
  base::Result<HostFIPSSettings> host = ReadHostFIPSSettings();
  ASSERT_TRUE(host.ok()) << host.error().Text();
  EXPECT_TRUE(host->fips_activated);
  EXPECT_TRUE(FIPSProviderActive());
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "fips"), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "base"), 1);
  // The configuration names only base and fips, and OpenSSL loads its default provider by itself
  // only when no other was loaded. Were it available, algorithms that are not approved could be
  // fetched from it.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 0);
  const std::string module = DescribeCryptoModule();
  EXPECT_NE(module.find(" with its FIPS provider (OpenSSL FIPS Provider 3."), std::string::npos)
      << module;
  EXPECT_NE(module.find(", fips=yes) is in use; "), std::string::npos) << module;
}

TEST_F(FIPSProviderTest, OnlyApprovedAlgorithmsAreServed) {
  struct Case {
    std::string name;
    // Returns whether OpenSSL could supply the algorithm or make the key; no case looks further at
    // the object.
    std::function<bool()> works;
    bool want;
  };
  const Case kCases[] = {
      {"SHA-256", [] { return EVP_MD_fetch(nullptr, "SHA256", nullptr) != nullptr; }, true},
      {"SHA-1 (certificate fingerprints)",
       [] { return EVP_MD_fetch(nullptr, "SHA1", nullptr) != nullptr; }, true},
      {"MD5", [] { return EVP_MD_fetch(nullptr, "MD5", nullptr) != nullptr; }, false},
      {"RSA 2048 key",
       [] {
         // A failed generation gives null, which EVP_PKEY_free accepts, so both outcomes take the
         // same path.
         EVP_PKEY* k = EVP_RSA_gen(2048);
         EVP_PKEY_free(k);
         return k != nullptr;
       },
       true},
      {"RSA 1024 key",
       [] {
         // The default provider would make a key of this size, so a refusal shows that the request
         // reached the FIPS provider.
         EVP_PKEY* k = EVP_RSA_gen(1024);
         EVP_PKEY_free(k);
         return k != nullptr;
       },
       false},
      {"P-521 key",
       [] {
         EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
         EVP_PKEY_free(k);
         return k != nullptr;
       },
       true},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.works(), c.want) << c.name;
}

TEST_F(FIPSProviderTest, ProbePassesWithTheBuildsKey) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The probe needs a real context, so a failed creation ends the test here.
  ASSERT_NE(ctx, nullptr);
  const base::Error err = ProbeFIPSMode(ctx);
  EXPECT_FALSE(err) << err.Text();
  SSL_CTX_free(ctx);
}

// Exit status 0 is reached only if Compliant returns; the death test below needs a process that
// ends.
void RunCompliant() {
  Compliant();
  std::exit(0);
}

// EXPECT_EXIT runs the statement in a child process and matches the pattern against the child's
// standard error. The [^\n]* parts keep the match within one line, so the words cannot be gathered
// from separate messages.
TEST_F(FIPSProviderTest, SelfCheckNamesTheFIPSProvider) {
  EXPECT_EXIT(RunCompliant(), ::testing::ExitedWithCode(0),
              "FIPS compliance check successful: OpenSSL 3[^\n]* with its FIPS provider "
              "\\(OpenSSL FIPS Provider 3[^\n]*, fips=yes\\) is in use");
}

}  // namespace
}  // namespace vezevodu::ensurefips
