/*
 * Checks how a client turns a caller's request into the one that is sent, how it maps replies to
 * results, and what the log gets to see. A RecordingDispatcher takes the place of the network: a
 * test gives it a reply function where the answer matters and reads back through sent() what it
 * was handed. Clients from the fixture share its clock and key provider, so a test can make the
 * provider fail between two calls on the same client. The log tests install a capturing logger for
 * a scope before they call.
 */
#include "sdk/common/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "sdk/common/marshal.h"
#include "sdk/common/random.h"
#include "sdk/common/service_failure.h"
#include "sdk/common/tests/testutil.h"
#include "sdk/common/version.h"

namespace vezevodu::common {
namespace {

using testing::CaptureSDKLogger;
using testing::FakeProvider;
using testing::MakeResponse;
using testing::RecordingDispatcher;

class ClientTest : public ::testing::Test {
 protected:
  // The client gets a bare pointer to clock_, so it must not outlive the fixture.
  BaseClient Client(std::shared_ptr<RecordingDispatcher> d) {
    BaseClient c = NewBaseClientWithSignerAndDispatcher(DefaultRequestSigner(provider_), d);
    c.host = "svc.novaris-aldport-1.tovrikcloud.com";
    c.base_path = "20210331";
    c.clock = &clock_;
    return c;
  }
  // This instant is the "Tue, 14 Nov 2023 22:13:20 GMT" expected in the Date check below; the two
  // must change together.
  base::FakeClock clock_{base::TimePoint(std::chrono::seconds(1700000000))};
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
};

// The clients have no base path, so the request path must stay /x even when the host brings a path
// and query of its own. A host without a scheme gets https, while port and letter case are kept.
// ASSERT_FALSE means success here, because a base::Error converts to true when it holds an error.
TEST_F(ClientTest, PrepareRequestHostAndSchemeRules) {
  struct Case {
    std::string host;
    std::string want_scheme;
    std::string want_host;
  };
  const Case cases[] = {
      {"localhost:8081", "https", "localhost:8081"},
      {"http://localhost:8081", "http", "localhost:8081"},
      {"https://svc.test/ignored/path?q=1", "https", "svc.test"},
      {"https://Svc.Test:443", "https", "Svc.Test:443"},
      {"svc.test", "https", "svc.test"},
      // "http" anywhere counts as a scheme: such a host is taken as a bare path.
      {"myhttphost.test", "", ""},
  };
  for (const Case& c : cases) {
    BaseClient client;
    client.user_agent = "ua";
    client.host = c.host;
    HTTPRequest r = MakeDefaultHTTPRequest("GET", "/x");
    ASSERT_FALSE(client.PrepareRequest(r)) << c.host;
    EXPECT_EQ(r.url.scheme, c.want_scheme) << c.host;
    EXPECT_EQ(r.url.host, c.want_host) << c.host;
    EXPECT_EQ(r.url.path, "/x") << c.host;
    EXPECT_EQ(client.host, c.host);  // the stored client keeps its host as it was
  }
  BaseClient bare;
  bare.host = "localhost:8081";
  EXPECT_EQ(bare.Endpoint(), "https://localhost:8081");
  bare.host = "http://localhost:8081";
  EXPECT_EQ(bare.Endpoint(), "http://localhost:8081");
}

TEST_F(ClientTest, PrepareRequestBasePathRules) {
  struct Case {
    std::string base_path;
    std::string path;
    std::string want;
  };
  // The base path is put in front only when the path doesn't contain it yet. Joining also tidies
  // the path: "//a/./b/../c/" loses its doubled slash, dot segments and trailing slash, whereas
  // "/a/" is not joined and keeps its trailing slash. An empty path doesn't contain even "/", so
  // it is joined and becomes "/".
  const Case cases[] = {
      {"v1/x509", "", "/v1/x509"},
      {"20210331", "/targetHosts/sessions", "/20210331/targetHosts/sessions"},
      {"v1/x509", "/api/v1/x509/extra", "/api/v1/x509/extra"},  // already under it
      {"20210331", "//a/./b/../c/", "/20210331/a/c"},
      {"", "/a/", "/a/"},  // every path contains "/"
      {"", "", "/"},
  };
  for (const Case& c : cases) {
    BaseClient client;
    client.user_agent = "ua";
    client.host = "svc.test";
    client.base_path = c.base_path;
    HTTPRequest r = MakeDefaultHTTPRequest("GET", c.path);
    ASSERT_FALSE(client.PrepareRequest(r));
    EXPECT_EQ(r.url.path, c.want) << c.base_path << " + " << c.path;
  }
}

TEST_F(ClientTest, PrepareRequestHeadersAndErrors) {
  BaseClient client;
  client.user_agent = "agent/1";
  client.host = "svc.test";
  client.clock = &clock_;
  HTTPRequest r = MakeDefaultHTTPRequest("GET", "/x");
  // Old values are planted to show that preparation replaces both headers rather than respecting
  // what the caller set.
  r.header.Set("User-Agent", "old");
  r.header.Set("Date", "old");
  ASSERT_FALSE(client.PrepareRequest(r));
  EXPECT_EQ(r.header.Get("User-Agent"), "agent/1");
  EXPECT_EQ(r.header.Get("Date"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // One field is broken at a time: the host is still valid while the user agent is blank, and the
  // user agent is restored before the host goes bad, so each text has a single cause.
  client.user_agent = "";
  EXPECT_EQ(client.PrepareRequest(r).Text(), "user agent can not be blank");
  client.user_agent = "ua";
  client.host = "https://bad host";
  EXPECT_EQ(client.PrepareRequest(r).Text(),
            "host is invalid. parse \"https://bad host\": invalid character \" \" in host name");
  client.host = "https://h.test:80x";
  EXPECT_EQ(client.PrepareRequest(r).Text(),
            "host is invalid. parse \"https://h.test:80x\": invalid port \":80x\" after host");
}

TEST_F(ClientTest, NonErrorStatusesAreReturnedWithoutError) {
  // Only 400-599 count as errors, so even 304 and 101 must come back as plain responses.
  for (int status : {200, 202, 204, 304, 101}) {
    auto d = std::make_shared<RecordingDispatcher>(
        [status](const HTTPRequest&) -> base::Result<ResponsePtr> {
          return MakeResponse(status, "whatever");
        });
    auto r = Client(d).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
    EXPECT_TRUE(r.error.ok()) << status << ": " << r.error.Text();
    ASSERT_NE(r.response, nullptr);
    EXPECT_EQ(r.response->status_code, status);
  }
}

TEST_F(ClientTest, CallSendsAPreparedSignedCopy) {
  auto d = std::make_shared<RecordingDispatcher>();
  BaseClient client = Client(d);
  // A GET has no body hash, so the signature below names just the three generic headers; a PUT
  // would add the three body headers after them.
  HTTPRequest request = MakeDefaultHTTPRequest("GET", "/targetHosts/sessions");
  auto r = client.Call(Context::Background(), request);
  ASSERT_TRUE(r.error.ok());
  ASSERT_EQ(d->sent().size(), 1u);
  const auto all_sent = d->sent();
  const HTTPRequest& sent = all_sent[0].request;
  EXPECT_EQ(sent.url.String(),
            "https://svc.novaris-aldport-1.tovrikcloud.com/20210331/targetHosts/sessions");
  EXPECT_EQ(sent.header.Get("User-Agent"), DefaultUserAgent());
  EXPECT_THAT(sent.header.Get("Authorization"),
              ::testing::StartsWith("Signature version=\"1\",headers=\"date (request-target) "
                                    "host\",keyId=\"tenancy/user/fingerprint\""));
  // The caller's request is left as it was.
  EXPECT_FALSE(request.header.Has("Authorization"));
  EXPECT_EQ(request.url.path, "/targetHosts/sessions");
}

TEST_F(ClientTest, ServiceErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_code;
    std::string want_message;
    int want_status;
    std::string want_request_id;
  };
  // The expectations follow from which source wins: body keys override the status line and the
  // header, so the 409 reply with "statuscode":418 reports 418 and body-rid. Letter case is
  // ignored and unknown keys such as "x" are skipped. In the last row the message "kept" is
  // decoded first, but the parse error about the numeric code then replaces it.
  const Case cases[] = {
      {"404 json",
       404,
       R"({"code":"NotAuthorizedOrNotFound","message":"no such host"})",
       {{"vqt-request-id", "rid-1"}},
       "NotAuthorizedOrNotFound",
       "no such host",
       404,
       "rid-1"},
      {"500 empty",
       500,
       "",
       {},
       "BadErrorResponse",
       "Failed to parse json from response body due to: unexpected end of JSON input. With "
       "response body .",
       500,
       ""},
      {"capitalised keys",
       409,
       R"({"CODE":"Conflict","Message":"m","VQT-REQUEST-ID":"body-rid","statuscode":418,"x":1})",
       {{"vqt-request-id", "header-rid"}},
       "Conflict",
       "m",
       418,
       "body-rid"},
      {"later key wins", 400, R"({"code":"first","Code":"second"})", {}, "second", "", 400, ""},
      {"not an object",
       503,
       "[1]",
       {},
       "BadErrorResponse",
       "Failed to parse json from response body due to: cannot unmarshal array into a service "
       "error object. With response body [1].",
       503,
       ""},
      {"not json", 502, "<html>bad gateway</html>", {}, "BadErrorResponse", "", 502, ""},
      {"wrong kind",
       400,
       R"({"code":7,"message":"kept"})",
       {},
       "BadErrorResponse",
       "Failed to parse json from response body due to: cannot unmarshal number 7 into field "
       "servicefailure.code of type string. With response body {\"code\":7,\"message\":\"kept\"}.",
       400,
       ""},
  };
  for (const Case& c : cases) {
    auto d = std::make_shared<RecordingDispatcher>([&c](const HTTPRequest&) {
      return base::Result<ResponsePtr>(MakeResponse(c.status, c.body, c.headers));
    });
    auto r = Client(d).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
    ASSERT_FALSE(r.error.ok()) << c.name;
    ASSERT_NE(r.response, nullptr) << c.name << ": the response comes back with the error";
    const ServiceFailure* f = AsServiceFailure(r.error);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->GetCode(), c.want_code) << c.name;
    // The parser's own wording sits in the middle of this message, so only the start and the end
    // are pinned and want_message stays empty in that row.
    if (c.name == "not json") {
      EXPECT_THAT(f->GetMessage(),
                  ::testing::StartsWith("Failed to parse json from response body due to: "));
      EXPECT_THAT(f->GetMessage(),
                  ::testing::EndsWith(". With response body <html>bad gateway</html>."));
    } else {
      EXPECT_EQ(f->GetMessage(), c.want_message) << c.name;
    }
    EXPECT_EQ(f->GetHTTPStatusCode(), c.want_status) << c.name;
    EXPECT_EQ(f->GetVqtRequestID(), c.want_request_id) << c.name;
    EXPECT_EQ(r.error.Text(), "Service error:" + f->GetCode() + ". " + f->GetMessage() +
                                  ". http status code: " + std::to_string(c.want_status) +
                                  ". Vqt request id: " + c.want_request_id)
        << c.name;
  }
  // The exact text of the common case.
  auto d = std::make_shared<RecordingDispatcher>([](const HTTPRequest&) {
    // The header is given in mixed case and must still be found under its lower-case name.
    return base::Result<ResponsePtr>(
        MakeResponse(404, R"({"code":"X","message":"Y"})", {{"Vqt-Request-Id", "R"}}));
  });
  auto r = Client(d).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
  EXPECT_EQ(r.error.Text(), "Service error:X. Y. http status code: 404. Vqt request id: R");
}

TEST_F(ClientTest, UnreadableErrorBody) {
  auto d = std::make_shared<RecordingDispatcher>([](const HTTPRequest&) {
    auto resp = MakeResponse(500);
    // The status is an error but reading the body fails, so no JSON decoding is tried and the code
    // keeps its default.
    resp->body = testing::FailingBody("connection reset");
    return base::Result<ResponsePtr>(resp);
  });
  auto r = Client(d).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
  const ServiceFailure* f = AsServiceFailure(r.error);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetMessage(), "The body of the response was not readable, due to :connection reset");
  EXPECT_EQ(f->GetCode(), "BadErrorResponse");
}

TEST_F(ClientTest, FailuresBeforeSendingSendNothing) {
  // All four failures use this one dispatcher, so the last check of the test, that nothing was
  // sent, covers every one of them.
  auto d = std::make_shared<RecordingDispatcher>();
  BaseClient client = Client(d);
  client.interceptor = [](HTTPRequest&) { return base::Error::New("interceptor says no"); };
  auto r = client.Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
  EXPECT_EQ(r.error.Text(), "interceptor says no");
  EXPECT_EQ(r.response, nullptr);

  // Cleared so that the interceptor can't refuse the call again and hide the provider's error.
  client.interceptor = nullptr;
  provider_->fail_on = "PrivateRSAKey";
  r = client.Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
  EXPECT_TRUE(r.error.Is(provider_->fail_error));

  // Empty details carry no signer. The provider is still set to fail, yet the missing signer is
  // what gets reported, as no key is asked for.
  r = client.CallWithDetails(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"), {});
  EXPECT_EQ(r.error.Text(), "can not sign the request: no signer");

  client.host = "https://bad host";
  provider_->fail_on.clear();
  r = client.Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
  EXPECT_THAT(r.error.Text(), ::testing::StartsWith("host is invalid. "));
  EXPECT_TRUE(d->sent().empty());
}

TEST_F(ClientTest, TransportErrorIsReturnedAsItCame) {
  // Without a reply there is no status to build a service failure from, so the caller must be able
  // to recognise the transport's own error with Is and gets a null response.
  const base::Error transport = base::Error::New("Get \"https://x\": connection refused");
  auto d = std::make_shared<RecordingDispatcher>(
      [&](const HTTPRequest&) { return base::Result<ResponsePtr>(transport); });
  auto r = Client(d).Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a"));
  EXPECT_TRUE(r.error.Is(transport));
  EXPECT_EQ(r.response, nullptr);
}

TEST_F(ClientTest, RequestIDsAreFreshAndCallerValuesKept) {
  const std::regex hex32("[0-9a-f]{32}");
  // A set drops duplicates, so 50 entries after 50 rounds mean that no id came up twice.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    HTTPRequest r = MakeDefaultHTTPRequest("GET", "/a");
    ASSERT_FALSE(AddHeaderField(r, "vqt-request-id", std::nullopt, false, "VqtRequestId"));
    const std::string id = r.header.Get("vqt-request-id");
    EXPECT_TRUE(std::regex_match(id, hex32)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  HTTPRequest r = MakeDefaultHTTPRequest("GET", "/a");
  ASSERT_FALSE(AddHeaderField(r, "vqt-request-id", "mine", false, "VqtRequestId"));
  EXPECT_EQ(r.header.Get("vqt-request-id"), "mine");
  // A missing value is generated only for certain header names, compared exactly: another header,
  // or the same one in different letter case, yields nullopt.
  EXPECT_EQ(GenerateVqtRequestID("vqt-client-request-id", std::nullopt)->size(), 32u);
  EXPECT_EQ(GenerateVqtRequestID("if-match", std::nullopt), std::nullopt);
  EXPECT_EQ(GenerateVqtRequestID("Vqt-Request-Id", std::nullopt), std::nullopt);  // exact name
}

TEST_F(ClientTest, NewClientWithConfigChecksTheProvider) {
  const std::string accessors[] = {"TenancyXRID", "UserXRID", "KeyFingerprint",
                                   "Region",      "KeyID",    "PrivateRSAKey"};
  // One accessor fails per round, and each failure must stop the construction and appear behind
  // the same prefix. AuthType is not among them, though the successful run below shows that it is
  // asked too, after the others.
  for (const std::string& failing : accessors) {
    auto p = std::make_shared<FakeProvider>();
    p->fail_on = failing;
    auto c = NewClientWithConfig(p);
    EXPECT_EQ(c.error().Text(), "can not create client, bad configuration: provider failure")
        << failing;
  }
  auto p = std::make_shared<FakeProvider>();
  auto c = NewClientWithConfig(p);
  ASSERT_TRUE(c.ok());
  // ElementsAre fixes both the order and the number of calls, so a repeated or extra accessor call
  // in NewClientWithConfig fails here.
  EXPECT_THAT(p->calls(), ::testing::ElementsAre("TenancyXRID", "UserXRID", "KeyFingerprint",
                                                 "Region", "KeyID", "PrivateRSAKey", "AuthType"));
  EXPECT_EQ(c->user_agent, DefaultUserAgent());
  EXPECT_FALSE(c->interceptor);
  EXPECT_FALSE(c->GetRetryPolicy().has_value());
  EXPECT_TRUE(c->host.empty());
  EXPECT_TRUE(c->base_path.empty());
}

TEST_F(ClientTest, DelegationTokenIsSentSignedAndNeverLogged) {
  // The verbose level prints headers and bodies, so a leaked token would show up here.
  auto log = std::make_shared<CaptureSDKLogger>(kLogLevelVerbose);
  ScopedSDKLoggerForTesting scoped(log);
  auto p = std::make_shared<FakeProvider>();
  p->obo_token = "obo-secret-token";
  auto c = NewClientWithConfig(p);
  ASSERT_TRUE(c.ok());
  auto d = std::make_shared<RecordingDispatcher>();
  c->http_client = d;
  c->host = "svc.test";
  ASSERT_TRUE(c->Call(Context::Background(), MakeDefaultHTTPRequest("GET", "/a")).error.ok());
  const auto all_sent = d->sent();
  const HTTPRequest& sent = all_sent[0].request;
  EXPECT_EQ(sent.header.Get("vqt-obo-token"), "obo-secret-token");
  // The closing quote belongs to the searched text, so the token header must be the last name in
  // the signed list.
  EXPECT_NE(
      sent.header.Get("Authorization").find("headers=\"date (request-target) host vqt-obo-token\""),
      std::string::npos);
  // Finding the masked line proves that the header was dumped at all; without it, the check that
  // the token is absent would also pass on an empty log.
  EXPECT_TRUE(log->Contains("Vqt-Obo-Token: <masked>"));
  EXPECT_FALSE(log->Contains("obo-secret-token"));
}

TEST_F(ClientTest, DumpsMaskCredentialsAndFollowTheLevel) {
  auto d = std::make_shared<RecordingDispatcher>([](const HTTPRequest&) {
    return base::Result<ResponsePtr>(MakeResponse(200, R"({"ok":true})"));
  });
  // One request serves all three levels, which relies on Call working on a copy and leaving the
  // caller's body fit to be sent again.
  HTTPRequest put = MakeDefaultHTTPRequest("PUT", "/p");
  ASSERT_FALSE(SetJSONBody(put, nlohmann::json{{"items", nlohmann::json::array()}}));

  {  // Level 0: nothing at all.
    auto log = std::make_shared<CaptureSDKLogger>(kLogLevelNone);
    ScopedSDKLoggerForTesting scoped(log);
    ASSERT_TRUE(Client(d).Call(Context::Background(), put).error.ok());
    EXPECT_TRUE(log->lines().empty());
  }
  {  // Level 2: request and response dumps without bodies.
    auto log = std::make_shared<CaptureSDKLogger>(kLogLevelDebug);
    ScopedSDKLoggerForTesting scoped(log);
    ASSERT_TRUE(Client(d).Call(Context::Background(), put).error.ok());
    EXPECT_TRUE(log->Contains("Dump Request PUT /20210331/p HTTP/1.1\r\n"));
    EXPECT_TRUE(log->Contains("Authorization: <masked>\r\n"));
    EXPECT_TRUE(log->Contains("Dump Response HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(log->Contains("{\"items\":[]}"));
    EXPECT_FALSE(log->Contains("{\"ok\":true}"));
    // The real "Authorization" value contains this text, so the check catches the header being
    // printed unmasked anywhere in the log.
    EXPECT_FALSE(log->Contains("signature=\""));
  }
  {  // Level 3: bodies too; the request still goes out whole.
    auto log = std::make_shared<CaptureSDKLogger>(kLogLevelVerbose);
    ScopedSDKLoggerForTesting scoped(log);
    ASSERT_TRUE(Client(d).Call(Context::Background(), put).error.ok());
    EXPECT_TRUE(log->Contains("\r\n\r\n{\"items\":[]}"));
    EXPECT_TRUE(log->Contains("\r\n\r\n{\"ok\":true}"));
    EXPECT_EQ(d->sent().back().body, "{\"items\":[]}");
    EXPECT_FALSE(log->Contains("signature=\""));
  }
}

TEST_F(ClientTest, ErrorResponsesAreDumpedAtInfoLevel) {
  auto d = std::make_shared<RecordingDispatcher>([](const HTTPRequest&) {
    return base::Result<ResponsePtr>(MakeResponse(404, R"({"code":"NotFound"})"));
  });
  HTTPRequest put = MakeDefaultHTTPRequest("PUT", "/p");
  ASSERT_FALSE(SetJSONBody(put, nlohmann::json{{"k", "v"}}));
  // An error reply has both sides dumped with their bodies even at this level, whereas the debug
  // level above leaves the bodies out for a 200.
  auto log = std::make_shared<CaptureSDKLogger>(kLogLevelInfo);
  ScopedSDKLoggerForTesting scoped(log);
  auto r = Client(d).Call(Context::Background(), put);
  ASSERT_NE(AsServiceFailure(r.error), nullptr);
  EXPECT_EQ(AsServiceFailure(r.error)->GetCode(), "NotFound");  // body read after the dump
  EXPECT_TRUE(log->Contains("Dump Request PUT /20210331/p HTTP/1.1"));
  EXPECT_TRUE(log->Contains("Dump Request Body: \n{\"k\":\"v\"}"));
  EXPECT_TRUE(log->Contains("Dump Response HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(log->Contains("{\"code\":\"NotFound\"}"));
}

TEST_F(ClientTest, TokenClientBodiesAreNeverDumped) {
  auto d = std::make_shared<RecordingDispatcher>([](const HTTPRequest& r) {
    return base::Result<ResponsePtr>(
        r.url.path == "/fail" ? MakeResponse(401, R"({"code":"NotAuthenticated"})")
                              : MakeResponse(200, R"({"token":"eyJsecret.token.value"})"));
  });
  BaseClient client = Client(d);
  // Must also hold for error replies, whose bodies are otherwise dumped at info level; hence one
  // success and one failure at each level.
  client.dump_bodies = false;
  // With the fixture's base path the dispatcher would see /20210331/fail, miss its comparison with
  // "/fail" and answer 200, so the failing case would go untested.
  client.base_path = "";
  for (int level : {kLogLevelInfo, kLogLevelDebug, kLogLevelVerbose}) {
    auto log = std::make_shared<CaptureSDKLogger>(level);
    ScopedSDKLoggerForTesting scoped(log);
    for (const std::string path : {"/ok", "/fail"}) {
      HTTPRequest post = MakeDefaultHTTPRequest("POST", path);
      ASSERT_FALSE(SetJSONBody(post, nlohmann::json{{"publicKey", "pub-material"}}, false));
      (void)client.Call(Context::Background(), post);
    }
    EXPECT_FALSE(log->Contains("eyJsecret")) << level;
    EXPECT_FALSE(log->Contains("pub-material")) << level;
    EXPECT_FALSE(log->Contains("Dump Request Body")) << level;
  }
}

TEST_F(ClientTest, LargeBodiesAreSentButNeitherCopiedNorDumped) {
  auto d = std::make_shared<RecordingDispatcher>();
  auto log = std::make_shared<CaptureSDKLogger>(kLogLevelVerbose);
  ScopedSDKLoggerForTesting scoped(log);
  HTTPRequest put = MakeDefaultHTTPRequest("PUT", "/p");
  // The size has to stay above the dump limit, or the "too big" note checked below would not
  // appear. The body is attached directly here, so its length is declared by hand.
  const std::string big(1024001, 'z');
  put.body = NewBytesBody(big);
  put.content_length = static_cast<int64_t>(big.size());
  // The signer hashes PUT bodies; a body over the limit is still hashed and sent in full.
  ASSERT_TRUE(Client(d).Call(Context::Background(), put).error.ok());
  EXPECT_EQ(d->sent()[0].body.size(), big.size());
  EXPECT_TRUE(log->Contains("not dumping body too big\n"));
  EXPECT_FALSE(log->Contains("zzzzzzzzzz"));
}

TEST_F(ClientTest, ConstructionsReseedTheProcessGenerator) {
  // Two constructions in a row give different draws (the counter changes the seed even
  // within one clock tick).
  (void)NewBaseClientWithSignerAndDispatcher(nullptr, nullptr);
  // Two draws from 2^62 values are next to impossible to match by chance, so equal results would
  // point to equal seeds. The null signer and dispatcher do no harm because these clients are
  // never called.
  const int64_t a = ProcessRandomInt63n(int64_t{1} << 62);
  (void)NewBaseClientWithSignerAndDispatcher(nullptr, nullptr);
  const int64_t b = ProcessRandomInt63n(int64_t{1} << 62);
  EXPECT_NE(a, b);
  for (int i = 0; i < 100; ++i) {
    // The bound is exclusive: 60 allows the values 0 to 59.
    const int64_t v = ProcessRandomInt63n(60);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 60);
  }
}

TEST(VersionTest, Texts) {
  // The version number stands in all three expectations and has to be changed in each. In the user
  // agent pattern its dots are escaped to match literally, while the details after "linux/" are
  // matched by their shape only.
  EXPECT_EQ(Version(), "27.0.0");
  EXPECT_EQ(ClientInfo(), "Tovrik-SDK/27.0.0");
  EXPECT_TRUE(
      std::regex_match(DefaultUserAgent(),
                       std::regex(R"(Tovrik-SDK/27\.0\.0 \(linux/[a-z0-9]+; [a-z+]+/[0-9.]+\))")))
      << DefaultUserAgent();
}

}  // namespace
}  // namespace vezevodu::common
