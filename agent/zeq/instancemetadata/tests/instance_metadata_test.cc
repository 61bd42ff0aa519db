/*
 * Runs the metadata client against an HTTP server on loopback, with a fake clock for the cache and
 * a capture of the plain log lines. Each test scripts the status per service version and the body,
 * calls Get, and then checks the record, the requests the server received and the logged text. The
 * last tests set the metadata file path instead and check that the service is left alone. The
 * fixture's members give each test its own clock, service and log capture.
 */
#include "agent/zeq/instancemetadata/instance_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/common/logger/logger.h"
#include "core/base/tests/deep_json.h"
#include "sdk/common/imds.h"
#include "sdk/common/tests/testutil.h"

namespace vezevodu::instancemetadata {
namespace {

using common::testing::CannedResponse;
using common::testing::LoopbackServer;
using common::testing::ReceivedRequest;
using ::testing::ElementsAre;
using testutil::ScopedEnv;
using testutil::TempDir;

// Holds a value for each member of InstanceMetadata plus an unknown one that the decoder must
// skip. FullRecord spells out the same values, so the two must be changed together. The
// stale-cache test also compares these bytes exactly.
constexpr char kDocument[] = R"({
  "availabilityDomain": "AD-1", "faultDomain": "FAULT-DOMAIN-2", "compartmentId": "xrid.c",
  "id": "xrid.instance", "image": "xrid.image", "region": "apt",
  "canonicalRegionName": "novaris-aldport-1", "shape": "S.Standard", "state": "Running",
  "instancePoolId": "xrid.pool", "dedicatedVmHostId": "xrid.host", "displayName": "web-1",
  "hostname": "web-1", "zeqAdName": "aBcD:APT-AD-1", "unknownMember": [1, 2],
  "agentConfig": {"monitoringDisabled": true, "managementDisabled": false,
                  "allPluginsDisabled": true,
                  "pluginsConfig": [{"name": "Bastion", "desiredState": "ENABLED"}]},
  "regionInfo": {"realmKey": "zc1", "realmDomainComponent": "tovrikcloud.com",
                 "regionKey": "APT", "regionIdentifier": "novaris-aldport-1"},
  "freeformTags": {"team": "blue"}
})";

// The record that kDocument must decode to. A field added to the struct but to neither of these
// would be empty on both sides, and the comparison would pass without testing it.
InstanceMetadata FullRecord() {
  InstanceMetadata m;
  m.AvailabilityDomain = "AD-1";
  m.FaultDomain = "FAULT-DOMAIN-2";
  m.CompartmentID = "xrid.c";
  m.ID = "xrid.instance";
  m.Image = "xrid.image";
  m.Region = "apt";
  m.CanonicalRegionName = "novaris-aldport-1";
  m.Shape = "S.Standard";
  m.State = "Running";
  m.InstancePoolID = "xrid.pool";
  m.DedicatedVmHostId = "xrid.host";
  m.DisplayName = "web-1";
  m.HostName = "web-1";
  m.ZeqAdName = "aBcD:APT-AD-1";
  // Filled by position in declaration order: monitoring, management, all plugins, then the list.
  // Reordering the three flags in the struct would still compile but change their meaning here.
  m.AgentConfig = AgentConfig{true, false, true, {{"Bastion", "ENABLED"}}};
  m.RegionInfo = RegionInfo{"zc1", "tovrikcloud.com", "APT", "novaris-aldport-1"};
  m.FreeformTags = {{"team", "blue"}};
  return m;
}

// Captures the plain logger's lines.
class ScopedPlainCapture {
 public:
  // The earlier writer is saved in the initialiser list, before the body replaces it. Captures may
  // nest, as in the loops below, provided the inner one is destroyed first so that each restores
  // the right writer.
  ScopedPlainCapture() : previous_(logger::GetPlainWriter()) { logger::SetPlainWriter(out_); }
  ~ScopedPlainCapture() { logger::SetPlainWriter(previous_); }
  // The lines without their "YYYY/MM/DD hh:mm:ss " stamps.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : out_->lines()) {
      // The stamp contains one space and is followed by another, at indexes 10 and 19, so the
      // message starts at 20. In a line without spaces the first find gives npos, npos + 1 wraps
      // to 0, the second find fails as well, and the line is kept whole.
      const size_t second = line.find(' ', line.find(' ') + 1);
      out.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return out;
  }

 private:
  std::shared_ptr<logger::MemoryWriter> out_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::Writer> previous_;
};

// A metadata service on loopback whose answers per version the test sets.
class FakeMetadataService {
 public:
  FakeMetadataService()
      : server_([this](const ReceivedRequest& r) { return Answer(r); }),
        scoped_root_(server_.url()) {}

  // One body serves both versions and is sent only with a 200. The lock keeps the statuses and the
  // body consistent with each other for the handler.
  void Set(int v2_status, int v1_status, std::string body = kDocument) {
    std::lock_guard lock(mu_);
    v2_status_ = v2_status;
    v1_status_ = v1_status;
    body_ = std::move(body);
  }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::string url(std::string_view prefix) const {
    return server_.url() + std::string(prefix) + "/instance/";
  }

 private:
  CannedResponse Answer(const ReceivedRequest& r) {
    std::lock_guard lock(mu_);
    // Other targets get 404, so a wrongly built URL shows up as a failed fetch.
    int status = 404;
    if (r.target == "/vqt/v2/instance/") status = v2_status_;
    if (r.target == "/vqt/v1/instance/") status = v1_status_;
    return CannedResponse{status, "", {}, status == 200 ? body_ : "{\"code\":\"x\"}"};
  }

  std::mutex mu_;
  int v2_status_ = 200;
  int v1_status_ = 200;
  std::string body_ = kDocument;
  // Declared after the mutex, statuses and body because its handler reads them: they exist before
  // it starts and outlive it. The root override follows because it needs the server's URL.
  LoopbackServer server_;
  common::ScopedInstanceMetadataRootForTesting scoped_root_;
};

class InstanceMetadataTest : public ::testing::Test {
 protected:
  // Clients keep the address of this clock. They are locals of the test body, so they are gone
  // before the fixture is destroyed.
  base::FakeClock clock_;
  FakeMetadataService service_;
  ScopedPlainCapture plain_;
};

TEST_F(InstanceMetadataTest, VersionTwoAnswersWithOneRequestCarryingTheHeader) {
  auto client = NewClient(clock_, nullptr);
  auto got = client->Get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, FullRecord());
  const auto requests = service_.requests();
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/vqt/v2/instance/");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer Tovrik");
  // The space before the comma is part of the logged format, not a slip in the test.
  EXPECT_THAT(plain_.Messages(),
              ElementsAre("fetched metadata from " + service_.url("/vqt/v2") + " , status 200 OK"));
}

TEST_F(InstanceMetadataTest, AnyVersionTwoFailureFallsBackToVersionOneWithoutHeader) {
  struct Case {
    int v2_status;
    std::string v2_status_text;
  };
  // 204 is listed because a success code other than 200 must also lead to the fallback.
  const Case cases[] = {{404, "404 Not Found"},
                        {500, "500 Internal Server Error"},
                        {401, "401 Unauthorized"},
                        {204, "204 No Content"}};
  for (const Case& c : cases) {
    // A new service per case starts the request count at zero and takes the place of the fixture's
    // service as the metadata root; the new capture does the same for the log.
    FakeMetadataService service;
    service.Set(c.v2_status, 200);
    ScopedPlainCapture plain;
    auto client = NewClient(clock_, nullptr);
    auto got = client->Get();
    ASSERT_TRUE(got.ok()) << c.v2_status << ": " << got.error().Text();
    EXPECT_EQ(got->CanonicalRegionName, "novaris-aldport-1") << c.v2_status;
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u) << c.v2_status;
    EXPECT_EQ(requests[0].target, "/vqt/v2/instance/");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer Tovrik");
    EXPECT_EQ(requests[1].target, "/vqt/v1/instance/");
    // The header belongs to version 2 requests alone, so the fallback must go out without it.
    EXPECT_FALSE(requests[1].HasHeader("Authorization")) << c.v2_status;
    EXPECT_THAT(plain.Messages(),
                ElementsAre("failed to get metadata from " + service.url("/vqt/v2") + " , status " +
                                c.v2_status_text,
                            "fetched metadata from " + service.url("/vqt/v1") + " , status 200 OK"))
        << c.v2_status;
  }
}

TEST_F(InstanceMetadataTest, BothVersionsFailingReturnsTheVersionOneError) {
  // Different statuses show which error survives: the 500 of version 1 is expected, not the 404.
  service_.Set(404, 500);
  auto client = NewClient(clock_, nullptr);
  auto got = client->Get();
  EXPECT_EQ(got.error().Text(), "failed to get metadata from " + service_.url("/vqt/v1") +
                                    " , status 500 Internal Server Error");
  EXPECT_EQ(service_.requests().size(), 2u);
  // Nothing was cached: the next call asks the service again.
  service_.Set(200, 200);
  auto again = client->Get();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Two requests from the failed call plus one version 2 success make three.
  EXPECT_EQ(service_.requests().size(), 3u);
}

TEST_F(InstanceMetadataTest, TransportFailureOfVersionTwoFallsBackAndRequestsGoDirect) {
  std::vector<common::HTTPRequest> seen;
  std::mutex mu;
  auto transport = std::make_shared<common::FuncDispatcher>(
      [&](const common::HTTPRequest& r) -> base::Result<common::ResponsePtr> {
        std::lock_guard lock(mu);
        seen.push_back(r);
        if (r.url.path == "/vqt/v2/instance/") {
          // Here version 2 fails without an HTTP reply at all, which takes a different path
          // through Fetch than an error status but must end in the same fallback.
          return base::Error::New("Operation timed out after 10000 milliseconds");
        }
        return common::testing::MakeResponse(200, R"({"canonicalRegionName":"zqa"})");
      });
  auto client = NewClient(clock_, transport);
  auto got = client->Get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->CanonicalRegionName, "zqa");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    // The client itself does not set these options; they come from the dispatcher wrapped around
    // the given transport, so this sees what the transport finally receives.
    EXPECT_TRUE(r.options.bypass_proxy) << r.url.String();
    ASSERT_TRUE(r.options.timeout.has_value());
    EXPECT_EQ(*r.options.timeout, std::chrono::seconds(10));
    EXPECT_FALSE(r.body);
  }
  // Only the first line is checked; the one after it reports the version 1 success.
  EXPECT_EQ(plain_.Messages().at(0), "failed to get response from " + service_.url("/vqt/v2") +
                                         ", err: Operation timed out after 10000 milliseconds");
}

TEST_F(InstanceMetadataTest, ProxyEnvironmentIsIgnored) {
  // Answers with a region name of its own, so a request that went through the proxy would be seen
  // both in the record and in the proxy's request list.
  LoopbackServer proxy([](const ReceivedRequest&) {
    return CannedResponse{200, "", {}, R"({"canonicalRegionName":"proxy-host-region"})"};
  });
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv http_proxy_upper("HTTP_PROXY", proxy.url());
  // The exclusions are unset because an inherited one covering loopback would keep requests off
  // the proxy and let the test pass without proving anything.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto got = NewClient(clock_, nullptr)->Get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->CanonicalRegionName, "novaris-aldport-1");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(InstanceMetadataTest, CacheServesForSixtySecondsOnTheClock) {
  auto client = NewClient(clock_, nullptr);
  ASSERT_TRUE(client->Get().ok());
  // The clock moves to 59 s, then 59.999 s, then exactly 60 s after the fetch. The first two are
  // served from the cache and the last triggers the second request.
  clock_.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(client->Get().ok());
  clock_.Advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(client->Get().ok());
  EXPECT_EQ(service_.requests().size(), 1u);
  // At exactly 60 s the bytes are no longer "before" the expiry.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(client->Get().ok());
  EXPECT_EQ(service_.requests().size(), 2u);
  // The refresh at 60 s set a new expiry at 120 s, so this call sends nothing.
  ASSERT_TRUE(client->Get().ok());
  EXPECT_EQ(service_.requests().size(), 2u);
}

TEST_F(InstanceMetadataTest, FailedRefreshServesTheEarlierDocumentWithoutError) {
  auto client = NewClient(clock_, nullptr);
  ASSERT_TRUE(client->Get().ok());
  service_.Set(500, 503);
  clock_.Advance(std::chrono::seconds(61));
  auto got = client->Get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, FullRecord());
  // One request for the first document, then one to each version for the failed refresh.
  EXPECT_EQ(service_.requests().size(), 3u);
  // The raw bytes come back together with the refresh error.
  auto raw = client->BaseClient::Get();
  EXPECT_EQ(raw.error.Text(), "failed to get metadata from " + service_.url("/vqt/v1") +
                                  " , status 503 Service Unavailable");
  EXPECT_EQ(raw.bytes, kDocument);
}

TEST_F(InstanceMetadataTest, LaterDocumentsWriteIntoTheSameRecord) {
  auto client = NewClient(clock_, nullptr);
  ASSERT_TRUE(client->Get().ok());
  // Covers the merge rules in one document: the null display name keeps "web-1", the null agent
  // config clears it, the region info changes only its key, and the new tag joins "team".
  service_.Set(200, 200,
               R"({"canonicalRegionName":"kaldor-dunhaven-1","displayName":null,)"
               R"("agentConfig":null,"regionInfo":{"regionKey":"DNH"},"freeformTags":{"x":"y"}})");
  clock_.Advance(std::chrono::seconds(60));
  auto got = client->Get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  InstanceMetadata want = FullRecord();
  want.CanonicalRegionName = "kaldor-dunhaven-1";
  want.AgentConfig.reset();
  want.RegionInfo->RegionKey = "DNH";
  want.FreeformTags["x"] = "y";
  EXPECT_EQ(*got, want);
}

TEST_F(InstanceMetadataTest, DocumentWithoutCanonicalRegionNameGivesEmptyName) {
  // The canonical name is not derived from "region"; it stays empty when the document lacks it.
  service_.Set(200, 200, R"({"region":"apt"})");
  auto got = NewClient(clock_, nullptr)->Get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->CanonicalRegionName, "");
  EXPECT_EQ(got->Region, "apt");
  EXPECT_FALSE(got->AgentConfig.has_value());
  EXPECT_FALSE(got->RegionInfo.has_value());
}

TEST_F(InstanceMetadataTest, UndecodableDocumentIsLoggedAndReturned) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The empty body arrives with status 200, so the fetch succeeds and the decoder reports the
  // error. For the nested objects, the prefix is 27 bytes long and already on level 1, so the
  // 128th nested object breaks the limit; at 5 bytes per level it starts at 27 + 127 * 5 = 662.
  // Bare arrays break it at the 129th bracket, offset 128.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"region":)", "unexpected end of JSON input"},
      {"[1]", "cannot unmarshal array into value of type InstanceMetadata"},
      {R"({"region":5})", "cannot unmarshal number 5 into field region of type string"},
      {R"({"agentConfig":{"monitoringDisabled":"yes"}})",
       "cannot unmarshal string into field monitoringDisabled of type bool"},
      {R"({"region":"apt","metadata":)" + base::deepjson::NestedObjects(129) + "}",
       "JSON nesting exceeds 128 levels at offset 662"},
      {base::deepjson::NestedArrays(base::deepjson::kHundredThousand),
       "JSON nesting exceeds 128 levels at offset 128"},
  };
  for (const Case& c : cases) {
    FakeMetadataService service;
    service.Set(200, 200, c.body);
    ScopedPlainCapture plain;
    auto got = NewClient(clock_, nullptr)->Get();
    // The body is cut to 80 characters in the failure message because one case is 100,000 levels
    // deep.
    EXPECT_EQ(got.error().Text(), c.want) << c.body.substr(0, 80);
    // The decode error comes last, after the line about the successful fetch.
    EXPECT_EQ(plain.Messages().back(), c.want) << c.body.substr(0, 80);
  }
}

TEST_F(InstanceMetadataTest, DecodingKeepsTheFirstMismatchAndReadsTheRest) {
  InstanceMetadata m;
  // Two members mismatch, "Region" and tag "a". Region is decoded before the tags, so its error is
  // the one returned, under the decoder's spelling of the name rather than the document's.
  base::Error err = DecodeInstanceMetadata(
      R"({"Region":7,"CANONICALREGIONNAME":"zqa","freeformTags":{"a":1,"b":"c"}})", m);
  EXPECT_EQ(err.Text(), "cannot unmarshal number 7 into field region of type string");
  EXPECT_EQ(m.CanonicalRegionName, "zqa");
  // The tag with the wrong kind is left out entirely, not stored as empty text.
  EXPECT_EQ(m.FreeformTags, (std::map<std::string, std::string>{{"b", "c"}}));
}

class MetadataFileTest : public InstanceMetadataTest {
 protected:
  // The path is shared by the whole process, so leaving it set would make later tests read a file
  // instead of their service. It is cleared before dir_ is destroyed, since members go after this
  // body runs.
  ~MetadataFileTest() override { SetMetadataFilePath(""); }
  TempDir dir_;
};

TEST_F(MetadataFileTest, DocumentFromFileNeverExpiresAndSendsNothing) {
  const std::string path = dir_.Write("instance.json", R"({"canonicalRegionName":"zqa"})");
  SetMetadataFilePath(path);
  auto client = NewClient(clock_, nullptr);
  auto got = client->Get();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->CanonicalRegionName, "zqa");
  // Far beyond the 60 s that service bytes live, so an expiry applied to file content would pick
  // up the rewritten file.
  clock_.Advance(std::chrono::hours(2));
  dir_.Write("instance.json", R"({"canonicalRegionName":"changed"})");
  auto later = client->Get();
  ASSERT_TRUE(later.ok()) << later.error().Text();
  EXPECT_EQ(later->CanonicalRegionName, "zqa");
  EXPECT_TRUE(service_.requests().empty());
  // A new client reads the file again.
  EXPECT_EQ(NewClient(clock_, nullptr)->Get()->CanonicalRegionName, "changed");
}

TEST_F(MetadataFileTest, MissingOrUnreadableFileIsAnError) {
  const std::string missing = dir_.path() + "/absent.json";
  SetMetadataFilePath(missing);
  auto got = NewClient(clock_, nullptr)->Get();
  // A new client holds no earlier bytes, so the file error reaches the caller instead of an older
  // document.
  EXPECT_EQ(got.error().Text(), "stat " + missing + ": No such file or directory");
  EXPECT_EQ(plain_.Messages().back(), "metadata file doesn't exist, " + missing);

  // A directory can be queried but not read.
  SetMetadataFilePath(dir_.path());
  auto unreadable = NewClient(clock_, nullptr)->Get();
  EXPECT_EQ(unreadable.error().Text(), "read " + dir_.path() + ": Is a directory");
  EXPECT_EQ(plain_.Messages().back(), "failed to read instance metadata from file " + dir_.path());
  // A file that cannot be read does not fall back to the service.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace vezevodu::instancemetadata
