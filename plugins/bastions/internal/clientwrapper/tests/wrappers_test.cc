/*
 * Runs GetSessionDetails, PutUpdateSessions and ServiceClockOffset through real client objects
 * whose host is a fake session service. A test first installs canned answers, then makes the call,
 * then reads three things: the returned value or error, the captured log lines, and the counts of
 * the circuit breaker the call ran in. Both planes share the one fake, so the request target
 * decides which answer is sent. Breaker counts and captured lines pile up over calls, which is why
 * the table tests build new breakers and clear the capture for each case.
 */
#include "plugins/bastions/internal/clientwrapper/wrappers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent/zeq/bastion/bastionsdpsdk/tests/fake_session_service.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/service_failure.h"

namespace vezevodu::clientwrapper {
namespace {

using bastionsdpsdk::TargetHostSessionCollection;
using bastionsdpsdk::testing::CannedResponse;
using bastionsdpsdk::testing::CheckSignature;
using bastionsdpsdk::testing::FakeSessionService;
using bastionsdpsdk::testing::IsRequestID;
using bastionsdpsdk::testing::ReceivedRequest;
using bastionssdk::UpdateSessionsByTargetResourceAgentDetails;
using common::testing::FakeProvider;

// Compared with the entire request target, so a list request that gained a query string would be
// given the control plane's answer.
constexpr std::string_view kListPath = "/20210331/targetHosts/sessions";

// Success maps to "", so one EXPECT_EQ on the text can check a success as well as a failure.
std::string ErrorText(const base::Error& err) { return err ? err.Text() : ""; }

// A breaker configuration that trips only after many failures, so that counts can be read.
configuration::CircuitbreakerConfig Patient() {
  configuration::CircuitbreakerConfig c;
  // Must stay above the number of failures a test provokes: once the breaker opens, later calls
  // are refused without being sent, and the answers under test would not be reached.
  c.StateConsecutiveFailuresBeforeTrip = 100;
  return c;
}

// Fixture with one client for each plane, both built from provider_, whose key and key id the
// signature test later checks against.
class WrappersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dp = bastionsdpsdk::NewTargetHostsClientWithConfigurationProvider(provider_);
    auto cp = bastionssdk::NewBastionsInternalClientWithConfigurationProvider(provider_);
    // A fatal failure in SetUp makes googletest skip the test body, and the macro returns at once,
    // so the dereferences below run only on results that hold a client.
    ASSERT_TRUE(dp.ok() && cp.ok());
    dp_ = *dp;
    cp_ = *cp;
    // Replaces the host chosen at construction. It has to happen before the first call, or the
    // request would go to that host instead of the fake.
    dp_.host = service_.url();
    cp_.host = service_.url();
  }
  // The data plane answers `list`, the control plane `update`.
  void Answer(CannedResponse list, CannedResponse update) {
    // Both answers are captured by value because the handler runs after Answer has returned and
    // its parameters are gone. A later call to Answer replaces both of them.
    service_.SetHandler(
        [list, update](const ReceivedRequest& r) { return r.target == kListPath ? list : update; });
  }
  // Looks only in the fixture's breakers_. Tests that build a local set must query that set, since
  // the counts here would not show their calls.
  std::shared_ptr<circuitbreaker::CircuitBreaker> Breaker(std::string_view name) {
    return breakers_.GetDefaultBastionPluginCircuitBreaker(name);
  }
  // s2 stands before s1, so sorting the reports by id anywhere on the way would change the body
  // that PutSendsTheReportsInOrder compares.
  static std::vector<UpdateSessionsByTargetResourceAgentDetails> Reports() {
    return {{"s2", "DELETED", "0000"}, {"s1", "FAILED", "10004"}};
  }

  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  FakeSessionService service_;
  bastionsdpsdk::TargetHostsClient dp_;
  bastionssdk::BastionsInternalClient cp_;
  base::FakeClock clock_;
  // Takes the address of clock_, so it must stay declared after it: members are constructed in
  // declaration order and destroyed in reverse.
  breaker::CircuitBreakers breakers_{Patient(), &clock_};
  pluginlogger::ScopedCapture cap_;
};

// The empty control plane answer is a filler, as this test sends only the list request. Leaving
// out the offset argument also covers the null pointer case, in which the wrapper skips the "Date"
// header.
TEST_F(WrappersTest, EmptyListWithItsTransactionId) {
  Answer({200, "", {{"vqt-request-id", "dp-rid"}}, R"({"items":[],"transactionId":"17"})"}, {});
  auto got = GetSessionDetails(dp_, breakers_, clock_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (TargetHostSessionCollection{{}, "17"}));
  const auto took = cap_.With("Get sessions details took");
  ASSERT_EQ(took.size(), 1u);
  EXPECT_EQ(took[0].level, logger::Level::kInfo);
  // Nothing advances clock_ during the call, so the end time equals the start time and the
  // difference prints as "0s".
  EXPECT_EQ(*took[0].Find("time (ms)"), "0s");
  const auto rid = cap_.With("Received VqtRequestId from data plane");
  ASSERT_EQ(rid.size(), 1u);
  EXPECT_EQ(*rid[0].Find("vqtRequestId"), "dp-rid");
  EXPECT_EQ(Breaker(breaker::kGetSessionDetailsBreaker)->CurrentCounts().total_successes, 1u);
}

// How far the service's clock runs ahead of the host's, read from the answer's "Date".
TEST(ServiceClockOffsetTest, FromTheDateHeader) {
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the instant of the first row,
  // which therefore gives an offset of zero.
  const base::TimePoint received = base::TimePoint(std::chrono::seconds(1700000000));
  struct Case {
    const char* date;  // null: no header
    std::optional<base::Duration> want;
  };
  // The offset is the header's time less `received`: 22:18:20 less 22:13:20 is plus 5 minutes
  // (service ahead), and 22:12:50 gives minus 30 seconds (service behind). The row in ISO form
  // shows that the parser takes more than the usual HTTP date format. Rows without a readable time
  // expect no value, which differs from an offset of zero.
  const Case kCases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", base::Duration(0)},
      {"Tue, 14 Nov 2023 22:18:20 GMT", std::chrono::minutes(5)},
      {"Tue, 14 Nov 2023 22:12:50 GMT", -std::chrono::seconds(30)},
      {"2023-11-14T22:13:50Z", std::chrono::seconds(30)},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : kCases) {
    common::HTTPResponse response;
    // A null date leaves the header out, while "" adds it with an empty value, so a missing header
    // and an unreadable one are separate cases.
    if (c.date != nullptr) response.header.Add("Date", c.date);
    EXPECT_EQ(ServiceClockOffset(response, received), c.want) << (c.date ? c.date : "(none)");
  }
}

TEST_F(WrappersTest, TheListGivesTheServiceClockOffset) {
  // The fake clock starts at 2023-11-14 22:13:20 UTC; the service is 5 minutes ahead.
  Answer({200,
          "",
          {{"vqt-request-id", "r"}, {"Date", "Tue, 14 Nov 2023 22:18:20 GMT"}},
          R"({"items":[],"transactionId":"1"})"},
         {});
  // Starts without a value, so the check below passes only if the call wrote to it. The wrapper
  // subtracts the clock's time after the answer came, and since the fake clock stands still that
  // is again 22:13:20.
  std::optional<base::Duration> offset;
  auto got = GetSessionDetails(dp_, breakers_, clock_, &offset);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(offset, std::chrono::minutes(5));
}

// Covers the decoding of a filled list: the raw strings join into one JSON document, and the
// wrapper moves the decoded collection out of the response without changing it.
TEST_F(WrappersTest, ListWithSessionsIsReturnedAsSent) {
  Answer({200,
          "",
          {{"vqt-request-id", "r"}},
          R"({"items":[{"sessionId":"s1","desiredSessionState":"TERMINATE","port":2222,)"
          R"("sessionUserName":"ann","keyDetails":"ssh-ed25519 AAAA","sessionExpireTime":5}],)"
          R"("transactionId":"3"})"},
         {});
  auto got = GetSessionDetails(dp_, breakers_, clock_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->Items[0].DesiredSessionState, "TERMINATE");
  EXPECT_EQ(got->Items[0].Port, 2222);
  EXPECT_EQ(got->Items[0].SessionExpireTime, 5);
  // The body has no creation time, and the absent member must stay distinguishable from a time of
  // 0.
  EXPECT_EQ(got->Items[0].SessionCreationTime, std::nullopt);
  EXPECT_EQ(got->TransactionId, "3");
}

// Every answer that is not a usable 200 fails the call with the given text, leaves the
// collection empty and counts as one failure of the breaker.
TEST_F(WrappersTest, DataPlaneAnswersThatFail) {
  // `want_error` is what the caller gets and `want_logged` is the message of the error line. They
  // are the same text for an unexpected success status and differ when the client itself reported
  // the error.
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string want_error;
    std::string want_logged;  // the error-level message
  };
  // Two routes lead to failure. For 204, 304 and 202 the client returns no error and the wrapper
  // rejects the status itself; the 202 row carries a well-formed list, which shows that the body
  // does not rescue a status other than 200. In the other rows the client returns the error,
  // including two with status 200 whose body is empty or has a string where the port number
  // belongs. The 500 row sends no request id, so its text ends right after "Vqt request id: ".
  const Case cases[] = {
      {"204",
       {204, "", {{"vqt-request-id", "r"}}, ""},
       "received response from data plane. Status code: 204",
       "received response from data plane. Status code: 204"},
      {"304",
       {304, "", {{"vqt-request-id", "r"}}, ""},
       "received response from data plane. Status code: 304",
       "received response from data plane. Status code: 304"},
      {"202 with a list",
       {202, "", {{"vqt-request-id", "r"}}, R"({"items":[],"transactionId":"1"})"},
       "received response from data plane. Status code: 202",
       "received response from data plane. Status code: 202"},
      {"404",
       {404, "", {{"vqt-request-id", "r404"}}, R"({"code":"NotFound","message":"gone"})"},
       "Service error:NotFound. gone. http status code: 404. Vqt request id: r404",
       "Failed to perform ListTargetHostSessions operation"},
      {"500",
       {500, "", {}, R"({"code":"InternalError","message":"boom"})"},
       "Service error:InternalError. boom. http status code: 500. Vqt request id: ",
       "Failed to perform ListTargetHostSessions operation"},
      {"empty 200 body",
       {200, "", {{"vqt-request-id", "r"}}, ""},
       "unexpected end of JSON input",
       "Failed to perform ListTargetHostSessions operation"},
      {"undecodable body",
       {200, "", {}, R"({"items":[{"port":"22"}]})"},
       "cannot decode member \"port\" of TargetHostSessionSummary: expected an integer, found "
       "string",
       "Failed to perform ListTargetHostSessions operation"},
  };
  for (const Case& c : cases) {
    // New breakers for each case keep the expected count at 1; with a shared set the consecutive
    // failures would climb from 1 to 7 over the rows.
    breaker::CircuitBreakers breakers(Patient(), &clock_);
    cap_.clear();
    Answer(c.answer, {});
    auto got = GetSessionDetails(dp_, breakers, clock_);
    EXPECT_EQ(ErrorText(got.error()), c.want_error) << c.name;
    const auto logged = cap_.With(c.want_logged);
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0].level, logger::Level::kError) << c.name;
    // The two routes log differently: a client error is attached as the field "error" to a fixed
    // message, whereas a status error is itself the message and has no fields.
    if (c.want_logged == "Failed to perform ListTargetHostSessions operation") {
      EXPECT_EQ(*logged[0].Find("error"), c.want_error) << c.name;
    } else {
      EXPECT_TRUE(logged[0].fields.empty()) << c.name;
    }
    auto cb = breakers.GetDefaultBastionPluginCircuitBreaker(breaker::kGetSessionDetailsBreaker);
    EXPECT_EQ(cb->CurrentCounts().consecutive_failures, 1u) << c.name;
    // The duration is logged before the outcome is examined, so a failed call has this line too.
    EXPECT_TRUE(cap_.Has("Get sessions details took")) << c.name;
  }
}

// The error passes through the breaker on its way out. It must keep its concrete type, not just
// its text, for a caller to read the status code and request id from it.
TEST_F(WrappersTest, ServiceErrorsReachTheCallerUnchanged) {
  Answer({500, "", {{"vqt-request-id", "r500"}}, R"({"code":"InternalError","message":"x"})"}, {});
  auto got = GetSessionDetails(dp_, breakers_, clock_);
  const common::ServiceFailure* failure = common::AsServiceFailure(got.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetHTTPStatusCode(), 500);
  EXPECT_EQ(failure->GetVqtRequestID(), "r500");
}

// A missing response id is only a logging matter: the wrapper writes an error line and goes on to
// the status check, so a 200 still succeeds on both planes.
TEST_F(WrappersTest, MissingRequestIdIsLoggedAtErrorLevelAndTheCallSucceeds) {
  Answer({200, "", {}, R"({"items":[],"transactionId":"5"})"}, {200, "", {}, "[]"});
  auto got = GetSessionDetails(dp_, breakers_, clock_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->TransactionId, "5");
  auto nil = cap_.With("Received VqtRequestId from data plane is nil");
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_EQ(nil[0].level, logger::Level::kError);
  EXPECT_TRUE(nil[0].fields.empty());
  // The nil message begins with this very text, so the check can pass only while Has compares
  // whole messages and not prefixes.
  EXPECT_FALSE(cap_.Has("Received VqtRequestId from data plane"));

  // An Error is true when it holds a failure, so ASSERT_FALSE is the success check for this
  // function.
  ASSERT_FALSE(PutUpdateSessions(cp_, Reports(), breakers_, clock_));
  nil = cap_.With("Received VqtRequestId from control plane is nil");
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_EQ(nil[0].level, logger::Level::kError);
}

TEST_F(WrappersTest, OpenBreakerSendsNothingAndLeavesTheOtherBreakerAlone) {
  breaker::CircuitBreakers breakers({}, &clock_);  // opens on the first failure
  Answer({500, "", {}, R"({"code":"InternalError","message":"boom"})"},
         {200, "", {{"vqt-request-id", "cp"}}, "[]"});
  // Kept because the breaker quotes the text of the last failure in its refusal, which is compared
  // below.
  const base::Error first = GetSessionDetails(dp_, breakers, clock_).error();
  auto cb = breakers.GetDefaultBastionPluginCircuitBreaker(breaker::kGetSessionDetailsBreaker);
  ASSERT_EQ(cb->CurrentState(), circuitbreaker::State::kOpen);
  // The request count is taken and the capture cleared only after the failing call, so whatever
  // shows up later stems from the refused one.
  const size_t sent = service_.requests().size();
  cap_.clear();

  auto refused = GetSessionDetails(dp_, breakers, clock_);
  EXPECT_EQ(refused.error().Text(),
            "circuitbreaker:[bastionsPluginGetSessionDetails] is open, "
            "last err:" +
                first.Text() + ", next attempt at:" + circuitbreaker::FormatExpiry(cb->Expiry()));
  EXPECT_EQ(service_.requests().size(), sent);
  // Not even the timing line appears, because timing and logging sit inside the function handed to
  // the breaker, and an open breaker does not run it.
  EXPECT_TRUE(cap_.entries().empty());

  // The control plane's breaker is another one, still closed.
  EXPECT_FALSE(PutUpdateSessions(cp_, Reports(), breakers, clock_));
  EXPECT_EQ(service_.requests().size(), sent + 1);
}

TEST_F(WrappersTest, TimingIsRoundedToTheMillisecond) {
  using namespace std::chrono_literals;
  // 1234 ms plus 600 us is 1234.6 ms, which rounds to 1235 ms and prints as "1.235s". Cutting off
  // the fraction would print "1.234s", so the value tells rounding from truncation.
  const base::Duration call = 1234ms + 600us;
  service_.SetHandler([&](const ReceivedRequest& r) {
    // Advancing the clock while the request is being answered puts the step between the wrapper's
    // two clock readings. The step is made once for each request, so both calls measure the same
    // duration.
    clock_.Advance(call);
    if (r.target == kListPath) {
      return CannedResponse{200, "", {{"vqt-request-id", "r"}}, R"({"items":[]})"};
    }
    return CannedResponse{200, "", {{"vqt-request-id", "r"}}, "[]"};
  });
  ASSERT_TRUE(GetSessionDetails(dp_, breakers_, clock_).ok());
  ASSERT_FALSE(PutUpdateSessions(cp_, Reports(), breakers_, clock_));
  const auto list = cap_.With("Get sessions details took");
  const auto put = cap_.With("Put update sessions took");
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(put.size(), 1u);
  // The two planes use different keys, "time (ms)" with a space for the list and "time(ms)"
  // without one for the update; each has to be looked up in its own spelling.
  EXPECT_EQ(*list[0].Find("time (ms)"), "1.235s");
  EXPECT_EQ(*put[0].Find("time(ms)"), "1.235s");
  EXPECT_EQ(put[0].level, logger::Level::kInfo);
}

TEST_F(WrappersTest, EveryRequestCarriesAFreshIdAndAValidSignature) {
  for (int i = 0; i < 3; ++i) {
    // On the first pass no answer has been set yet, so this relies on the fake's own default being
    // a usable 200. Later passes get the list set on the pass before.
    ASSERT_TRUE(GetSessionDetails(dp_, breakers_, clock_).ok());
    Answer({200, "", {{"vqt-request-id", "r"}}, R"({"items":[]})"}, {200, "", {}, "[]"});
    ASSERT_FALSE(PutUpdateSessions(cp_, Reports(), breakers_, clock_));
  }
  const auto requests = service_.requests();
  // Three passes with one list and one update each make 6 requests; a hidden retry would raise the
  // number.
  ASSERT_EQ(requests.size(), 6u);
  auto public_key = bastionsdpsdk::testing::PublicKeyOf(provider_->key.get());
  std::set<std::string> ids;
  for (const ReceivedRequest& r : requests) {
    const std::string id = r.Header("vqt-request-id");
    EXPECT_TRUE(IsRequestID(id)) << id;
    ids.insert(id);
    // CheckSignature reports a problem as text, so the empty string means that the signature
    // verified with the provider's public key and key id.
    EXPECT_EQ(CheckSignature(r, public_key.get(), provider_->key_id), "") << r.target;
  }
  // The set drops duplicates, so its size equals the number of requests only if no id was used
  // twice, across both clients.
  EXPECT_EQ(ids.size(), requests.size());
}

TEST_F(WrappersTest, PutSendsTheReportsInOrder) {
  Answer({}, {200, "", {{"vqt-request-id", "cp-rid"}}, R"(["ok"])"});
  ASSERT_FALSE(PutUpdateSessions(cp_, Reports(), breakers_, clock_));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/20210331/sessions/action/updateSessions");
  // Compared as exact text, so the test fixes the order of the members within a report as well as
  // the order of the reports, s2 before s1 as in Reports().
  EXPECT_EQ(requests[0].body,
            R"({"items":[{"lifecycleDetails":"0000","lifecycleState":"DELETED","sessionId":"s2"},)"
            R"({"lifecycleDetails":"10004","lifecycleState":"FAILED","sessionId":"s1"}]})");
  EXPECT_FALSE(requests[0].HasHeader("if-match"));
  const auto rid = cap_.With("Received VqtRequestId from control plane");
  ASSERT_EQ(rid.size(), 1u);
  EXPECT_EQ(*rid[0].Find("vqtRequestId"), "cp-rid");
  // The body ["ok"] has to decode but is otherwise dropped: the wrapper reports success by status
  // alone.
  EXPECT_EQ(Breaker(breaker::kUpdateSessionCollectionBreaker)->CurrentCounts().total_successes, 1u);
}

TEST_F(WrappersTest, ControlPlaneAnswersThatFail) {
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string want_error;
    std::string want_logged;
  };
  // The same two routes as for the data plane. The 500 row has a body that is not JSON, so the
  // client builds a BadErrorResponse that quotes both the parse error and the body. The last row
  // is a 200 whose body is an object where a list of strings is expected, which makes the call
  // fail despite its status.
  const Case cases[] = {
      {"204",
       {204, "", {{"vqt-request-id", "r"}}, ""},
       "received response from control plane. Status code: 204",
       "received response from control plane. Status code: 204"},
      {"304",
       {304, "", {}, ""},
       "received response from control plane. Status code: 304",
       "received response from control plane. Status code: 304"},
      {"404",
       {404, "", {}, R"({"code":"NotAuthorizedOrNotFound","message":"no"})"},
       "Service error:NotAuthorizedOrNotFound. no. http status code: 404. Vqt request id: ",
       "Failed to perform UpdateSessionByTargetResource operation"},
      {"500",
       {500, "", {}, "not json"},
       "Service error:BadErrorResponse. Failed to parse json from response body due to: parse "
       "error at line 1, column 2: syntax error while parsing value - invalid literal; last "
       "read: 'no'. With response body not json.. http status code: 500. Vqt request id: ",
       "Failed to perform UpdateSessionByTargetResource operation"},
      {"undecodable body",
       {200, "", {}, R"({"items":[]})"},
       "cannot unmarshal object into field Items of type []string",
       "Failed to perform UpdateSessionByTargetResource operation"},
  };
  for (const Case& c : cases) {
    breaker::CircuitBreakers breakers(Patient(), &clock_);
    cap_.clear();
    // The list answer is left empty because no list request is sent; the check on the data plane's
    // breaker at the end of the loop depends on that.
    Answer({}, c.answer);
    EXPECT_EQ(ErrorText(PutUpdateSessions(cp_, Reports(), breakers, clock_)), c.want_error)
        << c.name;
    const auto logged = cap_.With(c.want_logged);
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0].level, logger::Level::kError) << c.name;
    auto cb =
        breakers.GetDefaultBastionPluginCircuitBreaker(breaker::kUpdateSessionCollectionBreaker);
    EXPECT_EQ(cb->CurrentCounts().consecutive_failures, 1u) << c.name;
    // The data plane's breaker saw nothing.
    EXPECT_EQ(breakers.GetDefaultBastionPluginCircuitBreaker(breaker::kGetSessionDetailsBreaker)
                  ->CurrentCounts()
                  .requests,
              0u);
  }
}

TEST_F(WrappersTest, HangingServiceFailsAtTheClientsTimeOutAndCountsAgainstTheBreaker) {
  common::DispatcherOptions options;
  // The wrappers call with a background context that has no deadline, so this time-out alone ends
  // the wait. It is short to keep the two waits, one for each call, well under a second in total.
  options.timeout = std::chrono::milliseconds(300);
  dp_.http_client = common::NewDefaultDispatcher(options);
  // Both clients need the short time-out, so they share the dispatcher; otherwise the update would
  // wait for as long as its default client allows.
  cp_.http_client = dp_.http_client;
  service_.Hang();
  auto got = GetSessionDetails(dp_, breakers_, clock_);
  EXPECT_THAT(ErrorText(got.error()), ::testing::HasSubstr("timed out"));
  const base::Error put = PutUpdateSessions(cp_, Reports(), breakers_, clock_);
  EXPECT_THAT(ErrorText(put), ::testing::HasSubstr("timed out"));
  service_.Release();
  // A time-out is a client error like the others, so each breaker counts one failure and each
  // plane logs its own "Failed to perform" line once.
  EXPECT_EQ(Breaker(breaker::kGetSessionDetailsBreaker)->CurrentCounts().total_failures, 1u);
  EXPECT_EQ(Breaker(breaker::kUpdateSessionCollectionBreaker)->CurrentCounts().total_failures, 1u);
  EXPECT_EQ(cap_.With("Failed to perform ListTargetHostSessions operation").size(), 1u);
  EXPECT_EQ(cap_.With("Failed to perform UpdateSessionByTargetResource operation").size(), 1u);
}

}  // namespace
}  // namespace vezevodu::clientwrapper
