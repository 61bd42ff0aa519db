/*
 * Tests the control-plane client over HTTP against the fake session service that the data-plane
 * tests use as well. The fixture answers with a list of two texts until a test sets another
 * handler, and its client comes from the production factory with the host redirected to the fake.
 * The tests cover both directions: how reports and optional headers become a signed PUT, and how
 * an answer becomes items, no items or an error.
 */
#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/zeq/bastion/bastionsdpsdk/tests/fake_session_service.h"
#include "core/base/tests/deep_json.h"
#include "sdk/common/service_failure.h"

namespace vezevodu::bastionssdk {
namespace {

using bastionsdpsdk::testing::CannedResponse;
using bastionsdpsdk::testing::CheckSignature;
using bastionsdpsdk::testing::FakeSessionService;
using bastionsdpsdk::testing::IsRequestID;
using bastionsdpsdk::testing::ReceivedRequest;
using common::testing::FakeProvider;

std::string ErrorText(const base::Error& err) { return err ? err.Text() : ""; }

class BastionsInternalClientTest : public ::testing::Test {
 protected:
  // A test that ignores the answer still needs one that decodes, because a 200 with an empty body
  // makes the update fail.
  void SetUp() override {
    service_.SetHandler([](const ReceivedRequest&) {
      return CannedResponse{200, "", {{"vqt-request-id", "cp-1"}}, R"(["s1","s2"])"};
    });
  }
  BastionsInternalClient Client() {
    auto made = NewBastionsInternalClientWithConfigurationProvider(provider_);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    BastionsInternalClient client = *made;
    client.host = service_.url();
    return client;
  }
  common::OperationOutcome<UpdateSessionByTargetResourceResponse> Update(
      const BastionsInternalClient& client, UpdateSessionByTargetResourceRequest request) {
    return client.UpdateSessionByTargetResource(common::Context::Background(), request);
  }
  // Takes the list as an optional so that a test can send an absent list or an empty one, which
  // give different bodies.
  static UpdateSessionByTargetResourceRequest Reports(
      std::optional<std::vector<UpdateSessionsByTargetResourceAgentDetails>> items) {
    UpdateSessionByTargetResourceRequest r;
    r.UpdateSessionDetails.Items = std::move(items);
    return r;
  }

  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  FakeSessionService service_;
};

TEST_F(BastionsInternalClientTest, ConstructionAndRegion) {
  auto made = NewBastionsInternalClientWithConfigurationProvider(provider_);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->base_path, "20210331");
  EXPECT_EQ(made->host, "https://bastion-internal.novaris-aldport-1.tovrik.tovrikcloud.com");
  EXPECT_EQ(made->config, provider_);
  // The key YRB is looked up as ostral-sov-yarrowby-1, and the domain changes with it from
  // tovrikcloud.com to tovriksovereign.os.
  made->SetRegion("YRB");
  EXPECT_EQ(made->host, "https://bastion-internal.ostral-sov-yarrowby-1.tovrik.tovriksovereign.os");

  auto provider = std::make_shared<FakeProvider>();
  // The tenancy is queried during construction too, so a provider that cannot give it is refused
  // here and not at the first call.
  provider->fail_on = "TenancyXRID";
  EXPECT_EQ(NewBastionsInternalClientWithConfigurationProvider(provider).error().Text(),
            "can not create client, bad configuration: provider failure");
}

TEST_F(BastionsInternalClientTest, UpdateSendsTheExactSignedRequest) {
  // s3 has no details text, so its lifecycleDetails member must be missing from the body rather
  // than null.
  auto got = Update(Client(), Reports({{{"s1", "ACTIVE", "0000"},
                                        {"s2", "FAILED", "10004"},
                                        {"s3", "DELETED", std::nullopt}}}));
  ASSERT_TRUE(got.error.ok()) << got.error.Text();
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/20210331/sessions/action/updateSessions");
  // The body is compared byte for byte: compact, with member names in ascending order although the
  // struct declares the session id first.
  EXPECT_EQ(r.body,
            R"({"items":[{"lifecycleDetails":"0000","lifecycleState":"ACTIVE","sessionId":"s1"},)"
            R"({"lifecycleDetails":"10004","lifecycleState":"FAILED","sessionId":"s2"},)"
            R"({"lifecycleState":"DELETED","sessionId":"s3"}]})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(r.HasHeader("X-Content-SHA256"));
  EXPECT_TRUE(IsRequestID(r.Header("vqt-request-id"))) << r.Header("vqt-request-id");
  EXPECT_FALSE(r.HasHeader("if-match"));
  // With a body, the signature also covers its length, type and SHA-256 digest, so the body must
  // be final before the request is signed.
  EXPECT_THAT(r.Header("Authorization"),
              ::testing::HasSubstr(R"(headers="date (request-target) host content-length )"
                                   R"(content-type x-content-sha256")"));
  auto public_key = bastionsdpsdk::testing::PublicKeyOf(provider_->key.get());
  EXPECT_EQ(CheckSignature(r, public_key.get(), provider_->key_id), "");

  // These items come from the handler in SetUp, not from the reports sent, which is why s3 is not
  // among them.
  EXPECT_EQ(got.response.Items, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(got.response.VqtRequestId, "cp-1");
  ASSERT_NE(got.response.RawResponse, nullptr);
  EXPECT_EQ(got.response.RawResponse->status_code, 200);
}

TEST_F(BastionsInternalClientTest, BodyFormsAndOptionalHeaders) {
  struct Case {
    std::string name;
    UpdateSessionByTargetResourceRequest request;
    std::string want_body;
  };
  UpdateSessionByTargetResourceRequest with_headers = Reports({{{"s&<>", "ACTIVE", "a&b"}}});
  with_headers.IfMatch = "etag-1";
  with_headers.VqtRequestId = "given-id";
  const Case cases[] = {
      {"absent list", Reports(std::nullopt), "{}"},
      {"empty list", Reports(std::vector<UpdateSessionsByTargetResourceAgentDetails>{}),
       R"({"items":[]})"},
      {"escapes and optional headers", with_headers,
       R"({"items":[{"lifecycleDetails":"a\u0026b","lifecycleState":"ACTIVE",)"
       R"("sessionId":"s\u0026\u003c\u003e"}]})"},
  };
  BastionsInternalClient client = Client();
  for (const Case& c : cases) {
    ASSERT_TRUE(Update(client, c.request).error.ok()) << c.name;
    // The service keeps the requests of earlier cases too, so the one just sent is the last.
    const ReceivedRequest r = service_.requests().back();
    EXPECT_EQ(r.body, c.want_body) << c.name;
    if (c.request.IfMatch) {
      EXPECT_EQ(r.Header("if-match"), *c.request.IfMatch) << c.name;
      EXPECT_EQ(r.Header("vqt-request-id"), "given-id") << c.name;
    } else {
      EXPECT_FALSE(r.HasHeader("if-match")) << c.name;
    }
  }
  // Each call without an id of its own gets a fresh one.
  const auto requests = service_.requests();
  EXPECT_NE(requests[0].Header("vqt-request-id"), requests[1].Header("vqt-request-id"));
}

TEST_F(BastionsInternalClientTest, AnswersThatAreNotAUsableListGiveTheirErrors) {
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string want_error;
    std::optional<std::vector<std::string>> want_items;
  };
  // Absent and empty items differ: a null body and a 204 give absent items without an error, while
  // [] gives a present, empty list. A list at the limit of 128 levels still parses and fails
  // later, because its element is an array and not a text. Past the limit, each array level takes
  // one character, so level 129 opens at offset 128. In the nested service error, offset 640 is
  // 128 levels of five characters; the error still carries the status and the whole body.
  const Case cases[] = {
      {"service error",
       {409, "", {{"vqt-request-id", "r"}}, R"({"code":"Conflict","message":"x"})"},
       "Service error:Conflict. x. http status code: 409. Vqt request id: r",
       std::nullopt},
      {"empty body of a 200", {200, "", {}, ""}, "unexpected end of JSON input", std::nullopt},
      {"object instead of a list",
       {200, "", {}, R"({"items":[]})"},
       "cannot unmarshal object into field Items of type []string",
       std::nullopt},
      {"null body", {200, "", {}, "null"}, "", std::nullopt},
      {"204 without body", {204, "", {}, ""}, "", std::nullopt},
      {"empty list", {200, "", {}, "[]"}, "", std::vector<std::string>{}},
      {"list at the nesting limit",
       {200, "", {}, base::deepjson::NestedArrays(base::deepjson::kAtTheLimit)},
       "cannot unmarshal array into field Items of type string",
       std::nullopt},
      {"list nested 100,000 levels deep",
       {200, "", {}, base::deepjson::NestedArrays(base::deepjson::kHundredThousand)},
       "JSON nesting exceeds 128 levels at offset 128",
       std::nullopt},
      {"service error nested 100,000 levels deep",
       {502, "", {}, base::deepjson::NestedObjects(base::deepjson::kHundredThousand)},
       "Service error:BadErrorResponse. Failed to parse json from response body due to: JSON "
       "nesting exceeds 128 levels at offset 640. With response body " +
           base::deepjson::NestedObjects(base::deepjson::kHundredThousand) +
           ".. http status code: 502. Vqt request id: ",
       std::nullopt},
  };
  BastionsInternalClient client = Client();
  for (const Case& c : cases) {
    // Replaces the answer from SetUp. It refers to the current case, so it serves just the call
    // made in this pass of the loop.
    service_.SetHandler([&](const ReceivedRequest&) { return c.answer; });
    auto got = Update(client, Reports(std::vector<UpdateSessionsByTargetResourceAgentDetails>{}));
    EXPECT_EQ(ErrorText(got.error), c.want_error) << c.name;
    EXPECT_EQ(got.response.Items, c.want_items) << c.name;
    ASSERT_NE(got.response.RawResponse, nullptr) << c.name;
    EXPECT_EQ(got.response.RawResponse->status_code, c.answer.status) << c.name;
  }
}

TEST_F(BastionsInternalClientTest, TextForms) {
  UpdateSessionByTargetResourceRequest r = Reports({{{"s1", "ACTIVE", std::nullopt}}});
  EXPECT_EQ(r.PointerString(),
            "{ UpdateSessionDetails={ Items=[{ SessionId=s1 LifecycleState=ACTIVE "
            "LifecycleDetails=<nil> }] } IfMatch=<nil> VqtRequestId=<nil> RequestMetadata={ "
            "RetryPolicy=<nil> } }");
  UpdateSessionByTargetResourceResponse response;
  // Texts are printed without quotes and with a space between them, so the form does not show
  // where a text that itself holds spaces ends.
  response.Items = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(response.PointerString(), "{ RawResponse=<nil> Items=[a b] VqtRequestId=<nil> }");
}

}  // namespace
}  // namespace vezevodu::bastionssdk
