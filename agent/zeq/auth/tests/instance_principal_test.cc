/*
 * Tests the instance principal configuration provider against a fake metadata service and a fake
 * token endpoint. Construction reads the region and the leaf pair; the first request for a key or
 * key id reads the leaf again, adds the intermediate certificate and exchanges them for a token,
 * which is kept until five minutes before it expires. The tests judge this by the requests the
 * fakes recorded and by error texts. Time comes from a fake clock, while the metadata root,
 * regions, home directory and environment are process-wide state that the fixture sets up and
 * undoes.
 */
#include "agent/zeq/auth/instance_principal.h"

#include <gtest/gtest.h>

#include "agent/zeq/auth/tests/auth_testutil.h"
#include "sdk/common/client.h"
#include "sdk/common/imds.h"

namespace vezevodu::auth {
namespace {

using common::testing::CannedResponse;
using common::testing::CaptureSDKLogger;
using common::testing::ReceivedRequest;
using testing::FakeIdentity;
using testing::FakeMetadataService;
using testing::FakeTokenEndpoint;
using testing::kTestTenancy;
using testing::TokenAnswer;
using testing::TokenExpiringAt;
using testutil::ScopedEnv;
using testutil::TempDir;

// Built on first use, shared by the tests as read-only data, and never deleted, so no destructor
// runs at exit.
const FakeIdentity& Identity() {
  static const FakeIdentity* identity = new FakeIdentity();
  return *identity;
}

// Member order matters. Members are constructed as declared, so metadata_ must precede root_,
// which takes its URL, and token_ must precede endpoint_env_. Destruction runs in reverse, so the
// overrides are lifted while the fakes they point to still exist.
class InstancePrincipalTest : public ::testing::Test {
 protected:
  InstancePrincipalTest()
      : metadata_(Identity()),
        root_(metadata_.root()),
        endpoint_env_(std::string(kAuthClientRegionURLEnv), token_.url()),
        region_env_("ZEQ_REGION_METADATA", std::nullopt),
        no_proxy_("no_proxy", "*") {
    // Regions learned in one test must not be known in the next, hence the reset both here and in
    // the destructor.
    common::ResetRegionsForTesting();
    common::SetHomeDirectoryForTesting(home_.path());
    // The expiry is worked out at each request from the fake clock, so a token fetched after
    // clock_.Advance() runs for a full hour from that moment.
    token_.SetHandler([this](const ReceivedRequest&) {
      return TokenAnswer(TokenExpiringAt(NowSeconds() + 3600));
    });
  }
  ~InstancePrincipalTest() override {
    common::ResetRegionsForTesting();
    common::SetHomeDirectoryForTesting(std::nullopt);
  }

  // An empty region means the one the metadata service reports. The provider goes on reading
  // clock_ through the pointer, which is how a later Advance() ages its token, so it must not be
  // used once the fixture is gone.
  base::Result<std::shared_ptr<InstancePrincipalConfigurationProvider>> Build(
      const std::string& region = "", common::DispatcherModifier modifier = nullptr) {
    InstancePrincipalOptions options;
    options.clock = &clock_;
    return NewInstancePrincipalConfigurationProvider(region, std::move(modifier), options);
  }

  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }

  std::string URL(const std::string& target) const { return metadata_.root() + target; }

  base::FakeClock clock_;
  TempDir home_;
  FakeMetadataService metadata_;
  common::ScopedInstanceMetadataRootForTesting root_;
  FakeTokenEndpoint token_;
  ScopedEnv endpoint_env_;
  ScopedEnv region_env_;
  ScopedEnv no_proxy_;
};

TEST_F(InstancePrincipalTest, ReadsRegionAndLeafFromVersionTwo) {
  auto provider = Build();
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  // The order is part of the check. The intermediate certificate is absent because it is first
  // read in the token exchange.
  EXPECT_EQ(metadata_.targets(),
            (std::vector<std::string>{"/vqt/v2/instance/region", "/vqt/v2/identity/cert.pem",
                                      "/vqt/v2/identity/key.pem"}));
  for (const auto& r : metadata_.requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer Tovrik") << r.target;
  }
  EXPECT_EQ(*(*provider)->Region(), "novaris-aldport-1");
  EXPECT_EQ((*provider)->key_provider().RegionForFederationClient(), "novaris-aldport-1");
  EXPECT_EQ(*(*provider)->TenancyXRID(), std::string(kTestTenancy));
  // No token until the first key or key id is asked for.
  EXPECT_TRUE(token_.requests().empty());

  // These URLs are not tied to one provider; they show the version that the latest construction
  // settled on.
  const InstancePrincipalURLs urls = CurrentInstancePrincipalURLs();
  EXPECT_EQ(urls.region, URL("/vqt/v2/instance/region"));
  EXPECT_EQ(urls.leaf_certificate, URL("/vqt/v2/identity/cert.pem"));
  EXPECT_EQ(urls.leaf_private_key, URL("/vqt/v2/identity/key.pem"));
  EXPECT_EQ(urls.intermediate_certificate, URL("/vqt/v2/identity/intermediate.pem"));
}

TEST_F(InstancePrincipalTest, ARegionNotFoundOnVersionTwoMovesEveryURLToVersionOne) {
  auto log = std::make_shared<CaptureSDKLogger>(common::kLogLevelInfo);
  common::ScopedSDKLoggerForTesting scoped(log);
  // With version 2 gone its region URL is not found, the one failure that makes construction try
  // version 1.
  metadata_.RemoveV2();
  auto provider = Build();
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  EXPECT_TRUE(log->Contains("Falling back to " + URL("/vqt/v1") + " to try again...\n"))
      << log->All();
  // Forces the token exchange, so that the list below also proves the switch outlasts
  // construction: the leaf is read again from version 1, with no new attempt at version 2.
  ASSERT_TRUE((*provider)->KeyID().ok());
  EXPECT_EQ(metadata_.targets(),
            (std::vector<std::string>{"/vqt/v2/instance/region", "/vqt/v1/instance/region",
                                      "/vqt/v1/identity/cert.pem", "/vqt/v1/identity/key.pem",
                                      // the first exchange
                                      "/vqt/v1/identity/cert.pem", "/vqt/v1/identity/key.pem",
                                      "/vqt/v1/identity/intermediate.pem"}));
  // Version 1 is asked with the header too.
  for (const auto& r : metadata_.requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer Tovrik") << r.target;
  }
  EXPECT_EQ(CurrentInstancePrincipalURLs().intermediate_certificate,
            URL("/vqt/v1/identity/intermediate.pem"));

  // The next construction starts from version 2 again.
  FakeMetadataService fresh(Identity());
  common::ScopedInstanceMetadataRootForTesting fresh_root(fresh.root());
  ASSERT_TRUE(Build().ok());
  EXPECT_EQ(CurrentInstancePrincipalURLs().region, fresh.root() + "/vqt/v2/instance/region");
}

// The request count shows where construction stopped: 1 for a region failure on version 2, 2 when
// version 1 was tried or the certificate failed, 3 when the key was read but could not be parsed.
TEST_F(InstancePrincipalTest, OnlyARegionNotFoundFallsBack) {
  const std::string v2_region = URL("/vqt/v2/instance/region");
  const std::string v1_region = URL("/vqt/v1/instance/region");
  const std::string v2_cert = URL("/vqt/v2/identity/cert.pem");
  const std::string prefix = "failed to create a new key provider for instance principal: ";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, CannedResponse>> answers;
    std::string want;
    size_t want_requests;
  };
  // A 204 is refused although it is a 2xx status, and a body of only whitespace counts as empty.
  // The 404 on the certificate does not fall back: its two requests are the version 2 region and
  // the version 2 certificate.
  const Case kCases[] = {
      {"v2 region 500",
       {{"/vqt/v2/instance/region", {500, "", {}, "oops"}}},
       prefix + "failed to get the region name from " + v2_region + ": HTTP Get failed: URL: " +
           v2_region + ", Status: 500 Internal Server Error, Message: oops",
       1},
      {"v2 region 204",
       {{"/vqt/v2/instance/region", {204, "", {}, ""}}},
       prefix + "failed to get the region name from " + v2_region +
           ": HTTP Get failed: URL: " + v2_region + ", Status: 204 No Content, Message: ",
       1},
      {"both versions 404",
       {{"/vqt/v2/instance/region", {404, "", {}, "Not Found"}},
        {"/vqt/v1/instance/region", {404, "", {}, "gone"}}},
       prefix + "failed to get the region name from " + v1_region +
           ": HTTP Get failed: URL: " + v1_region + ", Status: 404 Not Found, Message: gone",
       2},
      {"empty region",
       {{"/vqt/v2/instance/region", {200, "", {}, " \n"}}},
       prefix + "failed to get the region name from " + v2_region +
           ": the metadata service answered an empty region",
       1},
      {"v2 certificate 404",
       {{"/vqt/v2/identity/cert.pem", {404, "", {}, "Not Found"}}},
       prefix +
           "failed to refresh the leaf certificate: failed to renew certificate: failed to "
           "get certificate from " +
           v2_cert + ": HTTP Get failed: URL: " + v2_cert +
           ", Status: 404 Not Found, Message: Not Found",
       2},
      {"garbage key",
       {{"/vqt/v2/identity/key.pem", {200, "", {}, "-----BEGIN garbage"}}},
       prefix + "failed to refresh the leaf certificate: failed to renew private key: failed to "
                "parse the new private key: PEM data was not found in buffer",
       3},
  };
  for (const Case& c : kCases) {
    // A new service for each case keeps replaced answers from carrying over and starts the request
    // count at zero.
    FakeMetadataService service(Identity());
    for (const auto& [target, answer] : c.answers) service.Set(target, answer);
    // The URLs in the expectations name the fixture's service: serve under its root.
    auto log = std::make_shared<CaptureSDKLogger>(common::kLogLevelInfo);
    common::ScopedSDKLoggerForTesting scoped(log);
    common::ScopedInstanceMetadataRootForTesting root(service.root());
    auto got = Build();
    ASSERT_FALSE(got.ok()) << c.name;
    std::string want = c.want;
    // An expected text can name the root more than once, as the 500 case does with its two URLs,
    // so the loop runs until none is left.
    for (size_t at; (at = want.find(metadata_.root())) != std::string::npos;) {
      want.replace(at, metadata_.root().size(), service.root());
    }
    EXPECT_EQ(got.error().Text(), want) << c.name;
    EXPECT_EQ(service.requests().size(), c.want_requests) << c.name;
    // The case name switches this check on, so renaming a case can add or drop it. The log is
    // searched for the text without the construction prefix.
    if (c.name.find("region") != std::string::npos) {
      // The region failure goes to the diagnostic log on a line of its own.
      EXPECT_TRUE(log->Contains(want.substr(prefix.size()))) << c.name << log->All();
    }
  }
  EXPECT_TRUE(token_.requests().empty());
}

TEST_F(InstancePrincipalTest, AnswersEveryProviderQuestion) {
  auto provider = Build();
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  auto& p = **provider;

  auto auth = p.AuthType();
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().Text(), "unsupported, keep the interface");
  EXPECT_EQ(*p.KeyFingerprint(), "");
  EXPECT_EQ(*p.UserXRID(), "");
  EXPECT_EQ(*p.TenancyXRID(), std::string(kTestTenancy));

  // The client core accepts it, and checking it performs the first exchange.
  EXPECT_FALSE(common::IsConfigurationProviderValid(p));
  // The validity check has already fetched the token, so the calls that follow reuse it and the
  // count stays at 1 until the renewal below.
  ASSERT_EQ(token_.requests().size(), 1u);
  auto key_id = p.KeyID();
  ASSERT_TRUE(key_id.ok());
  auto token = p.key_provider().federation_client()->SecurityToken();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*key_id, "ST$" + *token);
  auto key = p.PrivateRSAKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Bits(), 2048);

  // Stable within the token's lifetime, renewed after it.
  clock_.Advance(std::chrono::seconds(3299));
  EXPECT_EQ(*p.KeyID(), *key_id);
  EXPECT_EQ(p.PrivateRSAKey()->get(), key->get());
  EXPECT_EQ(token_.requests().size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  // Asking for the key renews the token and the session key together, so the KeyID() that follows
  // returns the id belonging to this key without another exchange: two token requests in total,
  // not three.
  auto renewed_key = p.PrivateRSAKey();  // the signer asks for the key first
  ASSERT_TRUE(renewed_key.ok());
  auto renewed = p.KeyID();
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(*renewed, *key_id);
  EXPECT_NE(renewed_key->get(), key->get());
  EXPECT_EQ(token_.requests().size(), 2u);
}

TEST_F(InstancePrincipalTest, RegionIsTheCallersWhenGiven) {
  auto log = std::make_shared<CaptureSDKLogger>(common::kLogLevelDebug);
  common::ScopedSDKLoggerForTesting scoped(log);
  auto own = Build();
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*(*own)->Region(), "novaris-aldport-1");
  EXPECT_TRUE(log->Contains(
      "Region in instance principal configuration provider is nil. Returning federation "
      "clients region: novaris-aldport-1"));
  EXPECT_TRUE(log->Contains("Set visitIMDS 'true' to enable IMDS Lookup."));
  // The caller's region changes what Region() answers; the federation client still works with the
  // one from the metadata service.
  auto given = Build("kaldor-dunhaven-1");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*(*given)->Region(), "kaldor-dunhaven-1");
  EXPECT_EQ((*given)->key_provider().RegionForFederationClient(), "novaris-aldport-1");
}

TEST_F(InstancePrincipalTest, AnUnlistedRegionIsLearnedFromTheMetadataService) {
  // A region code that is not known beforehand, so its details come from regionInfo. The trailing
  // newline is not part of the code.
  metadata_.Set("/vqt/v2/instance/region", {200, "", {}, "xyz\n"});
  metadata_.Set("/vqt/v2/instance/regionInfo",
                {200,
                 "",
                 {},
                 R"({"realmKey":"zc9","realmDomainComponent":"example.test",)"
                 R"("regionKey":"xyz","regionIdentifier":"novaris-testville-1"})"});
  auto provider = Build();
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  EXPECT_EQ(*(*provider)->Region(), "novaris-testville-1");
  // While this variable is set, token requests go to the fake endpoint. Without it the host is
  // built from the learned region: "auth.", then the regionIdentifier, then the
  // realmDomainComponent. A second provider is built to see this.
  ScopedEnv unset(std::string(kAuthClientRegionURLEnv), std::nullopt);
  auto other = Build();
  ASSERT_TRUE(other.ok());
  auto federation =
      std::dynamic_pointer_cast<X509FederationClient>((*other)->key_provider().federation_client());
  ASSERT_NE(federation, nullptr);
  EXPECT_EQ(federation->auth_client().host, "auth.novaris-testville-1.example.test");
}

TEST_F(InstancePrincipalTest, ACertificateWithoutTenancyGivesAnEmptyTenancy) {
  const FakeIdentity no_tenancy(std::nullopt);
  metadata_.ServeIdentity(no_tenancy);
  auto provider = Build();
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  EXPECT_EQ(*(*provider)->TenancyXRID(), "");
  ASSERT_TRUE((*provider)->KeyID().ok());
  const ReceivedRequest sent = token_.requests().at(0);
  // With no tenancy the keyId has nothing in front of its first slash. The fingerprint is that of
  // the replacement leaf, not of the shared identity.
  EXPECT_NE(sent.Header("Authorization")
                .find("keyId=\"/fed-x509/" + CertificateFingerprint(no_tenancy.leaf.cert) + "\""),
            std::string::npos);
}

TEST_F(InstancePrincipalTest, TokenFailuresReachTheSigner) {
  // Build() still succeeds with this handler because construction makes no token request; the
  // refusal shows up at the first use.
  token_.SetHandler([](const ReceivedRequest&) {
    return CannedResponse{401, "", {}, R"({"code":"NotAuthenticated","message":"no"})"};
  });
  auto provider = Build();
  ASSERT_TRUE(provider.ok());
  auto key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test and the text after
  // the status code is left open.
  EXPECT_EQ(key_id.error().Text().rfind(
                "failed to get security token: failed to renew security token: failed to setup "
                "the auth client: Service error:NotAuthenticated. no. http status code: 401.",
                0),
            0u)
      << key_id.error().Text();
  auto key = (*provider)->PrivateRSAKey();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text().rfind(
                "failed to get private key: failed to renew security token: failed to setup the "
                "auth client: ",
                0),
            0u)
      << key.error().Text();
  // Creating a client validates the configuration, which needs a token, so the refusal surfaces
  // here and not at the first service call.
  auto client = common::NewClientWithConfig(*provider);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text().rfind(
                "can not create client, bad configuration: failed to get security token: ", 0),
            0u);
}

TEST_F(InstancePrincipalTest, MetadataRequestsGoDirectAndBoundedWhateverTheModifierDoes) {
  // Both are declared before the provider because the dispatcher keeps references to them; they
  // are then destroyed after it.
  std::vector<common::HTTPRequest> seen;
  std::mutex mu;
  // The caller's modifier puts its own client in; the metadata rules still reach it.
  common::DispatcherModifier modifier = [&](std::shared_ptr<common::HTTPRequestDispatcher> inner)
      -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
    return std::shared_ptr<common::HTTPRequestDispatcher>(std::make_shared<common::FuncDispatcher>(
        [&, inner](const common::HTTPRequest& r) -> base::Result<common::ResponsePtr> {
          {
            // Recorded before forwarding, so the options are seen as they reach the caller's
            // dispatcher. The lock is released before the request is sent on.
            std::lock_guard lock(mu);
            seen.push_back(r);
          }
          return inner->Do(r);
        }));
  };
  auto provider = Build("", modifier);
  ASSERT_TRUE(provider.ok()) << provider.error().Text();
  ASSERT_TRUE((*provider)->KeyID().ok());
  std::lock_guard lock(mu);
  // Three metadata reads at construction, three in the exchange, then the token request.
  ASSERT_EQ(seen.size(), 7u);
  // The bound leaves out the last entry, the token request: with seven entries the loop checks
  // indices 0 to 5.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].options.bypass_proxy) << seen[i].url.String();
    ASSERT_TRUE(seen[i].options.timeout.has_value()) << seen[i].url.String();
    EXPECT_EQ(*seen[i].options.timeout, kMetadataFetchTimeout);
  }
  // The token request went through the modifier too, without the metadata rules.
  EXPECT_EQ(seen.back().url.path, "/v1/x509");
  EXPECT_FALSE(seen.back().options.bypass_proxy);
}

TEST_F(InstancePrincipalTest, AFailingModifierStopsConstruction) {
  auto got = Build("",
                   [](std::shared_ptr<common::HTTPRequestDispatcher>)
                       -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
                     return base::Error::New("nope");
                   });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "failed to create a new key provider for instance principal: failed to modify "
            "client: nope");
  // The modifier runs before the first metadata read, so its error ends construction with no
  // request sent.
  EXPECT_TRUE(metadata_.requests().empty());
}

}  // namespace
}  // namespace vezevodu::auth
