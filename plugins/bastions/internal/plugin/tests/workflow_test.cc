/*
 * Drives AgentWorkflow against fake host and service calls, and checks what reaches the control
 * plane, the log, the collection file and the user's authorized_keys. A typical test sets the
 * fixture's fields (the listed sessions, the SSHD configuration, the errors to return), builds one
 * workflow from Services() and runs its iterations by hand, so no scheduler or timer takes part.
 * Changing those fields between iterations is how a test moves from success to failure and back.
 * Many expected numbers rest on the fixture's configuration: a reporting cadence of 5 and a
 * clean-up at the third failed fetch in a row.
 */
#include "plugins/bastions/internal/plugin/workflow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/base/host_paths.h"
#include "plugins/bastions/internal/journal/tests/step_file_ops.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/host_fixture.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using bastionsdpsdk::TargetHostSessionSummary;

// Lets a test run iterations one at a time and learn after each whether a report went out; the
// fakes themselves live in the base fixture.
class WorkflowTest : public testing::FakeServicesFixture {
 protected:
  void SetUp() override {
    FakeServicesFixture::SetUp();
    // Two ports, so that the logged list shows the separator both between the items and after the
    // last one.
    sshd_.ports = {22, 2222};
  }

  // Runs one iteration and tells whether it reported to the control plane.
  bool RunOnce(AgentWorkflow& w) {
    // The fake records a report even when it answers with put_error_, so true means that a report
    // was sent, not that it was accepted.
    const size_t before = reports_.size();
    w.Run();
    return reports_.size() > before;
  }
};

// The first iteration changes the state, reports and sets the count back to 1. Iterations 2 to 5
// find counts 1 to 4 and only raise them; iteration 6 finds 5, the cadence, and reports again, as
// does iteration 11.
TEST_F(WorkflowTest, ReportsAtOnceOnChangeThenEveryCadence) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  AgentWorkflow w(Services());
  std::vector<int> reported;
  for (int i = 1; i <= 12; ++i) {
    if (RunOnce(w)) reported.push_back(i);
  }
  EXPECT_EQ(reported, (std::vector<int>{1, 6, 11}));
  ASSERT_FALSE(reports_.empty());
  ASSERT_EQ(reports_[0].size(), 1u);
  EXPECT_EQ(reports_[0][0].SessionId, "s1");
  EXPECT_EQ(reports_[0][0].LifecycleState, "ACTIVE");
  EXPECT_EQ(reports_[0][0].LifecycleDetails, "0000");
  std::ifstream keys(home_ / ".ssh/authorized_keys");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(keys), {}).find("ssh-rsa AAAAB3NzaC1yc2Es1"),
            std::string::npos);
  const auto iterations = cap.With("Workflow iteration ");
  ASSERT_EQ(iterations.size(), 12u);
  EXPECT_EQ(*iterations[0].Find("stateChange"), "true");
  // The count is logged before it is raised, so the second iteration still shows the 1 left by the
  // first report.
  EXPECT_EQ(*iterations[1].Find("count"), "1");
  EXPECT_EQ(*iterations[1].Find("stateChange"), "false");
  const auto sshd = cap.With("SSHD configuration");
  ASSERT_FALSE(sshd.empty());
  EXPECT_EQ(*sshd[0].Find("ports"), "22, 2222, ");
  EXPECT_EQ(*sshd[0].Find("denyUsers"), "");
}

// A change does not wait for the cadence, and its report restarts the count: the change in
// iteration 4 is reported at once, iterations 5 to 8 stay quiet and iteration 9 reports.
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
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(cap.With("No sessions on disk to update to control plane").size(), 6u);
  EXPECT_EQ(w.workflow_iteration(), 5);
  EXPECT_EQ(cap.With("No sessions encountered from data plane").size(), 6u);
}

// A failed report leaves the count at the cadence, so the next iteration is due again although
// nothing changed. Only the accepted report sets the count back to 1, after which the following
// iteration is quiet.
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

// Failures one and two are only logged and leave the collection in place. The third reaches the
// configured limit and cleans up, and since clean-up does not reset the failure count, the fourth
// cleans up again.
TEST_F(WorkflowTest, RepeatedFetchFailuresCleanUpAndResetOnSuccess) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  AgentWorkflow w(Services());
  RunOnce(w);
  ASSERT_TRUE(fs::exists(config_.MapFilePath));
  // Drops the lines of the successful iteration, so that the counts below cover the failures only.
  cap.clear();

  fetch_error_ = base::Error::New("data plane down");
  RunOnce(w);
  RunOnce(w);
  EXPECT_EQ(cap.With("Encountered error getting sessions from data plane").size(), 2u);
  EXPECT_FALSE(cap.Has(
      "DP call has continuously failed for 3 hrs. Removing active session state information"));
  EXPECT_TRUE(fs::exists(config_.MapFilePath));
  // An iteration whose fetch failed below the limit still goes on to the reporting step, which
  // logs this line.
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
  // Still 2, because the clean-up skips the reporting step; the closing line of Run is logged all
  // the same.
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
  // The success set the failure count back to 0, so this failure counts as the first and the
  // collection stays.
  fetch_error_ = base::Error::New("down again");
  RunOnce(w);
  EXPECT_TRUE(fs::exists(config_.MapFilePath));
}

// The failure count is raised before it is compared, so with a limit of 0 the first failure (1 >=
// 0) already cleans up, and the plain fetch error is not logged.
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

// With the daemon check failing, s2 is never merged and the file keeps its bytes. The count still
// runs from 1 in iteration 2 to 5 in iteration 6, which reports what the file held before.
TEST_F(WorkflowTest, StoppedDaemonLeavesFilesButStillReportsAtCadence) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  AgentWorkflow w(Services());
  RunOnce(w);
  // Read in full here, so that the end of the test can compare the whole file and not just its
  // existence.
  const std::string before = [&] {
    std::ifstream in(config_.MapFilePath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  sshd_helper_error_ = base::Error::New("SSHD Server is not running, failed validation");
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

// A configuration that failed validation for a setting that only grants need (here a
// listen address) still says where the keys are: the iteration merges, removes the ended
// session's key and reports it, and refuses only the new grant.
TEST_F(WorkflowTest, RefusedSettingRemovesEndedKeysAndRefusesGrantsOnly) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1"), Session("s2")}, "1"};
  AgentWorkflow w(Services());
  RunOnce(w);
  ASSERT_TRUE(HasKey("s1"));
  ASSERT_TRUE(HasKey("s2"));
  const base::Error refusal = base::Error::New("10.0.0.5 for key listenaddress is not allowed");
  sshd_.ports.clear();
  sshd_.grant_refusal = refusal;
  TargetHostSessionSummary ended = Session("s1");
  ended.DesiredSessionState = "TERMINATE";
  listed_ = {{ended, Session("s2"), Session("s3")}, "2"};
  EXPECT_TRUE(RunOnce(w));
  EXPECT_FALSE(HasKey("s1"));
  EXPECT_TRUE(HasKey("s2"));
  EXPECT_FALSE(HasKey("s3"));
  // Keyed by session id, so the comparison does not depend on the order in which the sessions were
  // reported.
  std::map<std::string, std::string> reported;
  for (const auto& r : reports_.back()) {
    reported[r.SessionId.value_or("")] = r.LifecycleState + " " + r.LifecycleDetails.value_or("");
  }
  EXPECT_EQ(reported, (std::map<std::string, std::string>{
                          {"s1", "DELETED 0000"}, {"s2", "ACTIVE 0000"}, {"s3", "FAILED 8002"}}));
  auto logged = cap.With("Encountered error when validating SSHD Configuration");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("error"), refusal.Text());

  // The clean-up after data-plane failures is not held back either.
  sshd_.grant_refusal = refusal;
  // A base::Error tests as false when it holds no error, so this expects the clean-up to succeed.
  EXPECT_FALSE(cleanUpSessionInfoOnDPFailure(
      config_.MapFilePath, clock_.Now(),
      [&]() -> base::Result<validator::SSHDConfig> { return sshd_; }));
  EXPECT_FALSE(HasKey("s2"));
}

// While a new session's key is being written, the collection file already lists the
// session, so a run that dies at that moment leaves a record for the next Start to clean.
TEST_F(WorkflowTest, NewSessionsAreRecordedBeforeTheirKeysAreWritten) {
  pluginlogger::ScopedCapture cap;
  listed_ = {{Session("s1")}, "1"};
  std::vector<std::string> recorded_during_write;
  journal::testing::StepFileOps ops;
  WorkflowServices services = Services();
  services.key_file_ops = &ops;
  AgentWorkflow w(services);
  w.Run();
  // Set only after the first iteration, so that the write of s1's key is not recorded. The hook
  // reads the collection file in the middle of the key file operation, which is the moment a crash
  // would matter.
  ops.before_recheck = [&](const std::string&) {
    auto stored = sessionrecordwrapper::ReadSessionsCollectionFromDisk(config_.MapFilePath);
    std::string ids;
    if (stored.ok() && stored->SessionRecords) {
      for (const auto& [id, record] : *stored->SessionRecords) ids += id + " ";
    }
    recorded_during_write.push_back(ids);
  };
  listed_ = {{Session("s1"), Session("s2")}, "2"};
  w.Run();
  // One entry, since only s2 needs a key written in this iteration, and it already names both
  // sessions.
  EXPECT_EQ(recorded_during_write, std::vector<std::string>{"s1 s2 "});
  EXPECT_TRUE(HasKey("s2"));
}

// Without a valid configuration the place of the keys is unknown, so the clean-up returns the
// validation error itself and keeps the file, the only record of which keys to remove. The second
// call, with a valid configuration, deletes it.
TEST_F(WorkflowTest, CleanupAfterDPFailureNeedsValidConfig) {
  pluginlogger::ScopedCapture cap;
  fs::create_directories(fs::path(config_.MapFilePath).parent_path());
  std::ofstream(config_.MapFilePath) << "{}";
  const base::Error bad = base::Error::New("empty SSHD config file content");
  base::Error err =
      cleanUpSessionInfoOnDPFailure(config_.MapFilePath, clock_.Now(),
                                    [&]() -> base::Result<validator::SSHDConfig> { return bad; });
  EXPECT_EQ(err, bad);
  EXPECT_TRUE(fs::exists(config_.MapFilePath));
  EXPECT_TRUE(cap.Has("Failed to validate and parse SSHD config for authorized keys file"));
  EXPECT_FALSE(cleanUpSessionInfoOnDPFailure(
      config_.MapFilePath, clock_.Now(),
      [&]() -> base::Result<validator::SSHDConfig> { return sshd_; }));
  EXPECT_FALSE(fs::exists(config_.MapFilePath));
}

}  // namespace
}  // namespace vezevodu::plugin
