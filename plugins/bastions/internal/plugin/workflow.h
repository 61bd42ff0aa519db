// One workflow iteration: fetch the sessions that target this host, check the SSH daemon,
// merge with the stored collection, apply it to the host, store it, and report the host
// states to the control plane on a change or at the reporting cadence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "agent/zeq/bastion/bastionssdk/models.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/configuration/config.h"
#include "plugins/bastions/internal/journal/file_ops.h"
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"
#include "plugins/bastions/internal/validator/validator.h"

namespace vezevodu::plugin {

// What the data plane listed: the sessions and the list's transaction id, and how far the
// service's clock was ahead of the host's when it answered (see
// clientwrapper::ServiceClockOffset).
struct ListedSessions {
  std::vector<bastionsdpsdk::TargetHostSessionSummary> items;
  std::optional<std::string> transaction_id;
  std::optional<base::Duration> service_clock_offset;
};

// Beyond this difference between the host's clock and the service's, expiry is judged by
// the service's time, and a warning says so (at most once per kClockOffsetWarningPeriod).
inline constexpr base::Duration kMaxClockOffset = std::chrono::seconds(30);
inline constexpr base::Duration kClockOffsetWarningPeriod = std::chrono::hours(1);

// What both the lifecycle and every iteration take from the host: the SSH daemon checks, the
// configuration and the clock. Tests bind fakes.
struct HostServices {
  // The daemon must run and its configuration allow key logins.
  std::function<base::Result<validator::SSHDConfig>()> validate_sshd_helper =
      validator::ValidateSSHDHelper;
  // The configuration only (the daemon's running state is not checked).
  std::function<base::Result<validator::SSHDConfig>()> validate_sshd_config =
      validator::ValidateSSHDConfig;
  // The configuration, fetched at the start of every iteration and lifecycle call.
  std::function<const configuration::AgentConfig&()> config = configuration::GetAgentConfig;
  base::Clock* clock = &base::SystemClock();
  // The operations by which a pass reads and rewrites users' keys files (the journal's).
  journal::FileOps* key_file_ops = &journal::DefaultFileOps();
};

// The calls an iteration makes outside its own module. The lifecycle binds the two service
// calls to the call wrappers (with this workflow's breaker registry) and passes its host
// services on; tests bind fakes.
struct WorkflowServices : HostServices {
  std::function<base::Result<ListedSessions>()> get_session_details;
  std::function<base::Error(
      const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>&)>
      put_update_sessions;
  // Sets the one time (host clock) at which RunDeadline is to run next; none disarms. Not
  // called when null.
  std::function<void(std::optional<base::TimePoint>)> arm_deadline;
};

// The periodic job. One object per plugin Start; `Run` is called by the scheduler, never
// twice at once. A session's journey through one iteration: FetchSessions lists it,
// ApplyToHost merges it into the stored collection and installs or removes its key,
// ReportIfDue reports its state to the control plane.
class AgentWorkflow {
 public:
  explicit AgentWorkflow(WorkflowServices services);

  void Run();
  // The run at a session's deadline: marks the sessions that have expired by now
  // "TERMINATE" and removes their keys, as a pass does (the same removal, verification and
  // records), with nothing fetched or reported; the control plane hears the new states at
  // the next pass. Called by the deadline timer, never at the same time as Run. Each pass
  // and each such run arms the deadline of the earliest expiry among the sessions whose key
  // is installed (see sessionrecordwrapper::NextKeyExpiry).
  void RunDeadline();

  int64_t workflow_iteration() const { return workflow_iteration_; }
  int64_t dp_call_failure_count() const { return dp_call_failure_count_; }

 private:
  // What applying the listed sessions to the host left for the report.
  struct Applied {
    bool state_changed = false;
    // The synchronized collection when it could not be written.
    std::optional<sessionrecord::SessionsCollection> unsaved;
  };

  // The data plane's list (empty after a failure), or nothing when repeated failures made
  // the iteration remove every recorded session instead.
  std::optional<ListedSessions> FetchSessions(const configuration::AgentConfig& config);
  // Validates the daemon, merges, records, synchronizes the keys and stores the result; a
  // failing step skips the rest. A validation that refuses grants but knows the key files
  // (see validator::SSHDConfig::grant_refusal) skips nothing: only grants are refused.
  Applied ApplyToHost(const configuration::AgentConfig& config, const ListedSessions& listed);
  // Reports the stored (or unsaved) states on a change or at the cadence.
  void ReportIfDue(const configuration::AgentConfig& config, const Applied& applied);

  // The time that expiry is judged by: the host's, or the service's when the last known
  // offset between them exceeds kMaxClockOffset.
  base::TimePoint ExpiryNow() const;
  // Takes the offset of a data-plane answer, warning when it is too large.
  void NoteServiceClock(std::optional<base::Duration> offset);
  // Arms the deadline timer at the collection's next key expiry, in host time.
  void ArmNextDeadline(const sessionrecord::SessionsCollection& collection);

  WorkflowServices services_;
  int64_t workflow_iteration_ = 1;
  int64_t dp_call_failure_count_ = 0;
  // The service's clock less the host's, once an answer carried a readable date.
  std::optional<base::Duration> clock_offset_;
  std::optional<base::TimePoint> clock_offset_warned_;
  // A deadline run changed a state that the control plane has not heard yet.
  bool deadline_changed_state_ = false;
};

// After repeated data-plane failures: removes the key of every session recorded "ACTIVE"
// or "FAILED" and deletes the collection file at `path` and its backup; when a key may
// remain or the file could not be read whole, the file is kept aside instead (see
// RetireCollection). Returns the deletion's or the move's error, or the validation error
// when the key files cannot be known (then nothing is removed); a validation that only
// refuses grants does not stop the clean-up.
base::Error cleanUpSessionInfoOnDPFailure(
    const std::string& path, base::TimePoint now,
    const std::function<base::Result<validator::SSHDConfig>()>& validate_sshd_config =
        validator::ValidateSSHDConfig);

// "22, 2222, ": every item followed by a comma and a blank.
std::string JoinWithTrailingSeparator(const std::vector<std::string>& items);

}  // namespace vezevodu::plugin
