/*
 * Checks the metadata fetch, the dispatcher modifiers, the certificate helpers and the URL-based
 * certificate retriever. The fetch and retriever tests mostly run real HTTP against a loopback
 * server that answers by request target, so they cover the whole path from URL to parsed result; a
 * function dispatcher stands in where the request itself is examined. Error texts are mostly
 * compared in full, so a change of wording in the code needs a change here. One shared identity
 * supplies the certificates and keys, and tests must treat it as read-only.
 */
#include "agent/zeq/auth/certificate_retriever.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agent/zeq/auth/metadata_fetch.h"
#include "agent/zeq/auth/tests/auth_testutil.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/imds.h"

namespace vezevodu::auth {
namespace {

using common::testing::CannedResponse;
using common::testing::CaptureSDKLogger;
using common::testing::LoopbackServer;
using common::testing::MakeCertWithSubject;
using common::testing::ReceivedRequest;
using testing::FakeIdentity;

// Uses the same time limit as the fetch itself; each call makes a separate request for a
// dispatcher, so tests keep none between them.
std::shared_ptr<common::HTTPRequestDispatcher> MetadataDispatcher() {
  return common::NewInstanceMetadataDispatcher(kMetadataFetchTimeout);
}

// One identity for the whole file: RSA key generation is slow.
const FakeIdentity& Identity() {
  // Built on first use and deliberately not deleted, so references to it hold until the process
  // ends.
  static const FakeIdentity* identity = new FakeIdentity();
  return *identity;
}

// A loopback server whose answers are set per request target.
class PathServer {
 public:
  // The callback uses the map and the mutex, so server_ is declared last: members are built in
  // order of declaration and destroyed in reverse, and both exist for as long as the server does.
  PathServer() : server_([this](const ReceivedRequest& r) { return Answer(r); }) {}
  void Set(const std::string& target, CannedResponse answer) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(answer);
  }
  std::string url(const std::string& target) const { return server_.url() + target; }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  CannedResponse Answer(const ReceivedRequest& r) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(r.target);
    // A target without an answer gives 404 rather than failing the test, so a mistyped path shows
    // up as a failed fetch.
    return it == answers_.end() ? CannedResponse{404, "", {}, "Not Found"} : it->second;
  }
  std::mutex mu_;
  std::map<std::string, CannedResponse> answers_;
  LoopbackServer server_;
};

TEST(HttpGetTest, ReturnsTheBodyOfA200WithTheBearerHeader) {
  PathServer server;
  server.Set("/vqt/v2/instance/region", {200, "", {}, "apt"});
  auto got = HttpGet(*MetadataDispatcher(), server.url("/vqt/v2/instance/region"));
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  EXPECT_EQ(got.body, "apt");
  EXPECT_EQ(got.status_code, 200);
  // Exactly one request: the fetch must neither probe first nor repeat a success.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].Header("Authorization"), "Bearer Tovrik");
}

TEST(HttpGetTest, EveryOtherStatusFailsWithTheAnswer) {
  PathServer server;
  struct Case {
    int status;
    std::string body;
    std::string want_status;
  };
  // 203 and 204 show that a 2xx code other than 200 is a failure even when it carries a usable
  // body, as "apt" here. The 301 shows that a redirect answer is reported as it stands.
  const Case kCases[] = {
      {204, "", "204 No Content"},
      {203, "apt", "203 Non-Authoritative Information"},
      {404, "no such resource", "404 Not Found"},
      {500, "{\"code\":\"InternalError\"}", "500 Internal Server Error"},
      {301, "moved", "301 Moved Permanently"},
  };
  for (const Case& c : kCases) {
    server.Set("/r", {c.status, "", {}, c.body});
    const std::string url = server.url("/r");
    auto got = HttpGet(*MetadataDispatcher(), url);
    ASSERT_FALSE(got.error.ok()) << c.status;
    EXPECT_EQ(got.error.Text(), "HTTP Get failed: URL: " + url + ", Status: " + c.want_status +
                                    ", Message: " + c.body);
    EXPECT_EQ(got.status_code, c.status);
    // The text is quoted in the error only; the body field must be empty so that a caller who
    // overlooks the error gets no data.
    EXPECT_EQ(got.body, "");
  }
}

TEST(HttpGetTest, NeverQuotesAPrivateKeyFromAFailedAnswer) {
  PathServer server;
  // A 206 is a failure that can still carry the real resource, so here the error path holds a
  // complete key. The status must still be named while the whole message body is replaced.
  server.Set("/vqt/v2/identity/key.pem", {206, "", {}, Identity().leaf_key_pkcs1});
  const std::string url = server.url("/vqt/v2/identity/key.pem");
  auto got = HttpGet(*MetadataDispatcher(), url);
  ASSERT_FALSE(got.error.ok());
  EXPECT_EQ(got.error.Text(),
            "HTTP Get failed: URL: " + url +
                ", Status: 206 Partial Content, Message: <withheld: the answer holds a private "
                "key>");
}

TEST(HttpGetTest, ATransportFailureHasStatusZero) {
  std::string url;
  {
    // The server lives only inside this block. Its URL stays well formed, but nothing listens
    // there when the fetch starts, so the failure comes from the connection and not from parsing.
    LoopbackServer gone(nullptr);
    url = gone.url() + "/vqt/v2/instance/region";
  }
  auto got = HttpGet(*MetadataDispatcher(), url);
  ASSERT_FALSE(got.error.ok());
  EXPECT_EQ(got.status_code, 0);
  EXPECT_FALSE(got.error.Text().empty());
}

TEST(HttpGetTest, GoesDirectAndBounded) {
  common::HTTPRequest seen;
  common::FuncDispatcher fake(
      [&](const common::HTTPRequest& r) -> base::Result<common::ResponsePtr> {
        // The request is copied out of the callback so that its options can be examined after
        // HttpGet has returned. No connection is made, so the address in the URL need not answer.
        seen = r;
        return common::testing::MakeResponse(200, "x");
      });
  auto got = HttpGet(fake, "http://127.0.0.1:9/vqt/v2/identity/cert.pem");
  ASSERT_TRUE(got.error.ok());
  EXPECT_TRUE(seen.options.bypass_proxy);
  ASSERT_TRUE(seen.options.timeout.has_value());
  EXPECT_EQ(*seen.options.timeout, kMetadataFetchTimeout);
  // The background context sets no deadline, which leaves the timeout option as the only limit on
  // the fetch.
  EXPECT_FALSE(seen.context.Deadline().has_value());
  EXPECT_EQ(seen.url.host, "127.0.0.1:9");
  EXPECT_EQ(seen.url.path, "/vqt/v2/identity/cert.pem");
}

TEST(HttpGetTest, DumpsStatusAndHeadersButNeverTheBody) {
  auto capture = std::make_shared<CaptureSDKLogger>(common::kLogLevelVerbose);
  // The capturing logger must be in place before the fetch, because the dump is written while
  // HttpGet runs.
  common::ScopedSDKLoggerForTesting scoped(capture);
  PathServer server;
  server.Set("/vqt/v2/identity/key.pem", {200, "", {{"X-Test", "1"}}, Identity().leaf_key_pkcs1});
  auto got = HttpGet(*MetadataDispatcher(), server.url("/vqt/v2/identity/key.pem"));
  ASSERT_TRUE(got.error.ok());
  EXPECT_TRUE(capture->Contains("Dump Response HTTP/1.1 200 OK\r\n")) << capture->All();
  EXPECT_TRUE(capture->Contains("X-Test: 1")) << capture->All();
  // The status line and header found above prove that a dump was written, so the missing key text
  // means the body was left out and not that logging was off.
  EXPECT_FALSE(capture->Contains("PRIVATE KEY")) << capture->All();
}

TEST(ApplyDispatcherModifiersTest, AppliesInOrderAndStopsAtTheFirstFailure) {
  auto base = std::make_shared<common::testing::RecordingDispatcher>();
  std::vector<std::string> order;
  DispatcherModifiers modifiers = {
      [&](std::shared_ptr<common::HTTPRequestDispatcher> d)
          -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
        order.push_back("first");
        // The first modifier must receive the very dispatcher that was passed in, not a copy or a
        // wrapper.
        EXPECT_EQ(d, base);
        return d;
      },
      [&](std::shared_ptr<common::HTTPRequestDispatcher> d)
          -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
        order.push_back("second");
        return d;
      },
  };
  auto got = ApplyDispatcherModifiers(base, modifiers);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, base);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));

  auto capture = std::make_shared<CaptureSDKLogger>(common::kLogLevelDebug);
  common::ScopedSDKLoggerForTesting scoped(capture);
  // Inserted at index 1, the failing modifier sits between the two others: "first" runs, this one
  // fails, and "second" must not run.
  modifiers.insert(modifiers.begin() + 1,
                   [](std::shared_ptr<common::HTTPRequestDispatcher>)
                       -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
                     return base::Error::New("no such option");
                   });
  // The successful run left two entries, which would hide whether "second" ran again.
  order.clear();
  auto failed = ApplyDispatcherModifiers(base, modifiers);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "no such option");
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  EXPECT_TRUE(capture->Contains(
      "An error occurred when attempting to modify the dispatcher. Error was: no such option"));

  // The third way to fail: the modifier reports success but hands over a null pointer, which must
  // become an error and not reach the caller as a dispatcher.
  auto null = ApplyDispatcherModifiers(
      base, {[](std::shared_ptr<common::HTTPRequestDispatcher>)
                 -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
        return std::shared_ptr<common::HTTPRequestDispatcher>();
      }});
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().Text(), "the dispatcher modifier returned no dispatcher");
}

TEST(CertificateTest, FingerprintIsSHA1OfTheDERInColonHex) {
  const auto& cert = Identity().leaf.cert;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The expected value is computed with OpenSSL directly, so the test does not depend on the
  // helper it checks.
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha1(), md, &n), 1);
  ASSERT_EQ(n, 20u);
  std::string want;
  for (unsigned int i = 0; i < n; ++i) want += fmt::format("{}{:02x}", i ? ":" : "", md[i]);
  const std::string got = CertificateFingerprint(cert);
  EXPECT_EQ(got, want);
  // 20 bytes give 40 hex digits and 19 colons between them, 59 characters in all.
  EXPECT_EQ(got.size(), 59u);
}

TEST(CertificateTest, TenancyComesFromTheFirstMatchingSubjectAttribute) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> subject;
    std::string want;
  };
  // The prefix must match exactly, at the start and with its colon. "prefix alone" matches with
  // nothing after the colon, so the search ends there with an empty result and "later" is not
  // used. "too short" lacks the colon, is no match, and the search goes on to "later".
  const Case kCases[] = {
      {"organisational unit",
       {{"CN", "i"}, {"OU", "vqt-tenant:xrid1.tenancy.a"}},
       "xrid1.tenancy.a"},
      {"any attribute", {{"O", "vqt-tenant:t-in-o"}, {"CN", "i"}}, "t-in-o"},
      {"first of two", {{"OU", "vqt-tenant:first"}, {"OU", "vqt-tenant:second"}}, "first"},
      {"none", {{"CN", "i"}, {"OU", "vqt-instance:i"}}, ""},
      {"prefix alone", {{"OU", "vqt-tenant:"}, {"OU", "vqt-tenant:later"}}, ""},
      {"too short", {{"OU", "vqt-tenant"}, {"OU", "vqt-tenant:later"}}, "later"},
      {"not at the start", {{"OU", "x-vqt-tenant:no"}}, ""},
      {"letter case counts", {{"OU", "VQT-TENANT:no"}}, ""},
  };
  for (const Case& c : kCases) {
    auto cert = MakeCertWithSubject(c.subject);
    EXPECT_EQ(TenancyIDFromCertificate(cert.cert), c.want) << c.name;
  }
  // A null certificate gives the same empty answer as one without a tenancy.
  EXPECT_EQ(TenancyIDFromCertificate(nullptr), "");
}

TEST(CertificateTest, ParsesTheFirstPEMBlockOfAnyLabel) {
  const std::string der = CertificateDER(Identity().leaf.cert);
  // The second certificate must not matter, nor text before the block.
  auto got = ParseCertificatePEM("garbage first\n" + Identity().leaf.cert_pem +
                                 Identity().intermediate.cert_pem);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Comparing the DER bytes shows which of the two certificates was taken; the leaf comes first in
  // the text, so it must win.
  EXPECT_EQ(CertificateDER(*got), der);

  std::string relabelled = Identity().leaf.cert_pem;
  for (std::string from : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
    // Keeps the first word and puts a new label after it, so "BEGIN CERTIFICATE" becomes "BEGIN
    // X509 CERTIFICATE" and the END line changes to match. Both must change, since PEM needs the
    // same label at both ends.
    relabelled.replace(relabelled.find(from), from.size(),
                       from.substr(0, from.find(' ')) + " X509 CERTIFICATE");
  }
  auto other_label = ParseCertificatePEM(relabelled);
  ASSERT_TRUE(other_label.ok()) << other_label.error().Text();
  EXPECT_EQ(CertificateDER(*other_label), der);
}

TEST(CertificateTest, RejectsWhatIsNotACertificate) {
  // Text without a PEM block and empty text must give the same error.
  for (const std::string text : {"not a certificate", ""}) {
    auto not_pem = ParseCertificatePEM(text);
    ASSERT_FALSE(not_pem.ok()) << text;
    EXPECT_EQ(not_pem.error().Text(), "failed to parse the new certificate, not valid pem data")
        << text;
  }

  // A PEM block whose bytes are a key, not a certificate.
  auto key = ParseCertificatePEM(Identity().leaf_key_pkcs1);
  ASSERT_FALSE(key.ok());
  // Only the prefix is compared, since the rest is the reason given for the failed parse.
  EXPECT_EQ(key.error().Text().rfind("failed to parse the new certificate: ", 0), 0u)
      << key.error().Text();
  // The input was a private key, so the error must not repeat even its PEM label.
  EXPECT_EQ(key.error().Text().find("PRIVATE"), std::string::npos);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server, an
// empty request log and good answers for both targets. Tests replace single answers with Set.
class RetrieverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Set("/cert.pem", {200, "", {}, Identity().leaf.cert_pem});
    server_.Set("/key.pem", {200, "", {}, Identity().leaf_key_pkcs1});
  }
  URLBasedX509CertificateRetriever Leaf() {
    return URLBasedX509CertificateRetriever(server_.url("/cert.pem"), server_.url("/key.pem"), "",
                                            MetadataDispatcher());
  }
  PathServer server_;
};

TEST_F(RetrieverTest, HoldsNothingBeforeTheFirstRefresh) {
  auto leaf = Leaf();
  EXPECT_EQ(leaf.Certificate(), nullptr);
  EXPECT_FALSE(leaf.CertificatePemRaw().has_value());
  EXPECT_FALSE(leaf.PrivateKey().has_value());
  EXPECT_FALSE(leaf.PrivateKeyPemRaw().has_value());
  // Building a retriever must not touch the network; only Refresh fetches.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RetrieverTest, RefreshFetchesCertificateAndKey) {
  // The same RSA key in its two PEM wrappings, PKCS#1 and PKCS#8; both must load as the same key.
  for (const std::string& key_pem :
       {Identity().leaf_key_pkcs1, common::testing::PKCS8PEM(Identity().leaf.key.get())}) {
    server_.Set("/key.pem", {200, "", {}, key_pem});
    auto leaf = Leaf();
    // An error converts to true, so false means that Refresh succeeded. The failure message shows
    // only the first 30 characters of the key text, enough to tell the two wrappings apart.
    ASSERT_FALSE(leaf.Refresh()) << key_pem.substr(0, 30);
    EXPECT_EQ(CertificateDER(leaf.Certificate()), CertificateDER(Identity().leaf.cert));
    EXPECT_EQ(leaf.CertificatePemRaw(), Identity().leaf.cert_pem);
    // The PEM text is kept exactly as served, not written anew from the parsed key, so it differs
    // between the two rounds.
    EXPECT_EQ(leaf.PrivateKeyPemRaw(), key_pem);
    ASSERT_TRUE(leaf.PrivateKey().has_value());
    // EVP_PKEY_eq returns 1 for equal keys and zero or a negative value otherwise, hence the
    // comparison with 1.
    EXPECT_EQ(EVP_PKEY_eq(leaf.PrivateKey()->get(), Identity().leaf.key.get()), 1);
  }
}

TEST_F(RetrieverTest, WithoutAKeyURLOnlyTheCertificateIsFetched) {
  server_.Set("/intermediate.pem", {200, "", {}, Identity().intermediate.cert_pem});
  URLBasedX509CertificateRetriever intermediate(server_.url("/intermediate.pem"), "", "",
                                                MetadataDispatcher());
  ASSERT_FALSE(intermediate.Refresh());
  EXPECT_EQ(intermediate.CertificatePemRaw(), Identity().intermediate.cert_pem);
  EXPECT_FALSE(intermediate.PrivateKey().has_value());
  EXPECT_FALSE(intermediate.PrivateKeyPemRaw().has_value());
  // A single request proves that the empty key URL was skipped and not fetched.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/intermediate.pem");
}

TEST_F(RetrieverTest, BadAnswersFailAndKeepTheLastGoodValues) {
  auto leaf = Leaf();
  // A good refresh comes first, so that the failures below have values to preserve.
  ASSERT_FALSE(leaf.Refresh());
  const std::string cert_url = server_.url("/cert.pem");
  const std::string key_url = server_.url("/key.pem");
  auto ec_key = common::testing::NewECKey();
  struct Case {
    std::string name;
    CannedResponse cert;
    CannedResponse key;
    std::string want;
  };
  // The first three rows pair a bad certificate with a good key, and the other five a good
  // certificate with a bad key, so each row has one cause of failure. The expected texts are built
  // from the inside out: the fetch or parse error, then what was being read, then which renewal
  // failed.
  const Case kCases[] = {
      {"certificate 204",
       {204, "", {}, ""},
       {200, "", {}, Identity().leaf_key_pkcs1},
       "failed to renew certificate: failed to get certificate from " + cert_url +
           ": HTTP Get failed: URL: " + cert_url + ", Status: 204 No Content, Message: "},
      {"certificate 500",
       {500, "", {}, "oops"},
       {200, "", {}, Identity().leaf_key_pkcs1},
       "failed to renew certificate: failed to get certificate from " + cert_url +
           ": HTTP Get failed: URL: " + cert_url +
           ", Status: 500 Internal Server Error, "
           "Message: oops"},
      {"garbage certificate",
       {200, "", {}, "-----BEGIN nonsense"},
       {200, "", {}, Identity().leaf_key_pkcs1},
       "failed to renew certificate: failed to parse the new certificate, not valid pem data"},
      {"key 404",
       {200, "", {}, Identity().leaf.cert_pem},
       {404, "", {}, "Not Found"},
       "failed to renew private key: failed to get private key from " + key_url +
           ": HTTP Get failed: URL: " + key_url + ", Status: 404 Not Found, Message: Not Found"},
      {"garbage key",
       {200, "", {}, Identity().leaf.cert_pem},
       {200, "", {}, "not a key"},
       "failed to renew private key: failed to parse the new private key: PEM data was not "
       "found in buffer"},
      {"EC key in PKCS#8",
       {200, "", {}, Identity().leaf.cert_pem},
       {200, "", {}, common::testing::PKCS8PEM(ec_key.get())},
       "failed to renew private key: failed to parse the new private key: unsupportesd private "
       "key type in PKCS8 wrapping"},
      {"EC key",
       {200, "", {}, Identity().leaf.cert_pem},
       {200, "", {}, common::testing::PKCS1PEM(ec_key.get())},
       "failed to renew private key: failed to parse the new private key: failed to parse "
       "private key"},
      {"encrypted key",
       {200, "", {}, Identity().leaf.cert_pem},
       {200, "", {}, common::testing::EncryptedLegacyPEM(Identity().leaf.key.get(), "pw")},
       "failed to renew private key: failed to parse the new private key: private key password "
       "is required for encrypted private keys"},
  };
  // A valid certificate that differs from the one already held. With the same certificate in both
  // places, a Refresh that stored it before checking the key would go unnoticed.
  const auto other = MakeCertWithSubject({{"CN", "other"}});
  for (const Case& c : kCases) {
    // In the five key rows the served certificate is swapped for the other one; the rows with a
    // bad certificate keep their own.
    CannedResponse cert = c.cert;
    // A good certificate beside a bad key must not be taken either.
    if (cert.status == 200 && cert.body == Identity().leaf.cert_pem) cert.body = other.cert_pem;
    server_.Set("/cert.pem", cert);
    server_.Set("/key.pem", c.key);
    // One retriever goes through all the rows, so the values must survive eight failures in a row
    // and not just one.
    base::Error err = leaf.Refresh();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    // Certificate, both PEM texts and the parsed key must all still be those of the first refresh;
    // a mix of old and new would pair a certificate with a key that does not belong to it.
    EXPECT_EQ(CertificateDER(leaf.Certificate()), CertificateDER(Identity().leaf.cert)) << c.name;
    EXPECT_EQ(leaf.CertificatePemRaw(), Identity().leaf.cert_pem) << c.name;
    EXPECT_EQ(leaf.PrivateKeyPemRaw(), Identity().leaf_key_pkcs1) << c.name;
    ASSERT_TRUE(leaf.PrivateKey().has_value());
    EXPECT_EQ(EVP_PKEY_eq(leaf.PrivateKey()->get(), Identity().leaf.key.get()), 1) << c.name;
  }
}

}  // namespace
}  // namespace vezevodu::auth
