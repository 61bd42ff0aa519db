#include "sdk/common/operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/common/tests/testutil.h"

namespace vezevodu::common {
namespace {

using testing::FakeProvider;

// The smallest service client: its host is the region as given.
struct RegionHostClient : ServiceClient {
  void SetRegion(std::string_view region) { host = std::string(region); }
};

TEST(ServiceClientTest, ConstructionAsksTheProviderForEachValueOnce) {
  auto provider = std::make_shared<FakeProvider>();
  base::Result<RegionHostClient> made = NewServiceClient<RegionHostClient>(provider, "20210331");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  // The check of the client core, its delegation token, then the region for the host.
  EXPECT_THAT(provider->calls(),
              ::testing::ElementsAre("TenancyXRID", "UserXRID", "KeyFingerprint", "Region", "KeyID",
                                     "PrivateRSAKey", "AuthType", "Region"));
  EXPECT_EQ(made->host, provider->region);
  EXPECT_EQ(made->base_path, "20210331");
  EXPECT_EQ(made->config, provider);
}

}  // namespace
}  // namespace vezevodu::common
