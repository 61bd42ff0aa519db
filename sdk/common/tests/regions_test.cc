/*
 * Checks how a region key or identifier typed by a user becomes a canonical identifier, and how
 * that identifier becomes a domain and an endpoint. StringToRegion looks in its tables first and
 * then in a regions file, an environment variable and the instance metadata service. Region data
 * learned this way and the marks for sources already visited are process-wide, so a result can
 * depend on earlier calls, and the order of calls within a test matters. Since an unresolved text
 * simply comes back unchanged, the tests read the captured log to see which source was tried and
 * why it gave nothing.
 */
#include "sdk/common/regions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/tests/deep_json.h"
#include "sdk/common/imds.h"
#include "sdk/common/tests/testutil.h"

namespace vezevodu::common {
namespace {

using testing::CannedResponse;
using testing::CaptureSDKLogger;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testutil::ScopedEnv;

// The values are in mixed case on purpose, so that the tests can tell whether they are lower-cased
// when the schema is read.
constexpr std::string_view kSchemaXYZ =
    R"({"regionKey":"XYZ","realmKey":"ZC9","realmDomainComponent":"Example.Test","regionIdentifier":"Testland-North-1"})";

// Gives each test empty region state, its own home directory, an unset metadata variable and a log
// it can search. The state is reset both before and after, so nothing learned here leaks into a
// neighbouring test. TearDown also drops the home directory override while home_ still exists,
// since members are destroyed after it has run.
class RegionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRegionsForTesting();
    SetHomeDirectoryForTesting(home_.path());
  }
  void TearDown() override {
    ResetRegionsForTesting();
    SetHomeDirectoryForTesting(std::nullopt);
  }
  void WriteRegionsFile(std::string_view content) {
    home_.Write(".zeq/regions-config.json", content);
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& [level, line] : log_->lines()) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  testutil::TempDir home_;
  ScopedEnv env_{"ZEQ_REGION_METADATA", std::nullopt};
  std::shared_ptr<CaptureSDKLogger> log_ = std::make_shared<CaptureSDKLogger>(kLogLevelDebug);
  // Must stay below log_, because members are initialized in the order of their declaration and
  // this one takes the logger.
  ScopedSDKLoggerForTesting scoped_{log_};
};

TEST_F(RegionsTest, BuiltInKeysAndIdentifiers) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"APT", "novaris-aldport-1"},
      {"apt", "novaris-aldport-1"},
      {"Novaris-Aldport-1", "novaris-aldport-1"},
      {"qry", "novaris-gov-quarry-1"},
      {"meridia-dc-coldharbor-1", "meridia-dc-coldharbor-1"},  // an identifier without a key
      {"ZQA", "zqa"},                                          // the internal test region
  };
  for (const Case& c : cases) EXPECT_EQ(StringToRegion(c.in), c.want) << c.in;
  // Listed regions must be answered from the tables alone, without touching any other source.
  EXPECT_EQ(Count("will check Region metadata info"), 0u);
}

TEST_F(RegionsTest, UnlistedTextComesBackUnchanged) {
  // The capitals survive: only a recognized region is lower-cased. The log lines below show that
  // all three other sources were considered before giving up.
  EXPECT_EQ(StringToRegion("Unknown-Region-9"), "Unknown-Region-9");
  EXPECT_TRUE(log_->Contains(
      "region named: Unknown-Region-9, is not recognized from hard-coded region list, will check "
      "Region metadata info"));
  EXPECT_TRUE(log_->Contains("No Region Metadata Config File provided."));
  EXPECT_TRUE(log_->Contains(
      "The Region Metadata Schema wasn't set in env variable - ZEQ_REGION_METADATA."));
  EXPECT_TRUE(
      log_->Contains("check from IMDS is disabled or IMDS had already been successfully "
                     "visited, no need to check again."));
}

TEST_F(RegionsTest, RegionsFileIsReadOnceAndComparesAgainstLowerCase) {
  WriteRegionsFile(std::string("[") + std::string(kSchemaXYZ) + "]");
  // The schema's values are lower-cased, the text as given is not: no match on the first
  // call, but the schema is learned.
  EXPECT_EQ(StringToRegion("XYZ"), "XYZ");
  // The tables are searched without regard to case, so the same text that failed a moment ago now
  // matches the learned key "xyz".
  EXPECT_EQ(StringToRegion("XYZ"), "testland-north-1");
  EXPECT_EQ(SecondLevelDomain("testland-north-1"), "example.test");
  EXPECT_EQ(Endpoint("testland-north-1", "auth"), "auth.testland-north-1.example.test");
  // The file is not read again, even after it changed.
  WriteRegionsFile(R"([{"regionKey":"abc","realmKey":"zc8","realmDomainComponent":"d.test",
                       "regionIdentifier":"other-1"}])");
  EXPECT_EQ(StringToRegion("abc"), "abc");
  // The first call read the file and found no match. The second was answered from the tables, so
  // only the "abc" call came back to the file and the variable, which explains the single "already
  // checked" line for each.
  EXPECT_EQ(Count("Raw content of region metadata config file content:"), 1u);
  EXPECT_EQ(Count("metadata region config file had already been checked, no need to check again."),
            1u);
  EXPECT_EQ(Count("metadata region env variable had already been checked, no need to check "
                  "again."),
            1u);
}

TEST_F(RegionsTest, RegionsFileResolvesLowerCaseOnFirstCall) {
  WriteRegionsFile(std::string("[") + std::string(kSchemaXYZ) +
                   R"(,{"regionKey":"abc","realmKey":"zc8","realmDomainComponent":"d.test"}])");
  // Here the text is already in lower case and matches the lower-cased schema at once, with no
  // second call needed.
  EXPECT_EQ(StringToRegion("xyz"), "testland-north-1");
  // The second element lacks its identifier and is skipped.
  EXPECT_TRUE(log_->Contains(
      "Region metadata schema {} is not provided, please update the content regionIdentifier"));
  EXPECT_EQ(StringToRegion("abc"), "abc");
}

TEST_F(RegionsTest, UnreadableRegionsFile) {
  // The number stands where text is expected; that fails the decoding and is logged, but the
  // caller still gets its text back and no error.
  WriteRegionsFile("[{\"regionKey\": 5}]");
  EXPECT_EQ(StringToRegion("xyz"), "xyz");
  EXPECT_TRUE(
      log_->Contains("Can't unmarshal config file, the error info is cannot unmarshal "
                     "number into the text value of \"regionKey\""));
}

TEST_F(RegionsTest, EnvironmentVariableIsReadOnce) {
  ScopedEnv env("ZEQ_REGION_METADATA", std::string(kSchemaXYZ));
  EXPECT_EQ(StringToRegion("testland-north-1"), "testland-north-1");
  EXPECT_TRUE(log_->Contains("Raw content of region metadata env var:"));
  // The new value would resolve "abc", but the variable was used up by the first call, so the
  // change goes unseen.
  ScopedEnv changed("ZEQ_REGION_METADATA",
                    R"({"regionKey":"abc","realmKey":"zc8","realmDomainComponent":"d.test",
                        "regionIdentifier":"other-1"})");
  EXPECT_EQ(StringToRegion("abc"), "abc");
  EXPECT_EQ(Count("Raw content of region metadata env var:"), 1u);
  // Learned for good: served from the tables from now on.
  EXPECT_EQ(StringToRegion("XYZ"), "testland-north-1");
}

TEST_F(RegionsTest, SchemaCheckStopsAtTheFirstFailure) {
  ScopedEnv env("ZEQ_REGION_METADATA",
                R"({"regionKey":"","realmDomainComponent":"","regionIdentifier":"r-1"})");
  // Two values are empty and realmKey is missing. Only the missing one is reported, as the check
  // ends at its first failure and logs nothing about the empty ones.
  EXPECT_EQ(StringToRegion("r-1"), "r-1");
  EXPECT_TRUE(log_->Contains(
      "Region metadata schema {} is not provided, please update the content realmKey"));
  EXPECT_FALSE(log_->Contains("realmDomainComponent\n"));
  EXPECT_FALSE(log_->Contains("is provided,but content is empty."));
  // Without this reset the variable would count as already checked, and the second schema would
  // never be looked at.
  ResetRegionsForTesting();
  ScopedEnv empty(
      "ZEQ_REGION_METADATA",
      R"({"regionKey":"","realmKey":"zc8","realmDomainComponent":"d","regionIdentifier":"r-1"})");
  EXPECT_EQ(StringToRegion("r-1"), "r-1");
  EXPECT_TRUE(
      log_->Contains("Region metadata schema {} is provided,but content is empty. regionKey"));
}

TEST_F(RegionsTest, KnownIdentifierIsNotAddedAgain) {
  ScopedEnv env("ZEQ_REGION_METADATA",
                R"({"regionKey":"new","realmKey":"zc7","realmDomainComponent":"hijack.test",
                    "regionIdentifier":"novaris-aldport-1"})");
  // The first call still gets the identifier from the schema, but the schema is not stored because
  // that identifier is built in. Its domain therefore stays as it was, and a second "new" finds
  // nothing, since the variable is not read twice.
  EXPECT_EQ(StringToRegion("new"), "novaris-aldport-1");
  EXPECT_TRUE(
      log_->Contains("Region {} has already been added, no need to add again. "
                     "novaris-aldport-1"));
  EXPECT_EQ(SecondLevelDomain("novaris-aldport-1"), "tovrikcloud.com");
  EXPECT_EQ(StringToRegion("new"), "new");  // nothing was learned
}

TEST_F(RegionsTest, InstanceMetadataFetchUntilTheFirstSuccess) {
  int fetches = 0;
  bool fail = true;
  // The lambda holds fail and fetches by reference, so the test can switch the outcome between
  // calls and count them.
  SetRegionInfoFetcher([&]() -> base::Result<std::string> {
    ++fetches;
    if (fail) return base::Error::New("no route");
    return std::string(kSchemaXYZ);
  });
  EXPECT_EQ(StringToRegion("xyz"), "xyz");  // off until switched on
  EXPECT_EQ(fetches, 0);
  EnableInstanceMetadataServiceRegionLookup();
  EXPECT_EQ(StringToRegion("xyz"), "xyz");
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(log_->Contains("Failed to get instance metadata. Error: no route"));
  fail = false;
  // A success ends the fetching and stores the schema. The next unknown region therefore leaves
  // the count at 2, and "XYZ" is then found in the tables in any case.
  EXPECT_EQ(StringToRegion("xyz"), "testland-north-1");  // the failed fetch left it on
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(StringToRegion("another-unknown"), "another-unknown");
  EXPECT_EQ(fetches, 2);  // visited successfully once: never again
  EXPECT_EQ(StringToRegion("XYZ"), "testland-north-1");
}

TEST_F(RegionsTest, InstanceMetadataAnswersThatAreNotSchemas) {
  SetRegionInfoFetcher([]() -> base::Result<std::string> { return std::string("not json"); });
  EnableInstanceMetadataServiceRegionLookup();
  EXPECT_EQ(StringToRegion("xyz"), "xyz");
  EXPECT_TRUE(log_->Contains("Failed to unmarshal the response content: not json \nError: "));
  // Starts over for the second kind of bad answer: valid JSON that lacks the other three fields.
  // It passes the parser and is refused by the schema check instead.
  ResetRegionsForTesting();
  SetRegionInfoFetcher(
      []() -> base::Result<std::string> { return std::string(R"({"regionKey":"xyz"})"); });
  EnableInstanceMetadataServiceRegionLookup();
  EXPECT_EQ(StringToRegion("xyz"), "xyz");
  EXPECT_TRUE(log_->Contains("Region information is not valid."));
}

TEST_F(RegionsTest, DeeplyNestedRegionDocumentsAreNotUnderstood) {
  using base::deepjson::kHundredThousand;
  using base::deepjson::NestedObjects;
  enum class Source { kFile, kEnv, kMetadata };
  struct Case {
    Source source;
    std::string document;
    std::string logged;
  };
  // Each level is {"regionKey": and takes 13 bytes, so 100,000 levels come to more than 1 MiB.
  // That is too big for the file, which is why the file case uses arrays of one byte per opening
  // bracket.
  const std::string deep = NestedObjects(kHundredThousand, "regionKey");
  const std::string nesting = "JSON nesting exceeds 128 levels at offset ";
  // The offset is where level 129 opens, after 128 levels: 128 x 1 byte for the arrays and 128 x
  // 13 = 1664 bytes for the objects.
  const Case kCases[] = {
      // The file may hold at most 1 MiB.
      {Source::kFile, base::deepjson::NestedArrays(kHundredThousand),
       "Can't unmarshal config file, the error info is " + nesting + "128"},
      {Source::kEnv, deep, "Can't unmarshal env var, the error info is " + nesting + "1664"},
      {Source::kMetadata, deep, "\nError: " + nesting + "1664"},
  };
  for (const Case& c : kCases) {
    ResetRegionsForTesting();
    // Declared inside the loop so that the variable is put back at the end of each round and does
    // not reach the next case.
    std::optional<ScopedEnv> env;
    switch (c.source) {
      case Source::kFile:
        WriteRegionsFile(c.document);
        break;
      case Source::kEnv:
        env.emplace("ZEQ_REGION_METADATA", c.document);
        break;
      case Source::kMetadata:
        SetRegionInfoFetcher([&]() -> base::Result<std::string> { return c.document; });
        EnableInstanceMetadataServiceRegionLookup();
        break;
    }
    EXPECT_EQ(StringToRegion("xyz"), "xyz") << c.logged;
    EXPECT_TRUE(log_->Contains(c.logged)) << c.logged;
    // The home directory is shared by all the cases, so the deep file is replaced with an empty
    // list before the next source is tried.
    if (c.source == Source::kFile) WriteRegionsFile("[]");
  }
}

TEST_F(RegionsTest, DefaultFetchGoesDirectlyToTheMetadataService) {
  LoopbackServer metadata([](const ReceivedRequest& r) {
    if (r.target == "/vqt/v2/instance/regionInfo") {
      return CannedResponse{200, "", {}, std::string(kSchemaXYZ)};
    }
    return CannedResponse{404, "", {}, "nope"};
  });
  // Answers with a different region for the same key, so a request that went through the proxy
  // would show up as a wrong result and not only in the request list.
  LoopbackServer proxy([](const ReceivedRequest&) {
    return CannedResponse{200, "", {}, R"({"regionKey":"xyz","realmKey":"zc1",
      "realmDomainComponent":"proxy.test","regionIdentifier":"proxy-host-region-1"})"};
  });
  ScopedEnv http_proxy("http_proxy", proxy.url());
  // Both spellings are cleared, so that no exemption for the loopback host can be the reason why
  // the proxy is skipped.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  ScopedInstanceMetadataRootForTesting root(metadata.url());
  EnableInstanceMetadataServiceRegionLookup();
  EXPECT_EQ(StringToRegion("xyz"), "testland-north-1");
  ASSERT_EQ(metadata.requests().size(), 1u);
  EXPECT_EQ(metadata.requests()[0].method, "GET");
  EXPECT_EQ(metadata.requests()[0].Header("Authorization"), "Bearer Tovrik");
  EXPECT_TRUE(proxy.requests().empty());

  // Overrides the root a second time, so the full path no longer matches and the server replies
  // 404. The fetch function is called directly here because StringToRegion would only log the
  // error.
  ScopedInstanceMetadataRootForTesting wrong_path(metadata.url() + "/elsewhere");
  auto failed = GetRegionInfoFromInstanceMetadataServiceProd();
  EXPECT_EQ(failed.error().Text(),
            "HTTP Get failed: URL: " + metadata.url() +
                "/elsewhere/vqt/v2/instance/regionInfo, Status: 404 Not Found, Message: nope");
}

TEST_F(RegionsTest, FetchTransportAndBodyFailures) {
  // The dispatcher takes the place of the network and checks the outgoing request itself: it must
  // ask to bypass the proxy and use the default metadata root.
  auto refused =
      std::make_shared<FuncDispatcher>([](const HTTPRequest& r) -> base::Result<ResponsePtr> {
        EXPECT_TRUE(r.options.bypass_proxy);
        EXPECT_EQ(r.url.String(), "http://169.254.169.254/vqt/v2/instance/regionInfo");
        return base::Error::New("connection refused");
      });
  EXPECT_EQ(GetRegionInfoFromInstanceMetadataServiceProd(refused).error().Text(),
            "Failed to call instance metadata service. Error: connection refused");
  auto unreadable = std::make_shared<FuncDispatcher>([](const HTTPRequest&) {
    // The status is 200, so the failure can only come from reading the body. The two different
    // message prefixes tell a failed call from a failed read.
    auto resp = testing::MakeResponse(200);
    resp->body = testing::FailingBody("truncated");
    return base::Result<ResponsePtr>(resp);
  });
  EXPECT_EQ(GetRegionInfoFromInstanceMetadataServiceProd(unreadable).error().Text(),
            "Failed to get region information from response body. Error: truncated");
}

TEST_F(RegionsTest, SecondLevelDomainsAndEndpoints) {
  EXPECT_EQ(SecondLevelDomain("novaris-gov-quarry-1"), "tovrikgovcloud.com");
  // The test region has no realm, so it falls back to the default domain and logs that it did.
  EXPECT_EQ(SecondLevelDomain("zqa"), "tovrikcloud.com");
  EXPECT_TRUE(log_->Contains("cannot find realm for region : zqa, return default realm value."));
  EXPECT_EQ(Endpoint("kaldor-gov-vantor-1", "auth"), "auth.kaldor-gov-vantor-1.tovrikgovcloud.kd");
  // An empty template means the standard form of service, region and domain joined by dots.
  EXPECT_EQ(EndpointForTemplate("kaldor-gov-vantor-1", "auth", ""),
            Endpoint("kaldor-gov-vantor-1", "auth"));
  EXPECT_EQ(EndpointForTemplate("sundar-orlen-1", "bastion",
                                "https://host-dp.{region}.svc.{secondLevelDomain}"),
            "https://host-dp.sundar-orlen-1.svc.tovrikcloud.com");
  // Only the first occurrence of each placeholder is replaced; the second {region} and the second
  // {serviceEndpointPrefix} stay in the text as they are.
  EXPECT_EQ(
      EndpointForTemplate("sundar-orlen-1", "bastion",
                          "{serviceEndpointPrefix}.{region}.{region}.{serviceEndpointPrefix}"),
      "bastion.sundar-orlen-1.{region}.{serviceEndpointPrefix}");
  EXPECT_EQ(EndpointForTemplate("sundar-orlen-1", "bastion", "no-placeholders"), "no-placeholders");
}

TEST_F(RegionsTest, EveryBuiltInKeyLeadsToARealmDomain) {
  // Each key maps to an identifier, and each identifier but the test region's has a realm of
  // its own: none falls back to the default-domain line.
  for (const std::string key :
       {"apt", "bhw", "cdm", "dnh", "elr", "fnw", "glc", "hrg", "irv", "jdp", "kst", "lrw",
        "mrw", "nwt", "orl", "pnc", "qry", "rvm", "snb", "tnf", "umb", "vnt", "yrb"}) {
    const Region r = StringToRegion(key);
    // An unknown key would come back unchanged, so a result that differs from the key proves that
    // it was found.
    EXPECT_NE(r, key);
    (void)SecondLevelDomain(r);
  }
  // The log collects lines from the whole loop, so one check at the end covers all the keys.
  EXPECT_FALSE(log_->Contains("cannot find realm"));
  EXPECT_FALSE(log_->Contains("will check Region metadata info"));
}

}  // namespace
}  // namespace vezevodu::common
