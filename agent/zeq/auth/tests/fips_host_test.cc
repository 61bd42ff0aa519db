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
#include "sdk/common/client.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/imds.h"
#include "sdk/common/marshal.h"
#include "tools/simcloud/launcher/simcloud_launcher.h"

namespace vezevodu::auth {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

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
    auto sim = simcloud::Process::Launch(
        state_.path(),
        {"--metadata", "127.0.0.1:0", "--https", "127.0.0.1:0", "--control", "127.0.0.1:0", "--san",
         "localhost", "--token-lifetime", std::string(kFirstTokenLifetimeSeconds)});
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(sim).value();
    const auto& ep = sim_->endpoints();
    root_.emplace("http://" + ep.metadata);
    https_ = "https://localhost:" + simcloud::Process::Port(ep.https);
    endpoint_env_.emplace(std::string(kAuthClientRegionURLEnv), https_);
    common::ResetRegionsForTesting();
    common::SetHomeDirectoryForTesting(home_.path());
  }
  void TearDown() override {
    common::ResetRegionsForTesting();
    common::SetHomeDirectoryForTesting(std::nullopt);
  }

  std::shared_ptr<common::HTTPRequestDispatcher> Dispatcher(const std::string& ca_file) const {
    common::DispatcherOptions options;
    options.ca_file = ca_file;
    return common::NewDefaultDispatcher(options);
  }

  TempDir state_;
  TempDir home_;
  ScopedEnv no_proxy_{"no_proxy", "*"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  ScopedEnv region_env_{"ZEQ_REGION_METADATA", std::nullopt};
  std::unique_ptr<simcloud::Process> sim_;
  std::optional<common::ScopedInstanceMetadataRootForTesting> root_;
  std::optional<ScopedEnv> endpoint_env_;
  std::string https_;
};

TEST_F(FIPSHostTest, RenewsTheTokenAndSignsServiceCalls) {
  const std::string ca = sim_->endpoints().ca_file;
  auto provider = NewInstancePrincipalConfigurationProvider(
      "",
      [this, ca](std::shared_ptr<common::HTTPRequestDispatcher>)
          -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
        return Dispatcher(ca);
      });
  ASSERT_TRUE(provider.ok()) << provider.error().Text();

  auto client = common::NewClientWithConfig(*provider);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  client->http_client = Dispatcher(ca);
  client->host = https_;
  client->base_path = "20210331";

  auto first = (*provider)->KeyID();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(sim_->Control("POST", "/token-lifetime", kLaterTokenLifetime).ok());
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
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ((*response)->status_code, 200);
  auto again = (*provider)->KeyID();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, *renewed);  // an hour-long token is kept
}

TEST_F(FIPSHostTest, TLSCallToALoopbackServer) {
  const common::testing::TestCert ca = common::testing::MakeTestCA("Vezevodu FIPS Test CA");
  const std::string ca_file = home_.Write("ca.pem", ca.cert_pem);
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
    auto response = Dispatcher(ca_file)->Do(request);
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().Text();
    EXPECT_EQ((*response)->status_code, 200) << c.name;
    EXPECT_EQ(*(*response)->body->ReadAll(), "fips") << c.name;
    EXPECT_EQ(server.handshake_failures(), 0) << c.name;
  }
}

}  // namespace
}  // namespace vezevodu::auth
