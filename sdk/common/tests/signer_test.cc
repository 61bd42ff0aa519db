#include "sdk/common/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sdk/common/client.h"
#include "sdk/common/marshal.h"
#include "sdk/common/tests/testutil.h"

namespace vezevodu::common {
namespace {

using testing::FakeProvider;
using testing::RecordingDispatcher;
using testing::VerifyRSASHA256;

constexpr std::string_view kDate = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr std::string_view kDataPlaneHost = "bastion-dp.novaris-aldport-1.tovrikcloud.com";
constexpr std::string_view kControlPlaneHost = "bastion-cp.novaris-aldport-1.tovrikcloud.com";
constexpr std::string_view kAuthHost = "auth.novaris-aldport-1.tovrikcloud.com";

// The request as the call flow prepares it: the client's host, base path and date.
HTTPRequest Prepared(std::string_view method, std::string_view path, std::string_view host,
                     std::string_view base_path, base::FakeClock& clock) {
  HTTPRequest r = MakeDefaultHTTPRequest(method, path, clock);
  BaseClient c;
  c.user_agent = "test-agent";
  c.host = std::string(host);
  c.base_path = std::string(base_path);
  c.clock = &clock;
  EXPECT_FALSE(c.PrepareRequest(r));
  return r;
}

// The signature parameter of an "Authorization" value, checking the rest of its form.
std::string SignatureOf(const std::string& authorization, const std::string& headers,
                        const std::string& key_id) {
  const std::string prefix = "Signature version=\"1\",headers=\"" + headers + "\",keyId=\"" +
                             key_id + "\",algorithm=\"rsa-sha256\",signature=\"";
  EXPECT_EQ(authorization.substr(0, prefix.size()), prefix) << authorization;
  EXPECT_EQ(authorization.back(), '"');
  return authorization.substr(prefix.size(), authorization.size() - prefix.size() - 1);
}

class SignerTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1700000000))};
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
};

// One request of each kind that is signed: the data plane's GET, the control plane's PUT
// with a body, and the token request, whose signature leaves the host out.
TEST_F(SignerTest, SigningStringAndSignature) {
  using MakeSigner =
      std::function<std::shared_ptr<HTTPRequestSigner>(std::shared_ptr<KeyProvider>)>;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string_view host;
    std::string base_path;
    std::string body;  // JSON; empty for none
    MakeSigner make_signer;
    std::string want;  // the signing string
    std::string want_headers;
    std::string want_length;     // Content-Length after signing
    std::string want_body_hash;  // empty: not hashed, no X-Content-SHA256
  };
  const Case kCases[] = {
      {"data plane GET", "GET", "/targetHosts/sessions", kDataPlaneHost, "20210331", "",
       [](std::shared_ptr<KeyProvider> p) -> std::shared_ptr<HTTPRequestSigner> {
         return std::make_shared<RequestSigner>(p, DefaultGenericHeaders(), DefaultBodyHeaders(),
                                                DefaultBodyHashPredicate);
       },
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n"
       "(request-target): get /20210331/targetHosts/sessions\n"
       "host: bastion-dp.novaris-aldport-1.tovrikcloud.com",
       "date (request-target) host",
       // A GET is not hashed: the length header stays as it was.
       "0", ""},
      {"control plane PUT", "PUT", "/sessions/action/updateSessions", kControlPlaneHost, "20210331",
       R"({"items":[{"sessionId":"xrid1.bastionsession.zc1.apt.aaaas1","lifecycleState":"ACTIVE",
                    "lifecycleDetails":"0000"}]})",
       [](std::shared_ptr<KeyProvider> p) { return DefaultRequestSigner(p); },
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n"
       "(request-target): put /20210331/sessions/action/updateSessions\n"
       "host: bastion-cp.novaris-aldport-1.tovrikcloud.com\n"
       "content-length: 115\n"
       "content-type: application/json\n"
       "x-content-sha256: s4/gH/0AbvOAjQIN6RRALPpJPiDl9DzZB/RT66oV5RU=",
       "date (request-target) host content-length content-type x-content-sha256", "115",
       "s4/gH/0AbvOAjQIN6RRALPpJPiDl9DzZB/RT66oV5RU="},
      {"token POST without host", "POST", "", kAuthHost, "v1/x509",
       R"({"publicKey":"MIIBpub","certificate":"MIIBcert",
           "intermediateCertificates":["MIIBinter"]})",
       [](std::shared_ptr<KeyProvider> p) {
         return RequestSignerWithGenericHeaders(p, GenericHeadersWithoutHost());
       },
       "date: Tue, 14 Nov 2023 22:13:20 GMT\n"
       "(request-target): post /v1/x509\n"
       "content-length: 89\n"
       "content-type: application/json\n"
       "x-content-sha256: m8+MoFSHjElzxDBCgahT6DB0xSxdOl0cKr8fGNkfTYQ=",
       "date (request-target) content-length content-type x-content-sha256", "89",
       "m8+MoFSHjElzxDBCgahT6DB0xSxdOl0cKr8fGNkfTYQ="},
  };
  for (const Case& c : kCases) {
    auto provider = std::make_shared<FakeProvider>();
    HTTPRequest r = Prepared(c.method, c.path, c.host, c.base_path, clock_);
    if (c.body.empty()) {
      r.header.Set("Content-Length", "0");
    } else {
      ASSERT_FALSE(SetJSONBody(r, nlohmann::json::parse(c.body))) << c.name;
    }
    std::shared_ptr<HTTPRequestSigner> signer = c.make_signer(provider);
    ASSERT_FALSE(signer->Sign(r)) << c.name;
    if (auto plain = std::dynamic_pointer_cast<RequestSigner>(signer)) {
      EXPECT_EQ(plain->SigningString(r), c.want) << c.name;
    }
    const std::string sig =
        SignatureOf(r.header.Get("Authorization"), c.want_headers, "tenancy/user/fingerprint");
    EXPECT_EQ(sig.size(), 344u) << c.name;  // 256 bytes in base64
    EXPECT_TRUE(VerifyRSASHA256(provider->key.get(), c.want, sig)) << c.name;
    EXPECT_FALSE(VerifyRSASHA256(provider->key.get(), c.want + " ", sig)) << c.name;
    EXPECT_EQ(r.header.Has("X-Content-SHA256"), !c.want_body_hash.empty()) << c.name;
    EXPECT_EQ(r.header.Get("X-Content-SHA256"), c.want_body_hash) << c.name;
    EXPECT_EQ(r.header.Get("Content-Length"), c.want_length) << c.name;
    if (!c.body.empty()) {
      // The body survives hashing.
      auto body = r.body->ReadAll();
      ASSERT_TRUE(body.ok()) << c.name;
      EXPECT_EQ(std::to_string(body->size()), c.want_length) << c.name;
    }
    // The key is asked for before the key id.
    EXPECT_THAT(provider->calls(), ::testing::ElementsAre("PrivateRSAKey", "KeyID")) << c.name;
  }
}

TEST_F(SignerTest, SigningStringEdgeCases) {
  RequestSigner signer(provider_, DefaultGenericHeaders(), DefaultBodyHeaders(),
                       DefaultBodyHashPredicate);
  struct Case {
    std::string method;
    std::string url;
    std::string want_target_and_host;
  };
  const Case cases[] = {
      {"GET", "https://h.test/a b/c", "(request-target): get /a%20b/c\nhost: h.test"},
      {"GET", "https://h.test/list?a=1", "(request-target): get /list?a=1\nhost: h.test"},
      {"GET", "https://h.test:8443", "(request-target): get /\nhost: h.test:8443"},
      {"DELETE", "https://h.test/x%2Fy", "(request-target): delete /x%2Fy\nhost: h.test"},
  };
  for (const Case& c : cases) {
    HTTPRequest r;
    r.method = c.method;
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    r.url = *u;
    r.header.Set("Date", std::string(kDate));
    EXPECT_EQ(signer.SigningString(r),
              "date: Tue, 14 Nov 2023 22:13:20 GMT\n" + c.want_target_and_host)
        << c.url;
  }
  // The request's own host field stands in for an empty URL host; an absent header is
  // signed with an empty value.
  HTTPRequest r;
  r.method = "GET";
  r.url.SetPath("/p");
  r.host = "fallback.test";
  EXPECT_EQ(signer.SigningString(r), "date: \n(request-target): get /p\nhost: fallback.test");
}

TEST_F(SignerTest, BodyHashPredicateIsCaseSensitive) {
  struct Case {
    std::string method;
    bool hashed;
  };
  const Case cases[] = {{"POST", true}, {"PUT", true},     {"PATCH", true}, {"post", false},
                        {"GET", false}, {"DELETE", false}, {"Put", false}};
  for (const Case& c : cases) {
    HTTPRequest r;
    r.method = c.method;
    r.url.host = "h.test";
    r.body = NewBytesBody("{}");
    ASSERT_FALSE(DefaultRequestSigner(provider_)->Sign(r)) << c.method;
    EXPECT_EQ(r.header.Has("X-Content-SHA256"), c.hashed) << c.method;
    EXPECT_EQ(r.header.Get("Authorization").find("content-length") != std::string::npos, c.hashed)
        << c.method;
  }
}

TEST_F(SignerTest, EmptyPutHashesTheEmptyInput) {
  HTTPRequest r;
  r.method = "PUT";
  r.url.host = "h.test";
  r.content_length = 99;
  ASSERT_FALSE(DefaultRequestSigner(provider_)->Sign(r));
  EXPECT_EQ(r.header.Get("Content-Length"), "0");
  EXPECT_EQ(r.content_length, 0);
  EXPECT_EQ(r.header.Get("X-Content-SHA256"), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_NE(r.header.Get("Authorization")
                .find("headers=\"date (request-target) host content-length content-type "
                      "x-content-sha256\""),
            std::string::npos);
}

TEST_F(SignerTest, FailuresLeaveTheRequestUnsigned) {
  {
    HTTPRequest r;
    r.method = "POST";
    r.body = testing::FailingBody("disk on fire");
    base::Error err = DefaultRequestSigner(provider_)->Sign(r);
    EXPECT_EQ(err.Text(), "can not read body of request while calculating body hash: disk on fire");
    EXPECT_FALSE(r.header.Has("Authorization"));
  }
  for (const std::string failing : {"PrivateRSAKey", "KeyID"}) {
    auto p = std::make_shared<FakeProvider>();
    p->fail_on = failing;
    HTTPRequest r;
    base::Error err = DefaultRequestSigner(p)->Sign(r);
    EXPECT_TRUE(err.Is(p->fail_error)) << failing;
    EXPECT_FALSE(r.header.Has("Authorization")) << failing;
  }
  {
    // A key that is not RSA cannot sign.
    auto p = std::make_shared<FakeProvider>();
    p->key = RSAPrivateKey(testing::NewECKey());
    HTTPRequest r;
    base::Error err = DefaultRequestSigner(p)->Sign(r);
    EXPECT_EQ(err.Text(),
              "can not compute signature while signing the request the private key is not an "
              "RSA key: ");
    EXPECT_FALSE(r.header.Has("Authorization"));
  }
}

TEST_F(SignerTest, SignatureOverDelegationTokenHeader) {
  std::vector<std::string> headers = DefaultGenericHeaders();
  headers.push_back("vqt-obo-token");
  RequestSigner signer(provider_, headers, DefaultBodyHeaders(), DefaultBodyHashPredicate);
  HTTPRequest r;
  r.url.host = "h.test";
  r.header.Set("Date", std::string(kDate));
  r.header.Set("vqt-obo-token", "tok");
  EXPECT_EQ(signer.SigningString(r),
            "date: Tue, 14 Nov 2023 22:13:20 GMT\n(request-target): get /\nhost: "
            "h.test\nvqt-obo-token: tok");
}

// ---- Private keys --------------------------------------------------------------------

TEST(PrivateKeyFromBytesTest, AcceptedForms) {
  const RSAPrivateKey& key = testing::SharedTestRSAKey();
  struct Case {
    std::string name;
    std::string pem;
    std::optional<std::string> passphrase;
  };
  const Case cases[] = {
      {"pkcs1", testing::PKCS1PEM(key.get()), std::nullopt},
      {"pkcs8", testing::PKCS8PEM(key.get()), std::nullopt},
      {"pkcs8 after text", "junk before\n" + testing::PKCS8PEM(key.get()), std::nullopt},
      {"pkcs1 with unused passphrase", testing::PKCS1PEM(key.get()), ""},
      {"encrypted", testing::EncryptedLegacyPEM(key.get(), "s3cret"), "s3cret"},
  };
  for (const Case& c : cases) {
    auto parsed = PrivateKeyFromBytes(c.pem, c.passphrase);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().Text();
    EXPECT_EQ(EVP_PKEY_eq(parsed->get(), key.get()), 1) << c.name;
    auto sig = SignRSASHA256(*parsed, "x");
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(VerifyRSASHA256(key.get(), "x", *sig)) << c.name;
  }
}

TEST(PrivateKeyFromBytesTest, Errors) {
  const RSAPrivateKey& key = testing::SharedTestRSAKey();
  const std::string encrypted = testing::EncryptedLegacyPEM(key.get(), "s3cret");
  // A public key in a PKCS#1 block is not a private key.
  std::string garbage =
      "-----BEGIN RSA PRIVATE KEY-----\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END RSA PRIVATE "
      "KEY-----\n";
  struct Case {
    std::string name;
    std::string pem;
    std::optional<std::string> passphrase;
    std::string want;
  };
  const Case cases[] = {
      {"no pem", "not a key at all", std::nullopt, "PEM data was not found in buffer"},
      {"empty", "", std::nullopt, "PEM data was not found in buffer"},
      {"encrypted without passphrase", encrypted, std::nullopt,
       "private key password is required for encrypted private keys"},
      {"wrong passphrase", encrypted, "wrong", "decryption password incorrect"},
      {"garbage", garbage, std::nullopt, "failed to parse private key"},
      {"ec pkcs8", testing::PKCS8PEM(testing::NewECKey().get()), std::nullopt,
       "unsupportesd private key type in PKCS8 wrapping"},
  };
  for (const Case& c : cases) {
    auto parsed = PrivateKeyFromBytes(c.pem, c.passphrase);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().Text(), c.want) << c.name;
    // Neither the passphrase nor key material leaks into the message.
    if (c.passphrase) {
      EXPECT_EQ(parsed.error().Text().find(*c.passphrase), std::string::npos);
    }
  }
}

TEST(RSAPrivateKeyTest, GenerateAndPublicPEM) {
  auto k = RSAPrivateKey::Generate(2048);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->Bits(), 2048);
  auto pem = k->PublicKeyPEM();
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_NE(pem->find("-----END PUBLIC KEY-----"), std::string::npos);
}

}  // namespace
}  // namespace vezevodu::common
