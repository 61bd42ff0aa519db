// Workflow iterations against a session service that hangs, drops connections, fails or
// answers slowly: each iteration ends at the client's time-out, counts the failure, keeps
// the keys of active sessions, and the plugin recovers when the service answers again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/zeq/bastion/bastionsdpsdk/tests/fake_session_service.h"
#include "plugins/bastions/internal/clientwrapper/wrappers.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/host_fixture.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "sdk/common/curl_dispatcher.h"

namespace vezevodu::plugin {
namespace {

using namespace std::chrono_literals;
using bastionsdpsdk::testing::CannedResponse;
using bastionsdpsdk::testing::FakeSessionService;
using bastionsdpsdk::testing::ReceivedRequest;

constexpr std::string_view kListPath = "/20210331/targetHosts/sessions";
// Short enough for a test, long enough for a loaded machine to answer a healthy call.
constexpr auto kClientTimeout = 1500ms;

std::string ListBody(const std::string& state, int transaction_id) {
  return R"({"items":[{"sessionId":"s1","desiredSessionState":")" + state +
         R"(","port":22,"sessionUserName":")" + std::string(testing::kUser) +
         R"(","keyDetails":"ssh-rsa AAAAB3NzaC1yc2Es1"}],"transactionId":")" +
         std::to_string(transaction_id) + R"("})";
}

class ServiceFaultsTest : public testing::FakeServicesFixture {
 protected:
  void SetUp() override {
    FakeServicesFixture::SetUp();
    config_.Circuitbreakers.StateConsecutiveFailuresBeforeTrip = 100;
    auto dp = bastionsdpsdk::NewTargetHostsClientWithConfigurationProvider(provider_);
    auto cp = bastionssdk::NewBastionsInternalClientWithConfigurationProvider(provider_);
    ASSERT_TRUE(dp.ok() && cp.ok());
    dp_ = *dp;
    cp_ = *cp;
    common::DispatcherOptions options;
    options.timeout = kClientTimeout;
    dp_.http_client = common::NewDefaultDispatcher(options);
    cp_.http_client = dp_.http_client;
    dp_.host = service_.url();
    cp_.host = service_.url();
    Serve("ACTIVE");
  }

  // The data plane lists s1 in `state` under a new transaction id; the control plane
  // accepts every report.
  void Serve(const std::string& state, std::chrono::milliseconds delay = 0ms) {
    const std::string body = ListBody(state, ++transaction_id_);
    service_.SetHandler([body, delay](const ReceivedRequest& r) {
      std::this_thread::sleep_for(delay);
      if (r.target == kListPath) return CannedResponse{200, "", {{"vqt-request-id", "r"}}, body};
      return CannedResponse{200, "", {{"vqt-request-id", "r"}}, "[]"};
    });
  }

  // A workflow whose service calls go to the simulated service through the call wrappers,
  // with a fresh breaker registry made from the configuration as it is now.
  AgentWorkflow Workflow() {
    breakers_ = std::make_unique<breaker::CircuitBreakers>(config_.Circuitbreakers, &clock_);
    WorkflowServices s = Services();
    s.get_session_details = [this]() -> base::Result<ListedSessions> {
      auto got = clientwrapper::GetSessionDetails(dp_, *breakers_, clock_);
      if (!got.ok()) return got.error();
      return ListedSessions{got->Items, got->TransactionId};
    };
    s.put_update_sessions = [this](const auto& reports) {
      return clientwrapper::PutUpdateSessions(cp_, reports, *breakers_, clock_);
    };
    return AgentWorkflow(std::move(s));
  }

  std::string DataPlaneError(const pluginlogger::ScopedCapture& cap) const {
    const auto errors = cap.With("Encountered error getting sessions from data plane");
    return errors.empty() ? "" : *errors.back().Find("error");
  }

  int ListRequests() const {
    int n = 0;
    for (const ReceivedRequest& r : service_.requests()) n += r.target == kListPath ? 1 : 0;
    return n;
  }

  FakeSessionService service_;
  bastionsdpsdk::TargetHostsClient dp_;
  bastionssdk::BastionsInternalClient cp_;
  std::unique_ptr<breaker::CircuitBreakers> breakers_;
  int transaction_id_ = 0;
};

// Each kind of outage fails the fetch with the transport's or the service's error, counts
// one failure per iteration and leaves the active session's key and the stored collection
// alone; the first answer afterwards resets the count.
TEST_F(ServiceFaultsTest, OutagesKeepActiveKeysAndRecover) {
  struct Case {
    std::string name;
    std::function<void()> break_service;
    std::string want_error;  // a part of the fetch error
  };
  const Case cases[] = {
      {"hangs", [this] { service_.Hang(); }, "timed out"},
      {"drops connections",
       [this] {
         service_.SetHandler([](const ReceivedRequest&) {
           CannedResponse r;
           r.close_without_answer = true;
           return r;
         });
       },
       "Empty reply from server"},
      {"fails",
       [this] {
         service_.SetHandler([](const ReceivedRequest&) {
           return CannedResponse{503,
                                 "",
                                 {{"vqt-request-id", "r"}},
                                 R"({"code":"ServiceUnavailable","message":"down"})"};
         });
       },
       "ServiceUnavailable"},
  };
  for (const Case& c : cases) {
    pluginlogger::ScopedCapture cap;
    std::filesystem::remove_all(home_ / ".ssh");
    std::filesystem::remove(map_file_);
    Serve("ACTIVE");
    AgentWorkflow w = Workflow();
    w.Run();
    ASSERT_TRUE(HasKey("s1")) << c.name;
    const std::string stored = [&] {
      std::ifstream in(map_file_);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    c.break_service();
    for (int i = 1; i <= 2; ++i) {
      w.Run();
      EXPECT_EQ(w.dp_call_failure_count(), i) << c.name;
      EXPECT_THAT(DataPlaneError(cap), ::testing::HasSubstr(c.want_error)) << c.name;
      EXPECT_TRUE(HasKey("s1")) << c.name << ": an outage removed an active session's key";
    }
    std::ifstream in(map_file_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored) << c.name;
    EXPECT_FALSE(cap.Has(
        "DP call has continuously failed for 3 hrs. Removing active session state information"))
        << c.name;

    service_.Release();
    Serve("TERMINATE");
    w.Run();
    EXPECT_EQ(w.dp_call_failure_count(), 0) << c.name;
    EXPECT_FALSE(HasKey("s1")) << c.name << ": the returned service was not followed";
  }
}

TEST_F(ServiceFaultsTest, SlowAnswerWithinTheTimeOutSucceeds) {
  pluginlogger::ScopedCapture cap;
  Serve("ACTIVE", 300ms);
  AgentWorkflow w = Workflow();
  w.Run();
  EXPECT_EQ(w.dp_call_failure_count(), 0);
  EXPECT_TRUE(HasKey("s1"));
  EXPECT_TRUE(cap.Has("Successfully updated control plane"));
  EXPECT_FALSE(cap.Has("Encountered error when putting update sessions to control plane"));
}

// The clock set back while a call is under way: the call still counts as a success and its
// time is logged as the negative duration it measured.
TEST_F(ServiceFaultsTest, ClockSetBackDuringACall) {
  pluginlogger::ScopedCapture cap;
  const std::string body = ListBody("ACTIVE", ++transaction_id_);
  service_.SetHandler([this, body](const ReceivedRequest& r) {
    clock_.Advance(-1h);
    if (r.target == kListPath) return CannedResponse{200, "", {{"vqt-request-id", "r"}}, body};
    return CannedResponse{200, "", {{"vqt-request-id", "r"}}, "[]"};
  });
  AgentWorkflow w = Workflow();
  w.Run();
  EXPECT_EQ(w.dp_call_failure_count(), 0);
  EXPECT_TRUE(HasKey("s1"));
  const auto took = cap.With("Get sessions details took");
  ASSERT_EQ(took.size(), 1u);
  EXPECT_EQ(*took[0].Find("time (ms)"), "-1h0m0s");
  EXPECT_TRUE(cap.Has("Successfully updated control plane"));
}

// A failing data plane trips its breaker: further iterations send nothing until the open
// period ends, a single failure removes no key, and the first good answer after the
// period closes the breaker again, also when the clock was set back a day while the
// breaker was open.
TEST_F(ServiceFaultsTest, BreakerStopsCallsThenLetsTheReturnedServiceIn) {
  struct Case {
    std::string name;
    base::Duration jump;
  };
  const Case cases[] = {{"steady clock", 0s}, {"clock set back a day", -24h}};
  config_.Circuitbreakers.StateConsecutiveFailuresBeforeTrip = 1;
  config_.Circuitbreakers.TimeoutUntilHalfOpen = 1;
  config_.SessionCollectionTTLCount = 10;
  for (const Case& c : cases) {
    pluginlogger::ScopedCapture cap;
    std::filesystem::remove(map_file_);
    Serve("ACTIVE");
    AgentWorkflow w = Workflow();
    w.Run();
    ASSERT_TRUE(HasKey("s1")) << c.name;

    service_.SetHandler([](const ReceivedRequest&) {
      return CannedResponse{500, "", {{"vqt-request-id", "r"}}, R"({"code":"InternalError"})"};
    });
    w.Run();
    w.Run();  // the second consecutive failure trips the breaker
    const int sent = ListRequests();
    w.Run();
    EXPECT_EQ(ListRequests(), sent) << c.name << ": an open breaker let a call through";
    EXPECT_THAT(DataPlaneError(cap),
                ::testing::StartsWith("circuitbreaker:[bastionsPluginGetSessionDetails] is open"))
        << c.name;
    EXPECT_EQ(w.dp_call_failure_count(), 3) << c.name;
    EXPECT_TRUE(HasKey("s1")) << c.name;

    Serve("ACTIVE");
    clock_.Advance(c.jump);
    w.Run();  // still open: refused
    EXPECT_EQ(ListRequests(), sent) << c.name;
    clock_.Advance(2min);  // past the one-minute open period and its jitter
    w.Run();
    EXPECT_EQ(ListRequests(), sent + 1) << c.name << ": the breaker did not let a trial call in";
    EXPECT_EQ(w.dp_call_failure_count(), 0) << c.name;
    EXPECT_TRUE(HasKey("s1")) << c.name;
  }
}

}  // namespace
}  // namespace vezevodu::plugin
