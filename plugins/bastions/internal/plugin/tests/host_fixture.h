// A host for plugin tests: a fake host with one user account (a login shell and a home of its
// own) and a collection file path inside it, and fakes of every service the plugin calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "agent/zeq/bastion/bastionssdk/models.h"
#include "core/base/clock.h"
#include "plugins/bastions/internal/configuration/config.h"
#include "plugins/bastions/internal/plugin/bastions_plugin.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "plugins/bastions/internal/validator/validator.h"
#include "sdk/common/tests/testutil.h"
#include "tools/testutil/fake_host.h"

namespace vezevodu::plugin::testing {

inline constexpr uid_t kUserId = 12345;
inline constexpr const char* kUser = "vzuser";

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace();
    host_->AddUser(
        {.name = kUser, .uid = kUserId, .gid = kUserId, .home = testutil::FakeHome::kOwned});
    dir_ = host_->root();
    home_ = host_->Home(kUser);
    map_file_ = host_->Path("state/sessions.json");
  }
  void TearDown() override { host_.reset(); }

  // A session for the fixture user.
  static bastionsdpsdk::TargetHostSessionSummary Session(const std::string& id) {
    bastionsdpsdk::TargetHostSessionSummary s;
    s.SessionId = id;
    s.DesiredSessionState = "ACTIVE";
    s.Port = 22;
    s.SessionUserName = kUser;
    s.KeyDetails = "ssh-rsa AAAAB3NzaC1yc2E" + id;
    return s;
  }

  std::string KeysFile() const {
    std::ifstream in(host_->KeysFile(kUser));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool HasKey(const std::string& id) const {
    return KeysFile().find("ssh-rsa AAAAB3NzaC1yc2E" + id) != std::string::npos;
  }

  std::optional<testutil::FakeHost> host_;
  std::filesystem::path dir_;   // its root
  std::filesystem::path home_;  // kUser's home, owned by kUser
  std::string map_file_;
};

// The host above with every service the plugin calls faked: the data plane lists `listed_`
// (or fails with `fetch_error_`), the control plane keeps every report in `reports_` (and
// answers `put_error_`), the SSH daemon is `sshd_` (port 22, keys in ".ssh/authorized_keys"),
// the clock is `clock_` and the deadlines armed go to `armed_`. `Services()` and `Hooks()`
// bind these fakes for a workflow or a plugin lifecycle; a test that routes a call elsewhere
// (a simulated service, the real daemon check) replaces only that member of what they return.
class FakeServicesFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    config_.MapFilePath = map_file_;
    config_.ControlPlaneCadence = 5;
    config_.SessionCollectionTTLCount = 3;
    sshd_.ports = {22};
    sshd_.authorized_keys_file = ".ssh/authorized_keys";
  }

  // What both the workflow and the lifecycle take from the host, bound to the fakes.
  HostServices FakeHostServices() {
    HostServices s;
    s.validate_sshd_helper = [this]() -> base::Result<validator::SSHDConfig> {
      if (sshd_helper_error_) return sshd_helper_error_;
      return sshd_;
    };
    s.validate_sshd_config = [this]() -> base::Result<validator::SSHDConfig> {
      if (sshd_config_error_) return sshd_config_error_;
      return sshd_;
    };
    s.config = [this]() -> const configuration::AgentConfig& { return config_; };
    s.clock = &clock_;
    return s;
  }

  // The data plane's answer; every call counts in `fetches_`, also a failing one.
  base::Result<ListedSessions> Fetch() {
    if (before_fetch_) before_fetch_();
    ++fetches_;
    if (fetch_error_) return fetch_error_;
    return listed_;
  }

  // The control plane: records the reports (every call, also a failing one).
  base::Error Put(const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>& r) {
    std::lock_guard lock(reports_mu_);
    reports_.push_back(r);
    return put_error_;
  }

  WorkflowServices Services() {
    WorkflowServices s;
    static_cast<HostServices&>(s) = FakeHostServices();
    s.get_session_details = [this] { return Fetch(); };
    s.put_update_sessions = [this](const auto& r) { return Put(r); };
    s.arm_deadline = [this](std::optional<base::TimePoint> at) { armed_.push_back(at); };
    return s;
  }

  AgentWorkflow Workflow() { return AgentWorkflow(Services()); }

  // The lifecycle's hooks: the instance principal is `provider_` (or `provider_error_`), and
  // each Start's data plane lists `listed_`'s sessions under a new transaction id per call.
  LifecycleHooks Hooks() {
    LifecycleHooks h;
    static_cast<HostServices&>(h) = FakeHostServices();
    h.instance_principal_provider =
        [this]() -> base::Result<std::shared_ptr<common::ConfigurationProvider>> {
      if (provider_error_) return provider_error_;
      return provider_;
    };
    h.data_plane_client = [this](const std::shared_ptr<common::ConfigurationProvider>&)
        -> base::Result<GetSessionsCall> {
      return GetSessionsCall([this](breaker::CircuitBreakers&) -> base::Result<ListedSessions> {
        base::Result<ListedSessions> listed = Fetch();
        if (!listed.ok()) return listed;
        return ListedSessions{std::move(listed->items), std::to_string(++transactions_)};
      });
    };
    h.control_plane_client =
        [this](
            const std::shared_ptr<common::ConfigurationProvider>&) -> base::Result<PutReportsCall> {
      return PutReportsCall([this](breaker::CircuitBreakers&, const auto& r) { return Put(r); });
    };
    return h;
  }

  // "<state> <details>" of `id` in the last report.
  std::string Reported(const std::string& id) const {
    if (reports_.empty()) return "(no report)";
    for (const auto& r : reports_.back()) {
      if (r.SessionId == id) return r.LifecycleState + " " + r.LifecycleDetails.value_or("");
    }
    return "(not reported)";
  }

  configuration::AgentConfig config_;
  validator::SSHDConfig sshd_;
  // What the daemon check (running and configuration) and the configuration check alone
  // answer instead of `sshd_` when set.
  base::Error sshd_helper_error_;
  base::Error sshd_config_error_;
  base::FakeClock clock_;
  std::shared_ptr<common::ConfigurationProvider> provider_ =
      std::make_shared<common::testing::FakeProvider>();
  base::Error provider_error_;
  ListedSessions listed_;
  base::Error fetch_error_;
  // Called at the start of every fetch (in the thread that fetches) when set.
  std::function<void()> before_fetch_;
  std::atomic<int> fetches_{0};
  std::atomic<int> transactions_{0};
  base::Error put_error_;
  // Every report sent, in order; read it only while no run is under way.
  std::vector<std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>> reports_;
  std::mutex reports_mu_;
  // Every deadline the workflow armed, in order.
  std::vector<std::optional<base::TimePoint>> armed_;
};

}  // namespace vezevodu::plugin::testing
