// The instance principal and the TLS client on a FIPS host with a real FIPS provider: ctest
// runs this through scripts/fips-provider.sh --as-host (the test main then requires the
// provider to be in use). Token renewals and signed calls against the simulated cloud, and a
// TLS call to a loopback server of our own: session keys, RSA-SHA256 signatures, SHA-256 body
// hashes, the leaf certificate's fingerprint and both ends of TLS all come from the FIPS
// provider.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "agent/common/ensurefips/tls_policy.h"
#include "agent/zeq/auth/instance_principal.h"
#include "agent/zeq/auth/tests/auth_testutil.h"
#include "agent/zeq/auth/tests/simcloud_world.h"
#include "sdk/common/client.h"
#include "sdk/common/marshal.h"

namespace vezevodu::auth {
namespace {

// The first token lives for less than the renewal margin of 5 minutes, so that its next
// use renews it; the tokens after it live for an hour.
constexpr std::string_view kFirstTokenLifetimeSeconds = "120";
constexpr std::string_view kLaterTokenLifetime = R"({"seconds": 3600})";

class FIPSHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VZ_FIPS_PROVIDER_DIR") == nullptr) {
      GTEST_SKIP() << "run through scripts/fips-provider.sh --as-host (ctest does)";
    }
    ASSERT_TRUE(ensurefips::FIPSProviderActive()) << ensurefips::DescribeCryptoModule();
    const base::Error started =
        world_.Start({"--token-lifetime", std::string(kFirstTokenLifetimeSeconds)});
    ASSERT_FALSE(started) << started.Text();
  }

  testing::SimCloudWorld world_;
};

TEST_F(FIPSHostTest, RenewsTheTokenAndSignsServiceCalls) {
  auto provider = NewInstancePrincipalConfigurationProvider("", world_.TrustingModifier());
  ASSERT_TRUE(provider.ok()) << provider.error().Text();

  auto client = common::NewClientWithConfig(*provider);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  client->http_client = world_.TrustingDispatcher();
  client->host = world_.https();
  client->base_path = "20210331";

  auto first = (*provider)->KeyID();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(world_.sim().Control("POST", "/token-lifetime", kLaterTokenLifetime).ok());
  // The first token is within the renewal margin: this renews it, with a fresh session key.
  auto renewed = (*provider)->KeyID();
  ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
  EXPECT_NE(*first, *renewed);
  auto key = (*provider)->PrivateRSAKey();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);

  // The data plane checks the signature against the renewed token's session key.
  common::HTTPRequest request = common::MakeDefaultHTTPRequest("GET", "/targetHosts/sessions");
  ASSERT_FALSE(
      common::AddHeaderField(request, "vqt-request-id", std::nullopt, false, "VqtRequestId"));
  common::FinishRequest(request);
  auto response = client->Call(common::Context::Background(), request);
  ASSERT_TRUE(response.error.ok()) << response.error.Text();
  EXPECT_EQ(response.response->status_code, 200);
  auto again = (*provider)->KeyID();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, *renewed);  // an hour-long token is kept
}

TEST_F(FIPSHostTest, TLSCallToALoopbackServer) {
  const common::testing::TestCert ca = common::testing::MakeTestCA("Vezevodu FIPS Test CA");
  const std::string ca_file = world_.home().Write("ca.pem", ca.cert_pem);
  struct Case {
    std::string name;
    bool rsa;
  };
  for (const Case& c : {Case{"P-256 server key", false}, Case{"RSA 2048 server key", true}}) {
    const common::testing::TestCert cert = common::testing::MakeServerCert(&ca, "localhost", c.rsa);
    common::testing::LoopbackServer server(
        [](const common::testing::ReceivedRequest&) {
          return common::testing::CannedResponse{200, "", {}, "fips"};
        },
        common::testing::TLSServerConfig{cert.cert_pem, cert.key_pem, "", 0});
    common::HTTPRequest request = common::MakeDefaultHTTPRequest("GET", "/");
    auto url = common::ParseURL("https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(url.ok()) << url.error().Text();
    request.url = *url;
    auto response = testing::SimCloudWorld::DispatcherTrusting(ca_file)->Do(request);
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().Text();
    EXPECT_EQ((*response)->status_code, 200) << c.name;
    EXPECT_EQ(*(*response)->body->ReadAll(), "fips") << c.name;
    EXPECT_EQ(server.handshake_failures(), 0) << c.name;
  }
}

}  // namespace
}  // namespace vezevodu::auth
