/*
 * Checks which host each client factory picks and how failures surface, using a fake provider and
 * a loopback metadata server. Each factory first builds its client from the provider, then either
 * takes the development host or asks the metadata service for the region. Counting the requests
 * the server received shows whether that last step ran.
 */
#include "plugins/bastions/internal/clientwrapper/client/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "plugins/bastions/internal/configuration/flags.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "sdk/common/imds.h"
#include "sdk/common/marshal.h"
#include "sdk/common/tests/testutil.h"

namespace vezevodu::client {
namespace {

using common::testing::CannedResponse;
using common::testing::FakeProvider;
using common::testing::LoopbackServer;
using common::testing::ReceivedRequest;

// Records the "dev" switch for the test's duration, as the command line would.
class ScopedDevFlag {
 public:
  // The parsed flags are shared state that the factories read through GetFlags(), so the switch
  // must be set before they are called.
  ScopedDevFlag() {
    const char* argv[] = {"vezevodu", "-dev"};
    configuration::ParseFlags(2, argv);
  }
  // Parsing a command line without the switch turns it off again, so later tests in the process do
  // not inherit it.
  ~ScopedDevFlag() {
    const char* argv[] = {"vezevodu"};
    configuration::ParseFlags(1, argv);
  }
};

// A metadata service on loopback that serves a document with the given canonical region
// under both versions, or fails with `status`.
class FakeMetadata {
 public:
  FakeMetadata()
      : server_([this](const ReceivedRequest&) {
          // The reply is read under the lock because Answer() can change it while the server is
          // running.
          std::lock_guard lock(mu_);
          if (status_ != 200) return CannedResponse{status_, "", {}, ""};
          return CannedResponse{200, "", {}, R"({"canonicalRegionName":")" + region_ + "\"}"};
        }),
        root_(server_.url()) {}
  // Takes effect from the next request. With a status other than 200 the region is ignored and the
  // body is empty.
  void Answer(std::string region, int status = 200) {
    std::lock_guard lock(mu_);
    region_ = std::move(region);
    status_ = status;
  }
  size_t requests() const { return server_.requests().size(); }
  std::string url() const { return server_.url(); }

 private:
  // Declaration order matters. The handler uses the lock, region and status, so they must be built
  // before the server and destroyed after it; root_ needs the server's URL and therefore comes
  // last.
  std::mutex mu_;
  std::string region_ = "novaris-aldport-1";
  int status_ = 200;
  LoopbackServer server_;
  common::ScopedInstanceMetadataRootForTesting root_;
};

class ClientFactoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  FakeMetadata metadata_;
  pluginlogger::ScopedCapture cap_;
};

TEST_F(ClientFactoryTest, DevSwitchSendsBothClientsToTheLocalServiceOverPlainHTTP) {
  ScopedDevFlag dev;
  // This region would normally select the pre-production hosts, so the test also shows that the
  // switch takes precedence.
  metadata_.Answer("zqa");
  auto dp = GetDataPlaneClient(provider_);
  auto cp = GetControlPlaneClient(provider_);
  ASSERT_TRUE(dp.ok()) << dp.error().Text();
  ASSERT_TRUE(cp.ok()) << cp.error().Text();
  EXPECT_EQ(dp->Endpoint(), "http://localhost:8081");
  EXPECT_EQ(cp->Endpoint(), "http://localhost:8081");
  // Requests go to plain HTTP on port 8081 of this host, under the usual base path.
  common::HTTPRequest r = common::MakeDefaultHTTPRequest("GET", "/targetHosts/sessions");
  // A false result means no error: the request was prepared.
  ASSERT_FALSE(dp->PrepareRequest(r));
  EXPECT_EQ(r.url.String(), "http://localhost:8081/20210331/targetHosts/sessions");
  // The instance metadata is not consulted at all.
  EXPECT_EQ(metadata_.requests(), 0u);
}

TEST_F(ClientFactoryTest, EndpointsFollowTheRegionAndTheInternalTestRegionOverride) {
  struct Case {
    std::string canonical_region;
    std::string want_dp;
    std::string want_cp;
  };
  // The provider's region supplies the default host, and the document's region decides only
  // whether to override it. So kaldor-fenwick-1 changes nothing, while zqa replaces both hosts in
  // either letter case. An empty region is not an error and simply selects no override.
  const Case cases[] = {
      {"novaris-aldport-1", "https://host-sessions.novaris-aldport-1.tovrik.tovrikcloud.com",
       "https://bastion-internal.novaris-aldport-1.tovrik.tovrikcloud.com"},
      // The host follows the provider's region even when the instance document names another.
      {"kaldor-fenwick-1", "https://host-sessions.novaris-aldport-1.tovrik.tovrikcloud.com",
       "https://bastion-internal.novaris-aldport-1.tovrik.tovrikcloud.com"},
      {"zqa", "https://host-sessions-preprod.zqa.tovrik.tovrikcloud.com",
       "https://bastion-internal-preprod.zqa.tovrik.tovrikcloud.com"},
      {"ZQA", "https://host-sessions-preprod.zqa.tovrik.tovrikcloud.com",
       "https://bastion-internal-preprod.zqa.tovrik.tovrikcloud.com"},
      {"", "https://host-sessions.novaris-aldport-1.tovrik.tovrikcloud.com",
       "https://bastion-internal.novaris-aldport-1.tovrik.tovrikcloud.com"},
  };
  for (const Case& c : cases) {
    metadata_.Answer(c.canonical_region);
    // The server is shared by the whole loop, so requests are counted as a difference per case:
    // one for each factory.
    const size_t before = metadata_.requests();
    auto dp = GetDataPlaneClient(provider_);
    auto cp = GetControlPlaneClient(provider_);
    ASSERT_TRUE(dp.ok()) << dp.error().Text();
    ASSERT_TRUE(cp.ok()) << cp.error().Text();
    EXPECT_EQ(dp->host, c.want_dp) << c.canonical_region;
    EXPECT_EQ(cp->host, c.want_cp) << c.canonical_region;
    EXPECT_EQ(dp->base_path, "20210331");
    // Each client reads the document afresh (no cache shared between lookups).
    EXPECT_EQ(metadata_.requests() - before, 2u) << c.canonical_region;
  }
}

TEST_F(ClientFactoryTest, FailingMetadataFailsClientCreation) {
  // The clients themselves can be built; the failure comes from the region lookup that follows,
  // and the factory then returns its error instead of a client with the default host.
  metadata_.Answer("", 500);
  auto dp = GetDataPlaneClient(provider_);
  const std::string want = "failed to get metadata from " + metadata_.url() +
                           "/vqt/v1/instance/ , status 500 Internal Server Error";
  // The caller gets the metadata error unchanged. The prefix appears only in the log, once for
  // each factory.
  EXPECT_EQ(dp.error().Text(), want);
  auto cp = GetControlPlaneClient(provider_);
  EXPECT_EQ(cp.error().Text(), want);
  const auto logged = cap_.With("Failure in get instance region error: " + want);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, logger::Level::kError);
  // The error text is part of the message itself, so the record carries no separate fields.
  EXPECT_TRUE(logged[0].fields.empty());
}

TEST_F(ClientFactoryTest, ConstructionFailureIsLoggedAndNothingIsFetched) {
  // Makes the provider fail while the client is being built, before an endpoint is chosen.
  provider_->fail_on = "KeyFingerprint";
  auto dp = GetDataPlaneClient(provider_);
  auto cp = GetControlPlaneClient(provider_);
  const std::string want = "can not create client, bad configuration: provider failure";
  EXPECT_EQ(dp.error().Text(), want);
  EXPECT_EQ(cp.error().Text(), want);
  const auto dp_logged = cap_.With("Failed to create data plane client with error: " + want);
  const auto cp_logged = cap_.With("Failed to create control plane client with error: " + want);
  // Each factory logs under its own prefix, so the log tells which client failed although the
  // returned errors are identical.
  ASSERT_EQ(dp_logged.size(), 1u);
  ASSERT_EQ(cp_logged.size(), 1u);
  EXPECT_EQ(dp_logged[0].level, logger::Level::kError);
  EXPECT_EQ(cp_logged[0].level, logger::Level::kError);
  // Construction errors return early, so the region is never requested.
  EXPECT_EQ(metadata_.requests(), 0u);
}

TEST_F(ClientFactoryTest, GetInstanceRegionReadsTheCanonicalRegionEachTime) {
  metadata_.Answer("meridia-lorwen-1");
  auto first = GetInstanceRegion();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, "meridia-lorwen-1");
  // Changing the reply between two calls would expose a cached region: the second call must return
  // the new name and cause a second request.
  metadata_.Answer("sundar-orlen-1");
  EXPECT_EQ(*GetInstanceRegion(), "sundar-orlen-1");
  EXPECT_EQ(metadata_.requests(), 2u);
}

TEST(IsInternalTestRegionTest, KeyOrIdentifierInAnyCase) {
  EXPECT_TRUE(IsInternalTestRegion("zqa"));
  EXPECT_TRUE(IsInternalTestRegion("Zqa"));
  // The whole name has to match, not just its beginning.
  EXPECT_FALSE(IsInternalTestRegion("zqa1"));
  EXPECT_FALSE(IsInternalTestRegion("novaris-aldport-1"));
  EXPECT_FALSE(IsInternalTestRegion(""));
}

}  // namespace
}  // namespace vezevodu::client
