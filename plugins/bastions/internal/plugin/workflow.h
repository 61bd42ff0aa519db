// One workflow iteration: fetch the sessions that target this host, check the SSH daemon,
// merge with the stored collection, apply it to the host, store it, and report the host
// states to the control plane on a change or at the reporting cadence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/result.h"
#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "agent/zeq/bastion/bastionssdk/models.h"
#include "plugins/bastions/internal/configuration/config.h"
#include "plugins/bastions/internal/validator/validator.h"

namespace vezevodu::plugin {

// What the data plane listed: the sessions and the list's transaction id.
struct ListedSessions {
  std::vector<bastionsdpsdk::TargetHostSessionSummary> items;
  std::optional<std::string> transaction_id;
};

// The calls an iteration makes outside its own module. The lifecycle binds them to the
// service call wrappers (with this workflow's breaker registry) and the SSH daemon
// validation; tests bind fakes.
struct WorkflowServices {
  std::function<base::Result<ListedSessions>()> get_session_details;
  std::function<base::Error(
      const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>&)>
      put_update_sessions;
  // The daemon must run and its configuration allow key logins.
  std::function<base::Result<validator::SSHDConfig>()> validate_sshd_helper =
      validator::ValidateSSHDHelper;
  // The configuration only (the daemon's running state is not checked).
  std::function<base::Result<validator::SSHDConfig>()> validate_sshd_config =
      validator::ValidateSSHDConfig;
  // The configuration, fetched at the start of every iteration.
  std::function<const configuration::AgentConfig&()> config = configuration::GetAgentConfig;
  base::Clock* clock = &base::SystemClock();
};

// The periodic job. One object per plugin Start; `Run` is called by the scheduler, never
// twice at once.
class AgentWorkflow {
 public:
  explicit AgentWorkflow(WorkflowServices services);

  void Run();

  int64_t workflow_iteration() const { return workflow_iteration_; }
  int64_t dp_call_failure_count() const { return dp_call_failure_count_; }

 private:
  WorkflowServices services_;
  int64_t workflow_iteration_ = 1;
  int64_t dp_call_failure_count_ = 0;
};

// After repeated data-plane failures: removes the key of every recorded session and
// deletes the collection file at `path` and its backup. Returns the deletion's error, or
// the validation error (then nothing is removed).
base::Error cleanUpSessionInfoOnDPFailure(
    const std::string& path,
    const std::function<base::Result<validator::SSHDConfig>()>& validate_sshd_config =
        validator::ValidateSSHDConfig);

// "22, 2222, ": every item followed by a comma and a blank.
std::string JoinWithTrailingSeparator(const std::vector<std::string>& items);

}  // namespace vezevodu::plugin
