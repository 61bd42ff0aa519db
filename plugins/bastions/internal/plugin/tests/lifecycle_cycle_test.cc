// One whole start-iterate-stop cycle of the plugin over its real service clients: the
// instance principal obtains a token from the simulated cloud (tools/simcloud, on 127.0.0.1),
// the workflow lists, installs and reports sessions through the signed data-plane and
// control-plane clients, and Stop removes every key. Also run under valgrind (label
// "valgrind"), where any leak of the cycle fails it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/zeq/auth/federation_client.h"
#include "agent/zeq/auth/instance_principal.h"
#include "agent/zeq/auth/tests/simcloud_world.h"
#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"
#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"
#include "plugins/bastions/internal/clientwrapper/wrappers.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/bastions_plugin.h"
#include "plugins/bastions/internal/plugin/tests/host_fixture.h"
#include "tools/testutil/threads.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real-time limit of each wait; generous, since under valgrind every step is many times
// slower (the session key alone is a 2048-bit RSA key).
constexpr auto kWaitLimit = 120s;

class LifecycleCycleTest : public testing::FakeServicesFixture {
 protected:
  void SetUp() override {
    FakeServicesFixture::SetUp();
    const base::Error started = world_.Start();
    ASSERT_FALSE(started) << started.Text();

    config_.JobInterval = "1s";
    config_.JobIntervalDebian = "1s";
    config_.StopSleep = "0s";
    config_.ControlPlaneCadence = 1;
  }

  // The fixture's host services on the real clock, with the production service calls bound
  // to the service endpoints and the trusted CA of the simulator.
  LifecycleHooks Hooks() {
    LifecycleHooks h = FakeServicesFixture::Hooks();
    h.clock = &base::SystemClock();
    h.instance_principal_provider =
        [this]() -> base::Result<std::shared_ptr<common::ConfigurationProvider>> {
      auto trust = [this](std::shared_ptr<common::HTTPRequestDispatcher>)
          -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
        return world_.TrustingDispatcher();
      };
      auto provider = auth::NewInstancePrincipalConfigurationProvider("", trust);
      if (!provider.ok()) return provider.error();
      return std::shared_ptr<common::ConfigurationProvider>(*provider);
    };
    h.data_plane_client = [this](const std::shared_ptr<common::ConfigurationProvider>& p)
        -> base::Result<GetSessionsCall> {
      auto dp = AtSimulator(bastionsdpsdk::NewTargetHostsClientWithConfigurationProvider(p));
      if (!dp.ok()) return dp.error();
      return GetSessionsCall([dp = std::move(dp).value()](breaker::CircuitBreakers& breakers)
                                 -> base::Result<ListedSessions> {
        auto listed = clientwrapper::GetSessionDetails(dp, breakers);
        if (!listed.ok()) return listed.error();
        return ListedSessions{std::move(listed->Items), std::move(listed->TransactionId)};
      });
    };
    h.control_plane_client = [this](const std::shared_ptr<common::ConfigurationProvider>& p)
        -> base::Result<PutReportsCall> {
      auto cp = AtSimulator(bastionssdk::NewBastionsInternalClientWithConfigurationProvider(p));
      if (!cp.ok()) return cp.error();
      return PutReportsCall(
          [cp = std::move(cp).value()](breaker::CircuitBreakers& breakers, const auto& reports) {
            return clientwrapper::PutUpdateSessions(cp, reports, breakers);
          });
    };
    return h;
  }

  // A service client made for the simulator: its endpoint, trusting the simulator's CA.
  template <typename Client>
  base::Result<Client> AtSimulator(base::Result<Client> client) {
    if (client.ok()) {
      client->host = world_.https();
      client->http_client = world_.TrustingDispatcher();
    }
    return client;
  }

  // Polls `done` every 50 ms (each check asks the simulated cloud or reads a file) for at
  // most kWaitLimit.
  static bool WaitFor(const std::function<bool()>& done) {
    return testutil::WaitUntil(done, kWaitLimit, 50ms);
  }

  // The session states the control plane received so far, in the order reported.
  std::vector<std::string> ReportedStates(const std::string& session_id) const {
    std::vector<std::string> states;
    auto reports = world_.sim().Control("GET", "/reports");
    if (!reports.ok()) return states;
    for (const auto& report : nlohmann::json::parse(*reports)) {
      for (const auto& item : report.at("items")) {
        if (item.at("sessionId") == session_id) {
          states.push_back(item.at("lifecycleState").get<std::string>());
        }
      }
    }
    return states;
  }

  auth::testing::SimCloudWorld world_;
};

TEST_F(LifecycleCycleTest, StartIterateStop) {
  pluginlogger::ScopedCapture cap;
  const std::string key = "ssh-rsa AAAAB3NzaC1yc2ECYCLE";
  ASSERT_TRUE(world_.sim()
                  .Control("POST", "/sessions",
                           nlohmann::json{{"sessionId", "cycle-1"},
                                          {"sessionUserName", testing::kUser},
                                          {"port", 22},
                                          {"keyDetails", key}}
                               .dump())
                  .ok());

  auto cron = std::make_shared<scheduler::Scheduler>(scheduler::Scheduler::Options{});
  {
    BastionsPlugin plugin(cron, Hooks());
    base::Result<bool> started = plugin.Start();
    ASSERT_TRUE(started.ok()) << started.error().Text();
    ASSERT_TRUE(*started);

    // First iterations: the key goes in and the control plane hears the session is active.
    ASSERT_TRUE(WaitFor([&] { return KeysFile().find(key) != std::string::npos; })) << KeysFile();
    ASSERT_TRUE(WaitFor([&] {
      auto states = ReportedStates("cycle-1");
      return !states.empty() && states.back() == "ACTIVE";
    }));

    // The service ends the session: a later iteration removes the key and reports it.
    ASSERT_TRUE(world_.sim().Control("POST", "/sessions/cycle-1/terminate").ok());
    ASSERT_TRUE(WaitFor([&] { return KeysFile().find(key) == std::string::npos; })) << KeysFile();
    ASSERT_TRUE(WaitFor([&] {
      auto states = ReportedStates("cycle-1");
      return !states.empty() && states.back() == "DELETED";
    }));

    // A new session, installed again, is what Stop must clean up.
    const std::string second = "ssh-rsa AAAAB3NzaC1yc2ESECOND";
    ASSERT_TRUE(world_.sim()
                    .Control("POST", "/sessions",
                             nlohmann::json{{"sessionId", "cycle-2"},
                                            {"sessionUserName", testing::kUser},
                                            {"port", 22},
                                            {"keyDetails", second}}
                                 .dump())
                    .ok());
    ASSERT_TRUE(WaitFor([&] { return KeysFile().find(second) != std::string::npos; }));

    const shared::StopOutcome stopped = plugin.Stop();
    EXPECT_TRUE(stopped.error.ok()) << stopped.error.Text();
    EXPECT_TRUE(stopped.cleaned_up);
    EXPECT_EQ(KeysFile().find(second), std::string::npos) << KeysFile();
    EXPECT_FALSE(fs::exists(map_file_));
    EXPECT_EQ(plugin.Status()->status, "stopped");
  }
  EXPECT_TRUE(cap.With("Failed to get instance principal provider").empty());
}

}  // namespace
}  // namespace vezevodu::plugin
