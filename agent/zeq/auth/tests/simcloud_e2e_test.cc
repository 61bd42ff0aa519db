// The instance-principal provider against the simulated cloud, whose token endpoint and data
// plane verify every signature, key id and body exactly.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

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

// The simulator's defaults.
constexpr std::string_view kSimTenancy = "xrid1.tenancy.sim..aaaasimtenancy0001";
constexpr std::string_view kSimRegion = "xx-simcity-1";

std::string Modulus(const common::RSAPrivateKey& key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return "";
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(n);
  return bytes;
}

class SimCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = simcloud::Process::Launch(
        state_.path(), {"--metadata", "127.0.0.1:0", "--https", "127.0.0.1:0", "--control",
                        "127.0.0.1:0", "--san", "localhost"});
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

  // The test trusts the simulator's CA; the metadata service is plain HTTP anyway.
  common::DispatcherModifier TrustSimCA() const {
    const std::string ca = sim_->endpoints().ca_file;
    return [ca](std::shared_ptr<common::HTTPRequestDispatcher>)
               -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
      common::DispatcherOptions options;
      options.ca_file = ca;
      return common::NewDefaultDispatcher(options);
    };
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

TEST_F(SimCloudTest, ObtainsARealTokenAndSignsAServiceCallWithIt) {
  auto provider = NewInstancePrincipalConfigurationProvider("", TrustSimCA());
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  // The simulator answers its region key, unknown to the built-in tables: the region core
  // learns it from the metadata service's regionInfo.
  EXPECT_EQ(*(*provider)->Region(), kSimRegion);
  EXPECT_EQ(*(*provider)->TenancyXRID(), kSimTenancy);

  auto key = (*provider)->PrivateRSAKey();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  auto key_id = (*provider)->KeyID();
  ASSERT_TRUE(key_id.ok()) << key_id.error().Text();
  ASSERT_EQ(key_id->rfind("ST$", 0), 0u);

  // The token names this tenancy and binds the session key that the provider signs with.
  const auto& federation = (*provider)->key_provider().federation_client();
  EXPECT_EQ(*federation->GetClaim("tenant"), std::string(kSimTenancy));
  auto jwk = federation->GetClaim("jwk");
  ASSERT_TRUE(jwk.ok());
  EXPECT_EQ(jwk->at("n").get<std::string>(), testing::Base64URL(Modulus(*key)));

  // The data plane checks the signature against the token's session key.
  auto client = common::NewClientWithConfig(*provider);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  common::DispatcherOptions options;
  options.ca_file = sim_->endpoints().ca_file;
  client->http_client = common::NewDefaultDispatcher(options);
  client->host = https_;
  client->base_path = "20210331";
  common::HTTPRequest request = common::MakeDefaultHTTPRequest("GET", "/targetHosts/sessions");
  ASSERT_FALSE(
      common::AddHeaderField(request, "vqt-request-id", std::nullopt, false, "VqtRequestId"));
  common::FinishRequest(request);
  auto response = client->Call(common::Context::Background(), request);
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ((*response)->status_code, 200);
  auto body = common::ReadBodyText(**response);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->value_or("").find("\"items\""), std::string::npos) << body->value_or("");
}

}  // namespace
}  // namespace vezevodu::auth
