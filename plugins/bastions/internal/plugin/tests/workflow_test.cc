#include "plugins/bastions/internal/plugin/workflow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/common/base/host_paths.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using bastionsdpsdk::TargetHostSessionSummary;
using bastionssdk::UpdateSessionsByTargetResourceAgentDetails;

constexpr uid_t kUserId = 12345;
constexpr const char* kUser = "vzuser";

// A session for the fixture user, whose key synchronization installs.
TargetHostSessionSummary Session(const std::string& id) {
  TargetHostSessionSummary s;
  s.SessionId = id;
  s.DesiredSessionState = "ACTIVE";
  s.Port = 22;
  s.SessionUserName = kUser;
  s.KeyDetails = "ssh-rsa AAAAB3NzaC1yc2E" + id;
  return s;
}

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("workflow-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.MapFilePath = (dir_ / "sessions.json").string();
    config_.ControlPlaneCadence = 5;
    config_.SessionCollectionTTLCount = 3;
    sshd_.ports = {22, 2222};
    sshd_.authorized_keys_file = ".ssh/authorized_keys";
    // The host's accounts: one user with a login shell and a home of its own.
    home_ = dir_ / "home" / kUser;
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), kUserId, kUserId), 0);
    std::ofstream(dir_ / "passwd")
        << "root:x:0:0:root:/root:/bin/bash\n"
        << kUser << ":x:" << kUserId << ":" << kUserId << "::" << home_.string() << ":/bin/bash\n";
    std::ofstream(dir_ / "shells") << "/bin/sh\n/bin/bash\n";
    base::HostPaths paths;
    paths.passwd = (dir_ / "passwd").string();
    paths.shells = (dir_ / "shells").string();
    paths.ostree_booted = (dir_ / "no-ostree").string();
    host_paths_.emplace(paths);
  }
  void TearDown() override { fs::remove_all(dir_); }

  WorkflowServices Services() {
    WorkflowServices s;
    s.get_session_details = [this]() -> base::Result<ListedSessions> {
      ++fetches_;
      if (fetch_error_) return fetch_error_;
      return listed_;
    };
    s.put_update_sessions =
        [this](const std::vector<UpdateSessionsByTargetResourceAgentDetails>& reports) {
          puts_.push_back(reports);
          return put_error_;
        };
    s.validate_sshd_helper = [this]() -> base::Result<validator::SSHDConfig> {
      if (sshd_error_) return sshd_error_;
      return sshd_;
    };
    s.validate_sshd_config = [this]() -> base::Result<validator::SSHDConfig> { return sshd_; };
    s.config = [this]() -> const configuration::AgentConfig& { return config_; };
    s.clock = &clock_;
    return s;
  }

  // Runs one iteration and tells whether it reported to the control plane.
  bool RunOnce(AgentWorkflow& w) {
    const size_t before = puts_.size();
    w.Run();
    return puts_.size() > before;
  }

  fs::path dir_;
  fs::path home_;
  std::optional<base::ScopedHostPathsForTesting> host_paths_;
  configuration::AgentConfig config_;
  validator::SSHDConfig sshd_;
  base::FakeClock clock_;
  ListedSessions listed_;
  base::Error fetch_error_;
  base::Error put_error_;
  base::Error sshd_error_;
  int fetches_ = 0;
  std::vector<std::vector<UpdateSessionsByTargetResourceAgentDetails>> puts_;
};

TEST_F(WorkflowTest, ReportsAtOnceOnChangeThenEveryCadence) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  AgentWorkflow w(Services());
  std::vector<int> reported;
  for (int i = 1; i <= 12; ++i) {
    if (RunOnce(w)) reported.push_back(i);
  }
  EXPECT_EQ(reported, (std::vector<int>{1, 6, 11}));
  ASSERT_FALSE(puts_.empty());
  ASSERT_EQ(puts_[0].size(), 1u);
  EXPECT_EQ(puts_[0][0].SessionId, "s1");
  EXPECT_EQ(puts_[0][0].LifecycleState, "ACTIVE");
  EXPECT_EQ(puts_[0][0].LifecycleDetails, "0000");
  std::ifstream keys(home_ / ".ssh/authorized_keys");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(keys), {}).find("ssh-rsa AAAAB3NzaC1yc2Es1"),
            std::string::npos);
  const auto iterations = cap.With("Workflow iteration ");
  ASSERT_EQ(iterations.size(), 12u);
  EXPECT_EQ(*iterations[0].Find("stateChange"), "true");
  EXPECT_EQ(*iterations[1].Find("count"), "1");
  EXPECT_EQ(*iterations[1].Find("stateChange"), "false");
  const auto sshd = cap.With("SSHD configuration");
  ASSERT_FALSE(sshd.empty());
  EXPECT_EQ(*sshd[0].Find("ports"), "22, 2222, ");
  EXPECT_EQ(*sshd[0].Find("denyUsers"), "");
}

TEST_F(WorkflowTest, NewSessionReportedInItsOwnIteration) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  AgentWorkflow w(Services());
  EXPECT_TRUE(RunOnce(w));
  EXPECT_FALSE(RunOnce(w));
  EXPECT_FALSE(RunOnce(w));
  listed_ = {{Session("s1"), Session("s2")}, "2"};
  EXPECT_TRUE(RunOnce(w));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(RunOnce(w)) << i;
  EXPECT_TRUE(RunOnce(w));
}

TEST_F(WorkflowTest, EmptyFirstListKeepsTryingToReport) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{}, "1"};
  AgentWorkflow w(Services());
  // The first update sets the flag, so the first iteration already reads the file; it
  // holds no session, nothing is sent, the count stays at the cadence and every later
  // iteration tries again.
  for (int i = 0; i < 6; ++i) RunOnce(w);
  EXPECT_TRUE(puts_.empty());
  EXPECT_EQ(cap.With("No sessions on disk to update to control plane").size(), 6u);
  EXPECT_EQ(w.workflow_iteration(), 5);
  EXPECT_EQ(cap.With("No sessions encountered from data plane").size(), 6u);
}

TEST_F(WorkflowTest, ControlPlaneFailureRetriedEveryIteration) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  put_error_ = base::Error::New("control plane down");
  AgentWorkflow w(Services());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RunOnce(w)) << i;
  const auto errors = cap.With("Encountered error when putting update sessions to control plane");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(*errors[0].Find("error"), "control plane down");
  put_error_ = {};
  EXPECT_TRUE(RunOnce(w));
  EXPECT_EQ(w.workflow_iteration(), 1);
  EXPECT_FALSE(RunOnce(w));
}

TEST_F(WorkflowTest, RepeatedFetchFailuresCleanUpAndResetOnSuccess) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  AgentWorkflow w(Services());
  RunOnce(w);
  ASSERT_TRUE(fs::exists(config_.MapFilePath));
  cap.clear();

  fetch_error_ = base::Error::New("data plane down");
  RunOnce(w);
  RunOnce(w);
  EXPECT_EQ(cap.With("Encountered error getting sessions from data plane").size(), 2u);
  EXPECT_FALSE(cap.Has(
      "DP call has continuously failed for 3 hrs. Removing active session state information"));
  EXPECT_TRUE(fs::exists(config_.MapFilePath));
  EXPECT_EQ(cap.With("Workflow iteration ").size(), 2u);

  RunOnce(w);  // the third failure cleans up and ends the iteration
  {
    std::ifstream keys(home_ / ".ssh/authorized_keys");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keys), {}).find("AAAAB3NzaC1yc2Es1"),
              std::string::npos);
  }
  EXPECT_EQ(
      cap.With(
             "DP call has continuously failed for 3 hrs. Removing active session state information")
          .size(),
      1u);
  EXPECT_FALSE(fs::exists(config_.MapFilePath));
  EXPECT_EQ(cap.With("Workflow iteration ").size(), 2u);
  EXPECT_TRUE(cap.Has("Bastion Agent workflow complete"));

  RunOnce(w);  // and so does every further failure
  EXPECT_EQ(
      cap.With(
             "DP call has continuously failed for 3 hrs. Removing active session state information")
          .size(),
      2u);

  fetch_error_ = {};
  EXPECT_TRUE(RunOnce(w));  // a first update again: reported at once
  EXPECT_EQ(w.dp_call_failure_count(), 0);
  fetch_error_ = base::Error::New("down again");
  RunOnce(w);
  EXPECT_TRUE(fs::exists(config_.MapFilePath));
}

TEST_F(WorkflowTest, ZeroFailureCountCleansUpOnFirstFailure) {
  pluginlogger::ScopedCapture cap;
  config_.SessionCollectionTTLCount = 0;
  fetch_error_ = base::Error::New("data plane down");
  AgentWorkflow w(Services());
  RunOnce(w);
  EXPECT_TRUE(cap.Has(
      "DP call has continuously failed for 3 hrs. Removing active session state information"));
  EXPECT_FALSE(cap.Has("Encountered error getting sessions from data plane"));
}

TEST_F(WorkflowTest, StoppedDaemonLeavesFilesButStillReportsAtCadence) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  AgentWorkflow w(Services());
  RunOnce(w);
  const std::string before = [&] {
    std::ifstream in(config_.MapFilePath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  sshd_error_ = base::Error::New("SSHD Server is not running, failed validation");
  listed_ = {{Session("s1"), Session("s2")}, "2"};
  std::vector<int> reported;
  for (int i = 2; i <= 6; ++i) {
    if (RunOnce(w)) reported.push_back(i);
  }
  EXPECT_EQ(reported, std::vector<int>{6});
  EXPECT_EQ(cap.With("Encountered error when validating SSHD Configuration").size(), 5u);
  std::ifstream in(config_.MapFilePath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST_F(WorkflowTest, CleanupAfterDPFailureNeedsValidConfig) {
  pluginlogger::ScopedCapture cap;
  std::ofstream(config_.MapFilePath) << "{}";
  const base::Error bad = base::Error::New("empty SSHD config file content");
  base::Error err = cleanUpSessionInfoOnDPFailure(
      config_.MapFilePath, [&]() -> base::Result<validator::SSHDConfig> { return bad; });
  EXPECT_EQ(err, bad);
  EXPECT_TRUE(fs::exists(config_.MapFilePath));
  EXPECT_TRUE(cap.Has("Failed to validate and parse SSHD config for authorized keys file"));
  EXPECT_FALSE(cleanUpSessionInfoOnDPFailure(
      config_.MapFilePath, [&]() -> base::Result<validator::SSHDConfig> { return sshd_; }));
  EXPECT_FALSE(fs::exists(config_.MapFilePath));
}

}  // namespace
}  // namespace vezevodu::plugin
