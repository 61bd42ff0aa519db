/*
 * Tests the target hosts client over HTTP against a fake session service, with a fake provider
 * supplying region, key and identifiers. The fixture builds a client through the production
 * factory and then redirects its host, so signing, sending and decoding run through the client's
 * real code. A test sets the service's answer, makes a call through the fixture, and inspects the
 * returned outcome or the requests the service recorded. That record grows during a test, so
 * counts and indexes depend on the order of the calls.
 */
#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/zeq/bastion/bastionsdpsdk/tests/fake_session_service.h"
#include "core/base/tests/deep_json.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/service_failure.h"
#include "sdk/common/version.h"

namespace vezevodu::bastionsdpsdk {
namespace {

using common::testing::FakeProvider;
using testing::CannedResponse;
using testing::CheckSignature;
using testing::FakeSessionService;
using testing::IsRequestID;
using testing::ReceivedRequest;

// The error's text, or "" for none.
std::string ErrorText(const base::Error& err) { return err ? err.Text() : ""; }

class TargetHostsClientTest : public ::testing::Test {
 protected:
  // A client built the production way, pointed at the fake service.
  TargetHostsClient Client() {
    auto made = NewTargetHostsClientWithConfigurationProvider(provider_);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    TargetHostsClient client = *made;
    // The factory derives the host from the provider's region, so the host must be overwritten
    // after construction; otherwise calls would not reach the fake.
    client.host = service_.url();
    return client;
  }
  common::OperationOutcome<ListTargetHostSessionsResponse> List(
      const TargetHostsClient& client, ListTargetHostSessionsRequest request = {}) {
    return client.ListTargetHostSessions(common::Context::Background(), request);
  }

  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  FakeSessionService service_;
};

TEST_F(TargetHostsClientTest, ConstructionSetsBasePathHostAndProvider) {
  auto made = NewTargetHostsClientWithConfigurationProvider(provider_);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->base_path, "20210331");
  EXPECT_EQ(made->host, "https://host-sessions.novaris-aldport-1.tovrik.tovrikcloud.com");
  EXPECT_EQ(made->config, provider_);
  EXPECT_FALSE(made->GetRetryPolicy().has_value());
}

TEST_F(TargetHostsClientTest, SetRegionFillsTheTemplateFromKeysAndIdentifiers) {
  struct Case {
    std::string region;
    std::string want;
  };
  // A region can be given as a short key in either letter case or as a full identifier: APT is
  // looked up as novaris-aldport-1 and qry as novaris-gov-quarry-1. The domain at the end depends
  // on the region too.
  const Case cases[] = {
      {"novaris-aldport-1", "https://host-sessions.novaris-aldport-1.tovrik.tovrikcloud.com"},
      {"APT", "https://host-sessions.novaris-aldport-1.tovrik.tovrikcloud.com"},
      {"qry", "https://host-sessions.novaris-gov-quarry-1.tovrik.tovrikgovcloud.com"},
      {"kaldor-gov-vantor-1", "https://host-sessions.kaldor-gov-vantor-1.tovrik.tovrikgovcloud.kd"},
  };
  // Reusing one client also checks that SetRegion starts from the template again, since the host
  // left by the previous case has no placeholders to fill.
  TargetHostsClient client;
  for (const Case& c : cases) {
    client.SetRegion(c.region);
    EXPECT_EQ(client.host, c.want) << c.region;
  }
}

TEST_F(TargetHostsClientTest, ConstructionFailsOnABadProvider) {
  struct Case {
    std::string fail_on;
    std::string want;
  };
  // Whichever of these provider queries fails, construction fails with the same prefix and the
  // provider's own text behind it.
  const Case cases[] = {
      {"Region", "can not create client, bad configuration: provider failure"},
      {"KeyID", "can not create client, bad configuration: provider failure"},
      {"PrivateRSAKey", "can not create client, bad configuration: provider failure"},
  };
  for (const Case& c : cases) {
    auto provider = std::make_shared<FakeProvider>();
    provider->fail_on = c.fail_on;
    auto made = NewTargetHostsClientWithConfigurationProvider(provider);
    EXPECT_EQ(made.error().Text(), c.want) << c.fail_on;
  }
  // A null provider is reported as an error with its own text rather than dereferenced.
  EXPECT_EQ(NewTargetHostsClientWithConfigurationProvider(nullptr).error().Text(),
            "can not create client, bad configuration: no provider");
}

// A GET has no body, which shapes the expectations: no Content-Length is sent, and the signature
// covers just the date, request target and host.
TEST_F(TargetHostsClientTest, ListSendsTheExactSignedRequest) {
  TargetHostsClient client = Client();
  auto got = List(client);
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/20210331/targetHosts/sessions");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("vqt-client-info"), "Tovrik-SDK/27.0.0");
  EXPECT_EQ(r.Header("User-Agent"), common::DefaultUserAgent());
  EXPECT_TRUE(IsRequestID(r.Header("vqt-request-id"))) << r.Header("vqt-request-id");
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  EXPECT_FALSE(r.HasHeader("if-match"));
  EXPECT_THAT(r.Header("Authorization"),
              ::testing::HasSubstr(R"(headers="date (request-target) host")"));
  // Verifying with the public half of the provider's key shows that the request was signed with
  // that key under its key id. CheckSignature answers with an empty text when the signature holds.
  auto public_key = testing::PublicKeyOf(provider_->key.get());
  EXPECT_EQ(CheckSignature(r, public_key.get(), provider_->key_id), "");
}

TEST_F(TargetHostsClientTest, EveryCallCarriesAFreshRequestIdUnlessOneIsGiven) {
  TargetHostsClient client = Client();
  ASSERT_TRUE(List(client).error.ok());
  ASSERT_TRUE(List(client).error.ok());
  ListTargetHostSessionsRequest given;
  given.VqtRequestId = "caller-chosen-id";
  ASSERT_TRUE(List(client, given).error.ok());
  const auto requests = service_.requests();
  // Requests 0 and 1 carried no id, so the client made one for each and they must differ; request
  // 2 must pass the caller's text through unchanged.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(IsRequestID(requests[0].Header("vqt-request-id")));
  EXPECT_TRUE(IsRequestID(requests[1].Header("vqt-request-id")));
  EXPECT_NE(requests[0].Header("vqt-request-id"), requests[1].Header("vqt-request-id"));
  EXPECT_EQ(requests[2].Header("vqt-request-id"), "caller-chosen-id");
}

TEST_F(TargetHostsClientTest, ListReadsTheCollectionAndRequestId) {
  // The item leaves out the creation time, TTL and expiry members, so the text form below shows
  // them as nil.
  service_.SetHandler([](const ReceivedRequest&) {
    return CannedResponse{200,
                          "",
                          {{"vqt-request-id", "srv-7"}},
                          R"({"items":[{"sessionId":"s1","desiredSessionState":"ACTIVE",)"
                          R"("port":22,"sessionUserName":"ann","keyDetails":"ssh-rsa AAAA"}],)"
                          R"("transactionId":"17"})"};
  });
  auto got = List(Client());
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  EXPECT_EQ(got.response.VqtRequestId, "srv-7");
  ASSERT_NE(got.response.RawResponse, nullptr);
  EXPECT_EQ(got.response.RawResponse->status_code, 200);
  TargetHostSessionSummary s1;
  s1.SessionId = "s1";
  s1.DesiredSessionState = "ACTIVE";
  s1.Port = 22;
  s1.SessionUserName = "ann";
  s1.KeyDetails = "ssh-rsa AAAA";
  EXPECT_EQ(got.response.TargetHostSessionCollection, (TargetHostSessionCollection{{s1}, "17"}));
  EXPECT_EQ(got.response.PointerString(),
            "{ RawResponse=200 OK TargetHostSessionCollection={ Items=[{ SessionId=s1 "
            "DesiredSessionState=ACTIVE Port=22 SessionUserName=ann KeyDetails=ssh-rsa AAAA "
            "SessionCreationTime=<nil> SessionTtlInSeconds=<nil> SessionExpireTime=<nil> }] "
            "TransactionId=17 } VqtRequestId=srv-7 }");
}

TEST_F(TargetHostsClientTest, AnswersThatAreNotAUsableListGiveTheirErrors) {
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string want_error;  // "" for none
    std::optional<std::string> want_request_id;
  };
  // An error does not empty the outcome: the raw response and the header's request id stay
  // available even when the body cannot be decoded. A 200 must have a body, while 202, 204 and 304
  // may come without one and give an empty collection and no error. In the deep list the object
  // and the items array are levels 1 and 2 and take ten characters, so level 129, the first past
  // the limit, opens at offset 10 + 126 = 136.
  const Case cases[] = {
      {"service error with its request id",
       {404, "", {{"vqt-request-id", "rid-404"}}, R"({"code":"NotFound","message":"no host"})"},
       "Service error:NotFound. no host. http status code: 404. Vqt request id: rid-404",
       "rid-404"},
      {"server error without request id",
       {500, "", {}, R"({"code":"InternalError","message":"boom"})"},
       "Service error:InternalError. boom. http status code: 500. Vqt request id: ",
       std::nullopt},
      {"empty body of a 200",
       {200, "", {{"vqt-request-id", "r"}}, ""},
       "unexpected end of JSON input",
       "r"},
      {"body that is not JSON",
       {200, "", {}, "<html>"},
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: '<'",
       std::nullopt},
      {"items of the wrong kind",
       {200, "", {}, R"({"items":{}})"},
       "cannot decode member \"items\" of TargetHostSessionCollection: expected an array, found "
       "object",
       std::nullopt},
      {"list nested 100,000 levels deep",
       {200, "", {}, R"({"items":[)" + base::deepjson::NestedArrays(100000) + "]}"},
       "JSON nesting exceeds 128 levels at offset 136",
       std::nullopt},
      {"204 without body", {204, "", {{"vqt-request-id", "r204"}}, ""}, "", "r204"},
      {"304 without body", {304, "", {}, ""}, "", std::nullopt},
      {"202 without body", {202, "", {}, ""}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The handler refers to the current case and is replaced before the next call, so no call may
    // be made through it once the loop has ended.
    service_.SetHandler([&](const ReceivedRequest&) { return c.answer; });
    auto got = List(Client());
    EXPECT_EQ(ErrorText(got.error), c.want_error) << c.name;
    ASSERT_NE(got.response.RawResponse, nullptr) << c.name;
    EXPECT_EQ(got.response.RawResponse->status_code, c.answer.status) << c.name;
    EXPECT_EQ(got.response.VqtRequestId, c.want_request_id) << c.name;
    EXPECT_EQ(got.response.TargetHostSessionCollection, TargetHostSessionCollection{}) << c.name;
    // Service errors keep their type, so a caller can read the status from the error itself.
    if (c.answer.status >= 400) {
      const common::ServiceFailure* failure = common::AsServiceFailure(got.error);
      ASSERT_NE(failure, nullptr) << c.name;
      EXPECT_EQ(failure->GetHTTPStatusCode(), c.answer.status);
    }
  }
}

TEST_F(TargetHostsClientTest, OneAttemptUnlessTheRequestCarriesAPolicy) {
  service_.SetHandler([](const ReceivedRequest&) {
    return CannedResponse{503, "", {}, R"({"code":"Unavailable","message":"later"})"};
  });
  TargetHostsClient client = Client();
  // The client's own policy is never consulted.
  common::RetryPolicy three{
      3, [](const common::ZEQOperationResponse& o) { return !o.error.ok(); },
      [](const common::ZEQOperationResponse&) { return base::Duration::zero(); }};
  client.SetCustomClientConfiguration({three});
  EXPECT_FALSE(List(client).error.ok());
  EXPECT_EQ(service_.requests().size(), 1u);

  ListTargetHostSessionsRequest with_policy;
  // The same policy takes effect when the request carries it. It retries on an error, waits zero
  // time between attempts and stops at three, so this call adds three requests to the one already
  // recorded, giving four.
  with_policy.RequestMetadata.retry_policy = three;
  EXPECT_FALSE(List(client, with_policy).error.ok());
  EXPECT_EQ(service_.requests().size(), 4u);
}

TEST_F(TargetHostsClientTest, HangingServiceEndsAtTheClientsTimeOut) {
  TargetHostsClient client = Client();
  // The time limit belongs to the dispatcher, so the client gets a new one; 300 ms keeps the test
  // short while the service leaves the request unanswered.
  common::DispatcherOptions options;
  options.timeout = std::chrono::milliseconds(300);
  client.http_client = common::NewDefaultDispatcher(options);
  service_.Hang();
  auto got = List(client);
  EXPECT_THAT(got.error.Text(), ::testing::HasSubstr("timed out"));
  // No answer arrived, so unlike after a service error there is neither a raw response nor a
  // request id.
  EXPECT_EQ(got.response.RawResponse, nullptr);
  EXPECT_EQ(got.response.VqtRequestId, std::nullopt);
}

// The text form tells absent from present: an optional without a value prints as nil, while
// NoRetryPolicy prints as a real policy limited to one attempt.
TEST_F(TargetHostsClientTest, RequestTextForm) {
  ListTargetHostSessionsRequest r;
  EXPECT_EQ(r.PointerString(), "{ VqtRequestId=<nil> RequestMetadata={ RetryPolicy=<nil> } }");
  r.VqtRequestId = "abc";
  EXPECT_EQ(r.PointerString(), "{ VqtRequestId=abc RequestMetadata={ RetryPolicy=<nil> } }");
  r.RequestMetadata.retry_policy = common::NoRetryPolicy();
  EXPECT_EQ(r.PointerString(),
            "{ VqtRequestId=abc RequestMetadata={ RetryPolicy={ MaximumNumberAttempts=1 } } }");
  EXPECT_EQ(ListTargetHostSessionsResponse{}.PointerString(),
            "{ RawResponse=<nil> TargetHostSessionCollection={ Items=[] TransactionId=<nil> } "
            "VqtRequestId=<nil> }");
}

}  // namespace
}  // namespace vezevodu::bastionsdpsdk
