// Calls over real sockets: TLS to a loopback server with a test CA, the wire form of
// requests, proxies, time-outs and cancellation.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <regex>
#include <thread>

#include "sdk/common/client.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/curl_library.h"
#include "sdk/common/imds.h"
#include "sdk/common/marshal.h"
#include "sdk/common/tests/testutil.h"
#include "tools/testutil/threads.h"

namespace vezevodu::common {
namespace {

using testing::CannedResponse;
using testing::HeldRequests;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TLSServerConfig;
using testutil::ScopedEnv;
using testutil::TempDir;

// A raw TLS 1.2 handshake offering only `suite` (overriding the process policy, which our
// own dispatcher never does); true when it completes.
bool HandshakeOffering(int port, const std::string& suite) {
  // No trust store is loaded and no verify mode set, and an OpenSSL client context does not verify
  // the peer by default, so the certificate has no say in the result.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_cipher_list(ctx, suite.c_str());
  // The cipher list governs TLS 1.2 and below. Without this cap both sides could settle on TLS 1.3
  // with a suite other than `suite`, and the answer would mean nothing.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // A refused connection leaves `ok` false and takes the same way out, so the socket and the
  // context are released on both paths.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    // The SSL object does not take ownership of a descriptor set this way, which is why the socket
    // is closed separately after SSL_free.
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    // The close notice belongs to an established session; OpenSSL does not want SSL_shutdown after
    // a failed handshake.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

// Gives the same answer whatever was asked, so a test learns what was sent from the server's
// recorded requests. The header and the 12-byte body are read back by the tests.
CannedResponse Ok(const ReceivedRequest&) {
  return CannedResponse{200, "", {{"vqt-request-id", "srv-rid"}}, R"({"items":[]})"};
}

// Gives each test its own CA and signing provider. A client built by Client() trusts that CA
// through a file and signs through `provider_`, so a test can make server certificates the client
// accepts, or check signatures with the provider's key.
class TransportTest : public ::testing::Test {
 protected:
  // The dispatcher takes its CA as a file path, so the PEM text has to be on disk before Client()
  // is called.
  void SetUp() override {
    ca_ = testing::MakeTestCA("Vezevodu Test CA");
    ca_file_ = dir_.Write("ca.pem", ca_.cert_pem);
  }
  // `host` is stored as given, either a bare host:port or a URL with a scheme. The base path goes
  // in front of the request path: "/x" is requested as "/20210331/x".
  BaseClient Client(const std::string& host) {
    DispatcherOptions options;
    options.ca_file = ca_file_;
    BaseClient c = NewBaseClientWithSignerAndDispatcher(DefaultRequestSigner(provider_),
                                                        NewDefaultDispatcher(options));
    c.host = host;
    c.base_path = "20210331";
    return c;
  }
  // Sets the certificate and key and leaves the suite and version limits unset; the cipher suite
  // test fills those in on the returned copy.
  TLSServerConfig TLSWith(const testing::TestCert& cert) {
    return TLSServerConfig{cert.cert_pem, cert.key_pem, "", 0};
  }

  TempDir dir_;
  testing::TestCert ca_;
  std::string ca_file_;
  // Shared by the clients of one test, so `provider_->key` is the key that
  // HostLineSentIsTheSignedHost verifies signatures with.
  std::shared_ptr<testing::FakeProvider> provider_ = std::make_shared<testing::FakeProvider>();
};

// libcurl is opened by the dispatcher, not mapped at exec: once per process, with every
// function the dispatcher calls, and no older than the headers.
TEST(CurlLibraryTest, OpenedOnceWithEveryFunction) {
  base::Result<const CurlLibrary*> first = LoadCurlLibrary();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  base::Result<const CurlLibrary*> again = LoadCurlLibrary();
  ASSERT_TRUE(again.ok());
  // Equal pointers show that the second call handed back the first table and did not build
  // another.
  EXPECT_EQ(*first, *again);
  const CurlLibrary& lib = **first;
  // The functions have different types, so they are cast to plain pointers to go through one loop.
  for (const void* f : {reinterpret_cast<const void*>(lib.global_init),
                        reinterpret_cast<const void*>(lib.easy_init),
                        reinterpret_cast<const void*>(lib.easy_setopt),
                        reinterpret_cast<const void*>(lib.easy_perform),
                        reinterpret_cast<const void*>(lib.easy_cleanup),
                        reinterpret_cast<const void*>(lib.easy_strerror),
                        reinterpret_cast<const void*>(lib.slist_append),
                        reinterpret_cast<const void*>(lib.slist_free_all)}) {
    EXPECT_NE(f, nullptr);
  }
  // A non-null pointer could still be the wrong symbol; calling one and getting libcurl's text for
  // CURLE_OK shows that it works.
  EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
}

TEST_F(TransportTest, TLSWithTheTestCASucceeds) {
  // The certificate is issued by the CA the client trusts and names the host the client dials;
  // both must hold for the handshake to pass.
  const testing::TestCert cert = testing::MakeServerCert(&ca_, "localhost");
  LoopbackServer server(Ok, TLSWith(cert));
  // A bare host:port is called with https.
  BaseClient client = Client("localhost:" + std::to_string(server.port()));
  auto r =
      client.Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/targetHosts/sessions"));
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(r.response->status, "200 OK");
  // The server sent this name in lower case, so the lookup must ignore case.
  EXPECT_EQ(r.response->header.Get("Vqt-Request-Id"), "srv-rid");
  EXPECT_EQ(*r.response->body->ReadAll(), R"({"items":[]})");
  ASSERT_EQ(server.requests().size(), 1u);
  const ReceivedRequest got = server.requests()[0];
  EXPECT_EQ(got.target, "/20210331/targetHosts/sessions");
  EXPECT_THAT(got.Header("Authorization"), ::testing::StartsWith("Signature version=\"1\""));
  // The port is not the default one for https and has to stay in the Host line.
  EXPECT_EQ(got.Header("Host"), "localhost:" + std::to_string(server.port()));
}

// Each case breaks one condition of verification: no issuer but itself, an issuer missing from the
// client's CA file, or a trusted issuer with a name that was not dialled.
TEST_F(TransportTest, UntrustedOrMisnamedCertificatesFail) {
  struct Case {
    std::string name;
    testing::TestCert cert;
    std::string want;
  };
  const testing::TestCert other_ca = testing::MakeTestCA("Someone Else");
  const Case cases[] = {
      {"self-signed", testing::MakeServerCert(nullptr, "localhost"),
       "SSL certificate problem: self-signed certificate"},
      {"other CA", testing::MakeServerCert(&other_ca, "localhost"),
       "SSL certificate problem: unable to get local issuer certificate"},
      {"wrong name", testing::MakeServerCert(&ca_, "elsewhere", false, {"DNS:elsewhere.test"}),
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    LoopbackServer server(Ok, TLSWith(c.cert));
    auto r = Client(server.url()).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/x"));
    ASSERT_FALSE(r.error.ok()) << c.name;
    EXPECT_EQ(r.response, nullptr);
    // The text starts with the method written as "Get" and the full URL, base path included; the
    // TLS library's reason follows.
    EXPECT_THAT(r.error.Text(), ::testing::StartsWith("Get \"" + server.url() + "/20210331/x\": "))
        << c.name;
    EXPECT_THAT(r.error.Text(), ::testing::HasSubstr(c.want)) << c.name;
    // Requests carry a signature, so verification has to end the call before any HTTP is written.
    EXPECT_TRUE(server.requests().empty()) << c.name << ": nothing may reach the server";
  }
}

TEST_F(TransportTest, ServerWithOnlyNonApprovedSuitesFails) {
  // The control and the failing servers share one certificate, so a failure below cannot be blamed
  // on it.
  const testing::TestCert cert = testing::MakeServerCert(&ca_, "localhost");
  // Control: the same server restricted to TLS 1.2 with an approved suite works.
  {
    TLSServerConfig tls = TLSWith(cert);
    tls.cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256";
    // Without the cap the two sides could agree on TLS 1.3, which the cipher list does not
    // restrict, and the test would not reach the suite under test.
    tls.max_version = TLS1_2_VERSION;
    LoopbackServer server(Ok, tls);
    auto r = Client(server.url()).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/x"));
    EXPECT_TRUE(r.error.ok()) << r.error.Text();
  }
  // Both suites keep the control's ECDHE-ECDSA part, which fits the same key. What differs is the
  // bulk cipher and its integrity check: CBC with HMAC-SHA1 in one, ChaCha20-Poly1305 in the
  // other.
  for (const std::string suites : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    TLSServerConfig tls = TLSWith(cert);
    tls.cipher_list = suites;
    tls.max_version = TLS1_2_VERSION;
    LoopbackServer server(Ok, tls);
    auto r = Client(server.url()).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/x"));
    ASSERT_FALSE(r.error.ok()) << suites;
    EXPECT_THAT(r.error.Text(), ::testing::HasSubstr("handshake failure")) << suites;
    // The server notes its side of the failed handshake a moment after the client gives up.
    (void)testutil::WaitUntil([&] { return server.handshake_failures() != 0; },
                              std::chrono::seconds(5));
    // Exactly one failure also shows that the dispatcher did not try again. The count is taken
    // before HandshakeOffering connects to the same server.
    EXPECT_EQ(server.handshake_failures(), 1) << suites;
    EXPECT_TRUE(server.requests().empty());
    // The server itself is fine: a client that offers its suite gets through.
    EXPECT_TRUE(HandshakeOffering(server.port(), suites)) << suites;
  }
}

TEST_F(TransportTest, WireFormOfRequests) {
  LoopbackServer server(Ok);
  BaseClient client = Client(server.url());
  HTTPRequest get = MakeDefaultHTTPRequest("GET", "/targetHosts/sessions");
  // The result converts to true on failure, hence ASSERT_FALSE. No id is supplied, yet the checks
  // below expect a 32-character one that differs between the two requests.
  ASSERT_FALSE(AddHeaderField(get, "vqt-request-id", std::nullopt, false, "VqtRequestId"));
  FinishRequest(get);
  ASSERT_TRUE(client.Call(Context::Background(), get).error.ok());

  HTTPRequest put = MakeDefaultHTTPRequest("PUT", "/sessions/action/updateSessions");
  ASSERT_FALSE(AddHeaderField(put, "vqt-request-id", std::nullopt, false, "VqtRequestId"));
  ASSERT_FALSE(SetJSONBody(put, nlohmann::json{{"items", nlohmann::json::array()}}));
  FinishRequest(put);
  ASSERT_TRUE(client.Call(Context::Background(), put).error.ok());

  // A PUT with no body set must still announce a length of zero, which is checked last.
  HTTPRequest empty_put = MakeDefaultHTTPRequest("PUT", "/p");
  ASSERT_TRUE(client.Call(Context::Background(), empty_put).error.ok());

  // The calls ran one after the other, so indexes 0, 1 and 2 are `get`, `put` and `empty_put`.
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "GET");
  // A GET without a body has neither a length nor a body digest.
  EXPECT_FALSE(got[0].HasHeader("Content-Length"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
  EXPECT_FALSE(got[0].HasHeader("X-Content-SHA256"));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Accept"), "*/*");
  EXPECT_EQ(got[0].Header("vqt-client-info"), "Tovrik-SDK/27.0.0");
  EXPECT_EQ(got[0].Header("vqt-request-id").size(), 32u);
  EXPECT_THAT(got[0].Header("User-Agent"), ::testing::StartsWith("Tovrik-SDK/27.0.0 (linux/"));
  EXPECT_THAT(got[0].Header("Date"), ::testing::EndsWith(" GMT"));

  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].target, "/20210331/sessions/action/updateSessions");
  // {"items":[]} is 12 bytes when written without spaces, so this also pins the compact JSON form.
  EXPECT_EQ(got[1].Header("Content-Length"), "12");
  EXPECT_EQ(got[1].body, R"({"items":[]})");
  // A SHA-256 digest is 32 bytes, and base64 turns 32 bytes into 44 characters, padding included.
  EXPECT_EQ(got[1].Header("X-Content-SHA256").size(), 44u);
  EXPECT_FALSE(got[1].HasHeader("if-match"));
  EXPECT_NE(got[0].Header("vqt-request-id"), got[1].Header("vqt-request-id"));

  EXPECT_EQ(got[2].Header("Content-Length"), "0");
}

// A verifier on the far side sees only the Host line, and checks the signature against it.
// Through a plain loopback proxy the client's Host line arrives as written, for a default
// port (which libcurl would leave out of a line of its own) too, without a listener on it.
TEST_F(TransportTest, HostLineSentIsTheSignedHost) {
  // The server acts as the proxy by answering the request itself. Nothing is forwarded, so the
  // host names below need not resolve.
  LoopbackServer proxy(Ok);
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  struct Case {
    std::string host;
    std::string want;
  };
  // A written default port must stay, a missing one must not be added, and another port or a bare
  // address must pass unchanged.
  const Case kCases[] = {
      {"http://bastion-dp.novaris-aldport-1.tovrikcloud.com:80",
       "bastion-dp.novaris-aldport-1.tovrikcloud.com:80"},
      {"http://svc.test", "svc.test"},
      {"http://svc.test:8080", "svc.test:8080"},
      {"http://127.0.0.1:80", "127.0.0.1:80"},
  };
  const std::regex signature_param(R"re(signature="([^"]+)")re");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    auto r = Client(c.host).Call(Context::Background(),
                                 MakeDefaultHTTPRequest("GET", "/targetHosts/sessions"));
    ASSERT_TRUE(r.error.ok()) << c.host << ": " << r.error.Text();
    // One proxy serves the whole loop, so its list grows by one per case and the last entry
    // belongs to this case. `got` must outlive the reference `req` taken from it.
    const auto got = proxy.requests();
    ASSERT_EQ(got.size(), i + 1) << c.host;
    const ReceivedRequest& req = got.back();
    EXPECT_EQ(req.Header("Host"), c.want) << c.host;
    // Rebuilds the signed text purely from what arrived: date, lower-case method with target, then
    // host, joined by newlines. A Host line that differed from the signed host by as little as
    // ":80" would fail the verification.
    const std::string signed_text = "date: " + req.Header("Date") +
                                    "\n(request-target): get /20210331/targetHosts/sessions"
                                    "\nhost: " +
                                    req.Header("Host");
    std::smatch m;
    // The match results point into this string, so it needs a name and must live until the
    // signature is taken out of them.
    const std::string authorization = req.Header("Authorization");
    ASSERT_TRUE(std::regex_search(authorization, m, signature_param)) << authorization;
    EXPECT_TRUE(testing::VerifyRSASHA256(provider_->key.get(), signed_text, m[1].str())) << c.host;
  }
}

TEST_F(TransportTest, ProxyIsBypassedWhenAsked) {
  LoopbackServer target(Ok);
  // The body differs from the target's, so reading it tells which server answered.
  LoopbackServer proxy([](const ReceivedRequest&) {
    return CannedResponse{200, "", {}, "from proxy"};
  });
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto dispatcher = NewDefaultDispatcher();
  HTTPRequest r;
  r.url = *ParseURL(target.url() + "/vqt/v2/instance/regionInfo");
  // Without the option the environment's proxy is used (which shows that the test's proxy
  // is really in the way)...
  auto via_proxy = dispatcher->Do(r);
  ASSERT_TRUE(via_proxy.ok()) << via_proxy.error().Text();
  EXPECT_EQ(*(*via_proxy)->body->ReadAll(), "from proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client writes the whole URL on the request line when it talks to a proxy, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, target.url() + "/vqt/v2/instance/regionInfo");
  // ...with it, and always through the metadata dispatcher, the connection is direct.
  r.options.bypass_proxy = true;
  // Same dispatcher and same request as before; the option alone makes the difference.
  auto direct = dispatcher->Do(r);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*(*direct)->body->ReadAll(), R"({"items":[]})");
  // Switched off again so that the metadata dispatcher's own behaviour is tested, not the
  // request's option.
  r.options.bypass_proxy = false;
  auto metadata = NewInstanceMetadataDispatcher(std::chrono::seconds(10))->Do(r);
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(*(*metadata)->body->ReadAll(), R"({"items":[]})");
  // The proxy still has its one request from the start; the target has the direct one and the
  // metadata one.
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(target.requests().size(), 2u);
}

TEST_F(TransportTest, TimeOutsAndContextEnds) {
  // The server holds each request until the client has given up on it.
  HeldRequests held;
  LoopbackServer slow([&held](const ReceivedRequest&) {
    held.Hold();
    return CannedResponse{};
  });
  auto dispatcher = NewDefaultDispatcher();
  HTTPRequest r;
  r.url = *ParseURL(slow.url() + "/slow");
  {
    r.options.timeout = std::chrono::milliseconds(100);
    auto got = dispatcher->Do(r);
    // Released before the assertions: a failed ASSERT leaves the function, and the handler would
    // stay held while the server is torn down.
    held.ReleaseOne();
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("timed out"));
    // Cleared so that the blocks below can be ended by their context alone.
    r.options.timeout.reset();
  }
  {
    auto [ctx, cancel] =
        Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    r.context = ctx;
    auto got = dispatcher->Do(r);
    held.ReleaseOne();
    ASSERT_FALSE(got.ok());
    // A context's deadline must be recognisable as its own error, unlike the option's time-out
    // above, which is checked by text.
    EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded())) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "Get \"" + slow.url() + "/slow\": context deadline exceeded");
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    r.context = ctx;
    // Cancelled once the server holds the request: the call is under way, not refused early.
    std::thread canceller([&held, cancel = cancel] {
      // Arrivals are counted over the whole test. The two blocks above sent one request each, so
      // this call's request is the third.
      held.WaitArrived(3);
      cancel();
    });
    auto got = dispatcher->Do(r);
    // Joined before the assertions, because destroying a thread that is still joinable ends the
    // process.
    canceller.join();
    held.ReleaseOne();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrCanceled())) << got.error().Text();
  }
}

TEST_F(TransportTest, BadInputFromPeersAndCallers) {
  {
    LoopbackServer big([](const ReceivedRequest&) {
      return CannedResponse{200, "", {}, std::string(5000, 'x')};
    });
    DispatcherOptions options;
    // The body is 5000 bytes, so the limit is passed part way; the call must fail and not return a
    // shortened body.
    options.max_response_body = 1000;
    HTTPRequest r;
    r.url = *ParseURL(big.url() + "/big");
    auto got = NewDefaultDispatcher(options)->Do(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(),
              "Get \"" + big.url() + "/big\": response body exceeds 1000 bytes");
  }
  {
    // The inner block destroys the server and keeps its port number, which leaves a port where
    // nobody listens. The reason after the prefix comes from below and is not pinned.
    int port = 0;
    {
      LoopbackServer gone(Ok);
      port = gone.port();
    }
    HTTPRequest r;
    r.url = *ParseURL("http://127.0.0.1:" + std::to_string(port) + "/x");
    auto got = NewDefaultDispatcher()->Do(r);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(),
                ::testing::StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": "));
  }
  {
    // Header values that would split into extra header lines are never sent.
    LoopbackServer server(Ok);
    HTTPRequest r;
    r.url = *ParseURL(server.url() + "/x");
    r.header.Set("Authorization", "Signature keyId=\"ST$tok\r\nX-Injected: 1\"");
    // The message names the field but does not repeat its value.
    EXPECT_EQ(NewDefaultDispatcher()->Do(r).error().Text(),
              "Get \"" + server.url() + "/x\": invalid header field value for \"Authorization\"");
    // Starts from empty headers so that the bad name is the one fault left.
    r.header = Header();
    r.header.Set("Bad Name", "v");
    EXPECT_EQ(NewDefaultDispatcher()->Do(r).error().Text(),
              "Get \"" + server.url() + "/x\": invalid header field name \"Bad Name\"");
    // Covers both calls: the check comes before anything is sent.
    EXPECT_TRUE(server.requests().empty());
  }
  {
    HTTPRequest r;
    r.method = "PUT";
    r.url = *ParseURL("ftp://127.0.0.1/x");
    // No server is needed, as the scheme is refused first. The method PUT appears as "Put" in the
    // text.
    EXPECT_EQ(NewDefaultDispatcher()->Do(r).error().Text(),
              "Put \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  }
}

}  // namespace
}  // namespace vezevodu::common
