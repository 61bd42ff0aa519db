#include "agent/zeq/auth/federation_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <future>
#include <regex>
#include <thread>

#include "agent/common/logger/logger.h"
#include "agent/zeq/auth/tests/auth_testutil.h"
#include "core/base/text.h"
#include "sdk/common/imds.h"
#include "sdk/common/service_failure.h"
#include "sdk/common/version.h"
#include "tools/testutil/oracles.h"
#include "tools/testutil/test_util.h"
#include "tools/testutil/threads.h"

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

constexpr std::string_view kRegion = "novaris-aldport-1";

const FakeIdentity& Identity() {
  static const FakeIdentity* identity = new FakeIdentity();
  return *identity;
}

// The base64 body of a PEM text on one line, taken apart independently of the code under test.
std::string PEMBody(const std::string& pem) {
  std::string out;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("-----", 0) != 0) out += line;
  }
  return out;
}

// One parameter of a signature header: name="value".
std::string SignatureParam(const std::string& authorization, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t at = authorization.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return authorization.substr(start, authorization.find('"', start) - start);
}

// Captures the plain logger's lines.
class PlainCapture {
 public:
  PlainCapture() : previous_(logger::GetPlainWriter()) { logger::SetPlainWriter(out_); }
  ~PlainCapture() { logger::SetPlainWriter(previous_); }
  std::vector<std::string> lines() const { return out_->lines(); }
  std::string all() const { return out_->contents(); }

 private:
  std::shared_ptr<logger::MemoryWriter> out_ = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::Writer> previous_;
};

// A supplier that counts refreshes and can be made to fail.
class CountingSupplier : public SessionKeySupplier {
 public:
  std::optional<common::RSAPrivateKey> PrivateKey() const override { return inner_.PrivateKey(); }
  std::optional<std::string> PublicKeyPemRaw() const override { return inner_.PublicKeyPemRaw(); }
  base::Error Refresh() override {
    ++refreshes;
    if (fail) return base::Error::New("no entropy");
    return inner_.Refresh();
  }
  int refreshes = 0;
  bool fail = false;

 private:
  InMemorySessionKeySupplier inner_;
};

class FederationTest : public ::testing::Test {
 protected:
  FederationTest()
      : metadata_(Identity()),
        endpoint_env_(std::string(kAuthClientRegionURLEnv), token_.url()),
        no_proxy_("no_proxy", "*") {}

  std::shared_ptr<X509FederationClient> NewClient(
      std::string tenancy = std::string(kTestTenancy),
      std::shared_ptr<SessionKeySupplier> supplier = nullptr) {
    auto dispatcher = common::NewInstanceMetadataDispatcher(kMetadataFetchTimeout);
    const std::string base = metadata_.root() + "/vqt/v2";
    leaf_ = std::make_shared<URLBasedX509CertificateRetriever>(
        base + "/identity/cert.pem", base + "/identity/key.pem", "", dispatcher);
    intermediate_ = std::make_shared<URLBasedX509CertificateRetriever>(
        base + "/identity/intermediate.pem", "", "", dispatcher);
    FederationClientOptions options;
    options.clock = &clock_;
    options.session_key_supplier = std::move(supplier);
    auto client = X509FederationClient::New(std::string(kRegion), std::move(tenancy), leaf_,
                                            {intermediate_}, {}, options);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.ok() ? *client : nullptr;
  }

  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }

  // The public key a token request asked to bind, as PEM body text.
  static std::string RequestedPublicKey(const ReceivedRequest& r) {
    return nlohmann::json::parse(r.body).at("publicKey").get<std::string>();
  }
  static std::string PublicKeyBody(const common::RSAPrivateKey& key) {
    auto pem = key.PublicKeyPEM();
    EXPECT_TRUE(pem.ok());
    return PEMBody(*pem);
  }

  base::FakeClock clock_;
  FakeMetadataService metadata_;
  FakeTokenEndpoint token_;
  ScopedEnv endpoint_env_;
  ScopedEnv no_proxy_;
  std::shared_ptr<URLBasedX509CertificateRetriever> leaf_;
  std::shared_ptr<URLBasedX509CertificateRetriever> intermediate_;
};

TEST_F(FederationTest, TheTokenRequestIsExactAndSignedByTheLeafKey) {
  const std::string token = TokenExpiringAt(NowSeconds() + 3600);
  token_.Push(TokenAnswer(token));
  auto client = NewClient();
  auto got = client->SecurityToken();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, token);

  ASSERT_EQ(token_.requests().size(), 1u);
  const ReceivedRequest r = token_.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/x509");

  auto key = client->PrivateKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Bits(), 2048);
  const std::string want_body = "{\"certificate\":\"" + PEMBody(Identity().leaf.cert_pem) +
                                "\",\"intermediateCertificates\":[\"" +
                                PEMBody(Identity().intermediate.cert_pem) + "\"],\"publicKey\":\"" +
                                PublicKeyBody(*key) + "\"}";
  EXPECT_EQ(r.body, want_body);

  const std::string date = base::FormatHTTPDate(clock_.Now());
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Date"), date);
  EXPECT_EQ(r.Header("vqt-client-info"), common::ClientInfo());
  EXPECT_EQ(r.Header("User-Agent"), common::DefaultUserAgent());
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(want_body.size()));
  EXPECT_EQ(r.Header("X-Content-SHA256"), testutil::Sha256Base64(want_body));
  EXPECT_FALSE(r.HasHeader("vqt-request-id"));

  const std::string auth = r.Header("Authorization");
  EXPECT_EQ(auth.rfind("Signature version=\"1\",", 0), 0u) << auth;
  EXPECT_EQ(SignatureParam(auth, "headers"),
            "date (request-target) content-length content-type x-content-sha256");
  EXPECT_EQ(SignatureParam(auth, "keyId"), std::string(kTestTenancy) + "/fed-x509/" +
                                               CertificateFingerprint(Identity().leaf.cert));
  EXPECT_EQ(SignatureParam(auth, "algorithm"), "rsa-sha256");
  const std::string signing_string =
      "date: " + date +
      "\n(request-target): post /v1/x509\ncontent-length: " + std::to_string(want_body.size()) +
      "\ncontent-type: application/json\nx-content-sha256: " + testutil::Sha256Base64(want_body);
  EXPECT_TRUE(common::testing::VerifyRSASHA256(Identity().leaf.key.get(), signing_string,
                                               SignatureParam(auth, "signature")));
  EXPECT_FALSE(common::testing::VerifyRSASHA256(Identity().leaf.key.get(), signing_string + "x",
                                                SignatureParam(auth, "signature")));

  // The metadata reads of one renewal: session key first (local), then leaf and intermediate.
  EXPECT_EQ(metadata_.targets(),
            (std::vector<std::string>{"/vqt/v2/identity/cert.pem", "/vqt/v2/identity/key.pem",
                                      "/vqt/v2/identity/intermediate.pem"}));
  for (const auto& m : metadata_.requests()) EXPECT_EQ(m.Header("Authorization"), "Bearer Tovrik");
}

TEST_F(FederationTest, TheTokenServesUntilFiveMinutesBeforeItsExpiry) {
  token_.SetHandler(
      [&](const ReceivedRequest&) { return TokenAnswer(TokenExpiringAt(NowSeconds() + 3600)); });
  auto client = NewClient();
  auto first = client->SecurityToken();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto first_key = client->PrivateKey();
  ASSERT_TRUE(first_key.ok());
  EXPECT_EQ(PublicKeyBody(*first_key), RequestedPublicKey(token_.requests()[0]));

  clock_.Advance(std::chrono::seconds(3299));
  EXPECT_EQ(*client->SecurityToken(), *first);
  EXPECT_EQ(client->PrivateKey()->get(), first_key->get());
  EXPECT_EQ(token_.requests().size(), 1u);

  clock_.Advance(std::chrono::seconds(1));
  auto second = client->SecurityToken();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  ASSERT_EQ(token_.requests().size(), 2u);
  auto second_key = client->PrivateKey();
  ASSERT_TRUE(second_key.ok());
  EXPECT_NE(PublicKeyBody(*second_key), PublicKeyBody(*first_key));
  EXPECT_EQ(PublicKeyBody(*second_key), RequestedPublicKey(token_.requests()[1]));
  // Certificates are fetched afresh for the renewal.
  EXPECT_EQ(metadata_.requests().size(), 6u);
}

TEST_F(FederationTest, GetClaimReadsTheCurrentToken) {
  token_.Push(TokenAnswer(TokenExpiringAt(NowSeconds() + 3600)));
  auto client = NewClient();
  auto tenant = client->GetClaim("tenant");
  ASSERT_TRUE(tenant.ok()) << tenant.error().Text();
  EXPECT_EQ(*tenant, std::string(kTestTenancy));
  auto missing = client->GetClaim("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no such claim");
  EXPECT_EQ(token_.requests().size(), 1u);
}

TEST_F(FederationTest, ANotModifiedAnswerWaitsAMinuteWithJitterAndTriesAgain) {
  clock_.SetAutoAdvance(true);
  PlainCapture plain;
  const int64_t start = NowSeconds();
  token_.Push(CannedResponse{304, "", {}, ""});
  token_.Push(TokenAnswer(TokenExpiringAt(start + 3600)));
  auto client = NewClient();
  auto got = client->SecurityToken();
  ASSERT_TRUE(got.ok()) << got.error().Text();

  const base::Duration slept = clock_.total_slept();
  EXPECT_GE(slept, std::chrono::seconds(60));
  EXPECT_LE(slept, std::chrono::seconds(119));
  EXPECT_EQ(slept % std::chrono::seconds(1), base::Duration::zero());
  const auto lines = plain.lines();
  ASSERT_EQ(lines.size(), 2u) << plain.all();
  EXPECT_NE(lines[0].find("attempt: [1 out of 8] failed to call: <nil>"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("sleeping for duration before next get token call: " +
                          base::FormatDuration(slept)),
            std::string::npos)
      << lines[1];

  // Each attempt asks for a new session key; the token is bound to the last one.
  ASSERT_EQ(token_.requests().size(), 2u);
  EXPECT_NE(RequestedPublicKey(token_.requests()[0]), RequestedPublicKey(token_.requests()[1]));
  EXPECT_EQ(PublicKeyBody(*client->PrivateKey()), RequestedPublicKey(token_.requests()[1]));
}

TEST_F(FederationTest, EightNonErrorAnswersEndTheRenewal) {
  clock_.SetAutoAdvance(true);
  PlainCapture plain;
  token_.SetHandler([](const ReceivedRequest&) { return CannedResponse{304, "", {}, ""}; });
  auto client = NewClient();
  auto got = client->SecurityToken();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "failed to renew security token: failed to get a security token after 8 attempts, "
            "last answer: 304 Not Modified");
  EXPECT_EQ(token_.requests().size(), 8u);
  // 1+2+4+8+16+32+64 minutes, plus up to 59 s after each of the seven failed attempts.
  const base::Duration slept = clock_.total_slept();
  EXPECT_GE(slept, std::chrono::minutes(127));
  EXPECT_LE(slept, std::chrono::minutes(127) + std::chrono::seconds(7 * 59));
  EXPECT_EQ(plain.lines().size(), 14u);
  EXPECT_NE(plain.all().find("attempt: [7 out of 8] failed to call: <nil>"), std::string::npos);
  EXPECT_EQ(plain.all().find("attempt: [8 out of 8]"), std::string::npos);
}

TEST_F(FederationTest, ErrorAnswersAndBrokenConnectionsFailAtOnce) {
  struct Case {
    std::string name;
    CannedResponse answer;
    int want_status;  // 0: no answer at all
  };
  const Case kCases[] = {
      {"401", {401, "", {}, R"({"code":"NotAuthenticated","message":"signature mismatch"})"}, 401},
      {"400", {400, "", {}, R"({"code":"InvalidParameter","message":"bad body"})"}, 400},
      {"500", {500, "", {}, "not json"}, 500},
      {"503", {503, "", {}, ""}, 503},
      {"connection closed", {200, "", {}, "", /*close_without_answer=*/true}, 0},
  };
  for (const Case& c : kCases) {
    FakeTokenEndpoint endpoint;
    ScopedEnv env(std::string(kAuthClientRegionURLEnv), endpoint.url());
    endpoint.Push(c.answer);
    auto client = NewClient();
    auto got = client->SecurityToken();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text().rfind(
                  "failed to renew security token: failed to setup the auth client: ", 0),
              0u)
        << c.name << ": " << got.error().Text();
    EXPECT_EQ(endpoint.requests().size(), 1u) << c.name;
    EXPECT_EQ(clock_.total_slept(), base::Duration::zero()) << c.name;
    const common::ServiceFailure* failure = common::AsServiceFailure(got.error());
    if (c.want_status == 0) {
      EXPECT_EQ(failure, nullptr) << c.name;
    } else {
      ASSERT_NE(failure, nullptr) << c.name;
      EXPECT_EQ(failure->GetHTTPStatusCode(), c.want_status) << c.name;
    }
  }
}

TEST_F(FederationTest, UnusableTokenAnswersFailAndLeaveNoToken) {
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string want;
  };
  const std::string header = testing::Base64URL(R"({"alg":"RS256"})");
  const Case kCases[] = {
      {"body not json",
       {200, "", {}, R"({"token": eyJhbGciOi})"},
       "failed to renew security token: failed to unmarshal the response: parse error at line "
       "1, column 11: syntax error while parsing value - invalid literal"},
      {"empty body",
       {200, "", {}, ""},
       "failed to renew security token: failed to unmarshal the response: unexpected end of JSON "
       "input"},
      {"no token member",
       {200, "", {}, "{}"},
       "failed to renew security token: failed to get security token: parsing the token string "
       "failed: the given token string contains an invalid number of parts"},
      {"four parts", TokenAnswer("a.b.c.d"),
       "failed to renew security token: failed to get security token: parsing the token string "
       "failed: the given token string contains an invalid number of parts"},
      {"bad base64", TokenAnswer(header + ".e30*.sig"),
       "failed to renew security token: failed to get security token: parsing the token string "
       "failed: failed to decode the payload bytes: illegal base64 data at input byte 3"},
  };
  for (const Case& c : kCases) {
    auto client = NewClient();
    token_.Push(c.answer);
    auto got = client->SecurityToken();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // Nothing usable was cached: the next call exchanges again.
    const size_t before = token_.requests().size();
    token_.Push(TokenAnswer(TokenExpiringAt(NowSeconds() + 3600)));
    ASSERT_TRUE(client->SecurityToken().ok()) << c.name;
    EXPECT_EQ(token_.requests().size(), before + 1) << c.name;
    EXPECT_EQ(PublicKeyBody(*client->PrivateKey()), RequestedPublicKey(token_.requests().back()))
        << c.name;
  }
}

TEST_F(FederationTest, AFailedRenewalKeepsTheTokenAndKeyPairConsistent) {
  token_.Push(TokenAnswer(TokenExpiringAt(NowSeconds() + 3600)));
  auto supplier = std::make_shared<CountingSupplier>();
  auto client = NewClient(std::string(kTestTenancy), supplier);
  ASSERT_TRUE(client->SecurityToken().ok());
  const common::RSAPrivateKey first_key = *client->PrivateKey();

  clock_.Advance(std::chrono::seconds(3400));  // due for renewal
  // The renewal makes a new session key, then fails on the certificate.
  metadata_.Set("/vqt/v2/identity/cert.pem", CannedResponse{500, "", {}, "down"});
  auto failed = client->PrivateKey();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text().rfind(
                "failed to renew security token: failed to refresh leaf certificate: failed to "
                "renew certificate: failed to get certificate from ",
                0),
            0u)
      << failed.error().Text();
  EXPECT_EQ(supplier->refreshes, 2);
  EXPECT_NE(supplier->PrivateKey()->get(), first_key.get());

  // Once the service is back, the key handed out belongs to the token handed out.
  metadata_.ServeIdentity(Identity());
  token_.Push(TokenAnswer(TokenExpiringAt(NowSeconds() + 3600)));
  auto key = client->PrivateKey();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(PublicKeyBody(*key), RequestedPublicKey(token_.requests().back()));
  EXPECT_EQ(token_.requests().size(), 2u);
}

TEST_F(FederationTest, EarlyFailuresStopBeforeAnyTokenRequest) {
  {
    auto supplier = std::make_shared<CountingSupplier>();
    supplier->fail = true;
    auto client = NewClient(std::string(kTestTenancy), supplier);
    auto got = client->SecurityToken();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(),
              "failed to renew security token: failed to refresh session key: no entropy");
    EXPECT_TRUE(metadata_.requests().empty());
  }
  {
    auto client = NewClient("xrid1.tenancy.test..previous");
    auto got = client->SecurityToken();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(),
              "failed to renew security token: unexpected update of tenancy XRID in the leaf "
              "certificate. Previous tenancy: xrid1.tenancy.test..previous, Updated: " +
                  std::string(kTestTenancy));
  }
  {
    metadata_.Set("/vqt/v2/identity/intermediate.pem", CannedResponse{404, "", {}, "Not Found"});
    auto client = NewClient();
    auto got = client->SecurityToken();
    ASSERT_FALSE(got.ok());
    const std::string url = metadata_.root() + "/vqt/v2/identity/intermediate.pem";
    EXPECT_EQ(got.error().Text(),
              "failed to renew security token: failed to refresh intermediate certificate: "
              "failed to renew certificate: failed to get certificate from " +
                  url + ": HTTP Get failed: URL: " + url +
                  ", Status: 404 Not Found, Message: Not Found");
  }
  EXPECT_TRUE(token_.requests().empty());
}

TEST_F(FederationTest, ATenancyChangeAtRenewalIsRefused) {
  token_.SetHandler(
      [&](const ReceivedRequest&) { return TokenAnswer(TokenExpiringAt(NowSeconds() + 3600)); });
  auto client = NewClient();
  ASSERT_TRUE(client->SecurityToken().ok());
  const FakeIdentity moved("xrid1.tenancy.test..moved");
  metadata_.ServeIdentity(moved);
  clock_.Advance(std::chrono::seconds(3600));
  auto got = client->SecurityToken();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "failed to renew security token: unexpected update of tenancy XRID in the leaf "
            "certificate. Previous tenancy: " +
                std::string(kTestTenancy) + ", Updated: xrid1.tenancy.test..moved");
  EXPECT_EQ(token_.requests().size(), 1u);
}

TEST_F(FederationTest, ConcurrentCallersWaitForTheRenewalInProgress) {
  PlainCapture plain;
  const int64_t start = NowSeconds();
  token_.Push(CannedResponse{304, "", {}, ""});
  token_.Push(TokenAnswer(TokenExpiringAt(start + 3600)));
  auto client = NewClient();
  auto first = std::async(std::launch::async, [&] { return client->SecurityToken(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the renewal waits after its 304, lock held
  // The second caller asks while the first renewal is in progress and no token exists yet.
  // Once it sleeps, it waits for the lock: a caller that went past it would have renewed on
  // its own (a third request) or come back without the renewed key pair.
  std::promise<pid_t> second_tid;
  auto second = std::async(std::launch::async, [&] {
    second_tid.set_value(testutil::ThisThreadId());
    return client->PrivateKey();
  });
  ASSERT_TRUE(testutil::WaitUntilThreadSleeps(second_tid.get_future().get()));
  clock_.Advance(std::chrono::minutes(2));
  auto token = first.get();
  auto key = second.get();
  ASSERT_TRUE(token.ok()) << token.error().Text();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(token_.requests().size(), 2u);
  EXPECT_EQ(PublicKeyBody(*key), RequestedPublicKey(token_.requests()[1]));
}

TEST_F(FederationTest, NoSecretReachesALog) {
  auto sdk = std::make_shared<CaptureSDKLogger>(common::kLogLevelVerbose);
  common::ScopedSDKLoggerForTesting scoped(sdk);
  PlainCapture plain;
  const std::string token = TokenExpiringAt(NowSeconds() + 3600);
  token_.Push(TokenAnswer(token));
  auto client = NewClient();
  ASSERT_TRUE(client->SecurityToken().ok());
  // A failing exchange too: its error answer is dumped, the request body is not.
  clock_.Advance(std::chrono::hours(1));
  token_.Push(CannedResponse{401, "", {}, R"({"code":"NotAuthenticated","message":"no"})"});
  ASSERT_FALSE(client->SecurityToken().ok());

  const std::string logs = sdk->All() + plain.all();
  EXPECT_NE(logs.find("Renewing security token at: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("Security token renewed at: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("Dump Request"), std::string::npos) << logs;
  const std::string secrets[] = {
      token,
      token.substr(token.find('.') + 1, 20),
      PEMBody(Identity().leaf_key_pkcs1).substr(0, 40),
      PEMBody(Identity().leaf.cert_pem).substr(0, 40),  // the request body is never logged
      "PRIVATE KEY",
  };
  for (const std::string& s : secrets) {
    EXPECT_EQ(logs.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(logs.find("Signature version"), std::string::npos);
}

TEST_F(FederationTest, TheTokenClientsHostAndKeyProvider) {
  auto client = NewClient();
  EXPECT_EQ(client->auth_client().host, token_.url());
  EXPECT_EQ(client->auth_client().base_path, "v1/x509");
  EXPECT_FALSE(client->auth_client().dump_bodies);

  // Before the first renewal the leaf has not been fetched.
  auto key = client->PrivateRSAKey();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text(),
            "can not read private key from leaf certificate. Likely an error in the metadata "
            "service");
  ASSERT_FALSE(leaf_->Refresh());
  EXPECT_EQ(*client->KeyID(), std::string(kTestTenancy) + "/fed-x509/" +
                                  CertificateFingerprint(Identity().leaf.cert));
  ASSERT_TRUE(client->PrivateRSAKey().ok());

  struct Case {
    std::optional<std::string> env;
    std::string want_host;
    std::string want_endpoint;
  };
  const Case kCases[] = {
      {std::nullopt, "auth.novaris-aldport-1.tovrikcloud.com",
       "https://auth.novaris-aldport-1.tovrikcloud.com"},
      {"auth.example.test", "auth.example.test", "https://auth.example.test"},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"", "", "https://"},
  };
  for (const Case& c : kCases) {
    ScopedEnv env(std::string(kAuthClientRegionURLEnv), c.env);
    auto other = NewClient();
    EXPECT_EQ(other->auth_client().host, c.want_host) << c.env.value_or("<unset>");
    EXPECT_EQ(other->auth_client().Endpoint(), c.want_endpoint) << c.env.value_or("<unset>");
  }
}

TEST_F(FederationTest, AFailingModifierStopsConstruction) {
  auto leaf = std::make_shared<URLBasedX509CertificateRetriever>(
      "http://127.0.0.1:9/c", "http://127.0.0.1:9/k", "",
      common::NewInstanceMetadataDispatcher(kMetadataFetchTimeout));
  auto got = X509FederationClient::New(
      std::string(kRegion), std::string(kTestTenancy), leaf, {},
      {[](std::shared_ptr<common::HTTPRequestDispatcher>)
           -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
        return base::Error::New("bad ca file");
      }});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "failed to modify client: bad ca file");
}

TEST(FederationRequestTest, SanitizesPEMTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n", "MIIBAAAA"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n", "MIIB"},
      {"-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n", "\rMIIB\r\r"},
      {"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n",
       "AB"},
      {"-----BEGIN RSA PRIVATE KEY-----\nX\n", "-----BEGIN RSA PRIVATE KEY-----X"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(SanitizeCertificateString(c.in), c.want) << c.in;
}

TEST(FederationRequestTest, LeavesOutEmptyMembers) {
  base::FakeClock clock;
  struct Case {
    X509FederationDetails details;
    std::string want;
  };
  const Case kCases[] = {
      {{"CERT", "KEY", {}}, R"({"certificate":"CERT","publicKey":"KEY"})"},
      {{"CERT", "KEY", {"I1", "I2"}},
       R"({"certificate":"CERT","intermediateCertificates":["I1","I2"],"publicKey":"KEY"})"},
      {{"", "", {}}, "{}"},
  };
  for (const Case& c : kCases) {
    auto r = MakeX509FederationRequest(c.details, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->url.path, "");
    auto body = r->body->ReadAll();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, c.want);
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(c.want.size()));
    EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->header.Get("Date"), base::FormatHTTPDate(clock.Now()));
  }
}

TEST(SessionKeySupplierTest, EveryRefreshMakesANew2048BitPair) {
  InMemorySessionKeySupplier supplier;
  EXPECT_FALSE(supplier.PrivateKey().has_value());
  EXPECT_FALSE(supplier.PublicKeyPemRaw().has_value());
  ASSERT_FALSE(supplier.Refresh());
  const common::RSAPrivateKey first = *supplier.PrivateKey();
  EXPECT_EQ(first.Bits(), 2048);
  EXPECT_EQ(supplier.PublicKeyPemRaw(), *first.PublicKeyPEM());
  EXPECT_EQ(supplier.PublicKeyPemRaw()->rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  ASSERT_FALSE(supplier.Refresh());
  EXPECT_NE(*supplier.PublicKeyPemRaw(), *first.PublicKeyPEM());
  EXPECT_EQ(EVP_PKEY_eq(supplier.PrivateKey()->get(), first.get()), 0);
}

}  // namespace
}  // namespace vezevodu::auth
