// A host for plugin tests: a fake host with one user account (a login shell and a home of its
// own) and a collection file path inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/clock.h"
#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "agent/zeq/bastion/bastionssdk/models.h"
#include "plugins/bastions/internal/configuration/config.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "plugins/bastions/internal/validator/validator.h"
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

// The host above with a workflow over fakes: the data plane lists `listed_`, the control
// plane keeps every report in `reports_`, the SSH daemon is `sshd_` (port 22, keys in
// ".ssh/authorized_keys"), the clock is `clock_` and the deadlines armed go to `armed_`.
class WorkflowHostFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    config_.MapFilePath = map_file_;
    config_.ControlPlaneCadence = 5;
    config_.SessionCollectionTTLCount = 3;
    sshd_.ports = {22};
    sshd_.authorized_keys_file = ".ssh/authorized_keys";
  }

  AgentWorkflow Workflow() {
    WorkflowServices s;
    s.get_session_details = [this]() -> base::Result<ListedSessions> { return listed_; };
    s.put_update_sessions =
        [this](const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>& r) {
          reports_.push_back(r);
          return base::Error();
        };
    s.validate_sshd_helper = [this]() -> base::Result<validator::SSHDConfig> { return sshd_; };
    s.validate_sshd_config = s.validate_sshd_helper;
    s.config = [this]() -> const configuration::AgentConfig& { return config_; };
    s.clock = &clock_;
    s.arm_deadline = [this](std::optional<base::TimePoint> at) { armed_.push_back(at); };
    return AgentWorkflow(std::move(s));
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
  base::FakeClock clock_;
  ListedSessions listed_;
  std::vector<std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>> reports_;
  // Every deadline the workflow armed, in order.
  std::vector<std::optional<base::TimePoint>> armed_;
};

}  // namespace vezevodu::plugin::testing
