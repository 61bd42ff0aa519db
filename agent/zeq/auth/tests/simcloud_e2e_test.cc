// The instance-principal provider against the simulated cloud, whose token endpoint and data
// plane verify every signature, key id and body exactly.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "agent/zeq/auth/instance_principal.h"
#include "agent/zeq/auth/tests/auth_testutil.h"
#include "agent/zeq/auth/tests/simcloud_world.h"
#include "sdk/common/client.h"
#include "sdk/common/marshal.h"

namespace vezevodu::auth {
namespace {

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
    const base::Error started = world_.Start();
    ASSERT_FALSE(started) << started.Text();
  }

  testing::SimCloudWorld world_;
};

TEST_F(SimCloudTest, ObtainsARealTokenAndSignsAServiceCallWithIt) {
  auto provider = NewInstancePrincipalConfigurationProvider("", world_.TrustingModifier());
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
  client->http_client = world_.TrustingDispatcher();
  client->host = world_.https();
  client->base_path = "20210331";
  common::HTTPRequest request = common::MakeDefaultHTTPRequest("GET", "/targetHosts/sessions");
  ASSERT_FALSE(
      common::AddHeaderField(request, "vqt-request-id", std::nullopt, false, "VqtRequestId"));
  common::FinishRequest(request);
  auto response = client->Call(common::Context::Background(), request);
  ASSERT_TRUE(response.error.ok()) << response.error.Text();
  EXPECT_EQ(response.response->status_code, 200);
  auto body = common::ReadBodyText(*response.response);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->value_or("").find("\"items\""), std::string::npos) << body->value_or("");
}

}  // namespace
}  // namespace vezevodu::auth
