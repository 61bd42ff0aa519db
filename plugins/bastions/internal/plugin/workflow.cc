/*
 * Runs the bastion agent's periodic pass and the shorter run at a session's deadline. Run passes
 * the fetched list through FetchSessions, ApplyToHost and ReportIfDue; RunDeadline works from the
 * collection file alone and leaves a flag for the next report. The collection file links the
 * steps: it is written before keys are touched, written again with the outcome, and then read back
 * for the report. The counters, the clock offset and the flag are plain members without a lock, so
 * Run and RunDeadline must not overlap.
 */
#include "plugins/bastions/internal/plugin/workflow.h"

#include <set>

#include "core/base/text.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/leftovers.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "plugins/bastions/internal/sessionsmanager/sessions.h"

namespace vezevodu::plugin {

namespace {

constexpr std::string_view kErrorKey = "error";

// The tests find log lines by these texts, so a change of wording here has to be made there too.
constexpr std::string_view kMsgStarted = "Bastion Agent workflow started";
constexpr std::string_view kMsgGetSessions = "Get session details from data plane";
// The text is fixed, while the number of failures that leads to it comes from
// SessionCollectionTTLCount.
constexpr std::string_view kMsgDPCleanup =
    "DP call has continuously failed for 3 hrs. Removing active session state information";
constexpr std::string_view kMsgCleanupFailed = "Failed to clean up session information";
constexpr std::string_view kMsgDPError = "Encountered error getting sessions from data plane";
constexpr std::string_view kMsgNoSessions = "No sessions encountered from data plane";
constexpr std::string_view kMsgSSHDError = "Encountered error when validating SSHD Configuration";
constexpr std::string_view kMsgSSHDConfig = "SSHD configuration";
constexpr std::string_view kMsgGrantsRefused =
    "No key is granted in this iteration; ended sessions' keys are still removed";
constexpr std::string_view kMsgMerge =
    "Merge session information from data plane with sessions collection on disk";
constexpr std::string_view kMsgMergeError =
    "Encountered error when merging session information from data plane with sessions "
    "collection on disk";
constexpr std::string_view kMsgSync = "Synchronize sessions";
constexpr std::string_view kMsgWrite = "Update sessions collection on disk after synchronization";
constexpr std::string_view kMsgWriteError =
    "Encountered error when updating session record on disk";
constexpr std::string_view kMsgIteration = "Workflow iteration ";
constexpr std::string_view kMsgNotAtCadence =
    "Iteration not at defined cadence, not updating control plane";
constexpr std::string_view kMsgReadBack = "Read sessions collection from disk";
constexpr std::string_view kMsgReadBackError =
    "Encountered error when reading update sessions collection from disk";
constexpr std::string_view kMsgNothingToReport = "No sessions on disk to update to control plane";
constexpr std::string_view kMsgPut = "Put sessions collection to control plane";
constexpr std::string_view kMsgPutError =
    "Encountered error when putting update sessions to control plane";
constexpr std::string_view kMsgPutDone = "Successfully updated control plane";
constexpr std::string_view kMsgComplete = "Bastion Agent workflow complete";

constexpr std::string_view kMsgClockOffset =
    "Host clock differs from the session service's clock, judging session expiry by the "
    "service's time";
constexpr std::string_view kMsgDeadline = "Session deadline reached, removing expired sessions";
constexpr std::string_view kMsgDeadlineDone = "Session deadline run complete";

constexpr std::string_view kMsgRemoveCollections =
    "Failed to remove session collection information";

}  // namespace

// The separator also follows the last item, so an empty list gives an empty string and a single 22
// gives "22, ".
std::string JoinWithTrailingSeparator(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    out += item;
    out += ", ";
  }
  return out;
}

// The services are held by value, but the clock and the key file operations are pointers, so what
// they point to must outlive the workflow.
AgentWorkflow::AgentWorkflow(WorkflowServices services) : services_(std::move(services)) {}

// When FetchSessions returns nothing, both later steps are skipped: the iteration count stays as
// it was, and a change noted by a deadline run stays pending until an iteration reaches
// ReportIfDue.
void AgentWorkflow::Run() {
  logger::Logger& log = pluginlogger::Get();
  log.Info(kMsgStarted);
  const configuration::AgentConfig& config = services_.config();
  if (std::optional<ListedSessions> listed = FetchSessions(config)) {
    ReportIfDue(config, ApplyToHost(config, *listed));
  }
  log.Info(kMsgComplete);
}

// Has three outcomes: the service's list, an empty list after a failure below the limit, and
// nothing after a clean-up. The empty list has no transaction id and still goes through
// ApplyToHost, so a short outage does not stop the merge, the key synchronization or the reports
// at the cadence.
std::optional<ListedSessions> AgentWorkflow::FetchSessions(
    const configuration::AgentConfig& config) {
  logger::Logger& log = pluginlogger::Get();
  log.Info(kMsgGetSessions);
  ListedSessions listed;
  if (auto fetched = services_.get_session_details(); !fetched.ok()) {
    ++dp_call_failure_count_;
    // The failure just counted is included: a limit of 3 cleans up at the third failure in a row.
    // The count is not reset here, so each further failure cleans up again until a fetch succeeds.
    if (dp_call_failure_count_ >= config.SessionCollectionTTLCount) {
      log.Error(kMsgDPCleanup);
      // Uses the check of the configuration alone, so keys can be removed even while the daemon is
      // not running.
      if (base::Error err = cleanUpSessionInfoOnDPFailure(
              config.MapFilePath, services_.clock->Now(), services_.validate_sshd_config)) {
        log.Error(kMsgCleanupFailed, kErrorKey, err);
      }
      return std::nullopt;
    }
    log.Error(kMsgDPError, kErrorKey, fetched.error());
  } else {
    dp_call_failure_count_ = 0;
    listed = std::move(fetched).value();
    // Has to come before ApplyToHost, which judges expiry by this offset in the same iteration.
    NoteServiceClock(listed.service_clock_offset);
  }
  if (listed.items.empty()) log.Warn(kMsgNoSessions);
  return listed;
}

// An early return leaves `unsaved` empty and reports no change, so ReportIfDue falls back to the
// stored file and sends it only when the cadence or a pending deadline change calls for it.
AgentWorkflow::Applied AgentWorkflow::ApplyToHost(const configuration::AgentConfig& config,
                                                  const ListedSessions& listed) {
  logger::Logger& log = pluginlogger::Get();
  Applied applied;
  auto sshd = services_.validate_sshd_helper();
  if (!sshd.ok()) {
    // Where the keys are is not known: nothing is merged, granted or removed.
    log.Error(kMsgSSHDError, kErrorKey, sshd.error());
    return applied;
  }
  if (sshd->grant_refusal) {
    // A refusal matters for grants only: the key files are known, so the iteration still
    // merges, expires and removes.
    log.Error(kMsgSSHDError, kErrorKey, sshd->grant_refusal);
    log.Warn(kMsgGrantsRefused, "authorizedKeys file", sshd->authorized_keys_file.Text());
  } else {
    std::vector<std::string> ports, deny;
    for (int64_t p : sshd->ports) ports.push_back(std::to_string(p));
    for (const std::string& u : sshd->deny_users) deny.push_back(u);
    log.Info(kMsgSSHDConfig, "ports", JoinWithTrailingSeparator(ports), "denyUsers",
             JoinWithTrailingSeparator(deny), "authorizedKeys file",
             sshd->authorized_keys_file.Text());
  }

  log.Info(kMsgMerge);
  // Taken once, so that the merge and the synchronization judge expiry at the same instant; with
  // two readings a session could expire between them.
  const base::TimePoint now = ExpiryNow();
  auto merged = sessionsmanager::UpdateSessionsCollection(config.MapFilePath, listed.items,
                                                          listed.transaction_id, now);
  if (!merged.ok()) {
    log.Error(kMsgMergeError, kErrorKey, merged.error());
    return applied;
  }
  applied.state_changed = merged->state_changed;

  // A merge that changed something may bring sessions that the file does not hold yet.
  // Record them before any key is touched: if the run ends here (a crash, a kill) before
  // the write below, the next Start finds every session whose key this iteration may
  // have installed, and removes it (see BastionsPlugin::Start).
  if (applied.state_changed) {
    // A failed write is logged and the pass goes on, since stopping here would also hold back the
    // removal of ended sessions' keys.
    if (base::Error err = sessionrecordwrapper::WriteSessionsCollectionToDisk(config.MapFilePath,
                                                                              merged->collection)) {
      log.Error(kMsgWriteError, kErrorKey, err);
    }
  }

  log.Info(kMsgSync);
  // The refusal is handed on rather than acted on here, so the synchronization can refuse new
  // grants and still remove keys.
  sessionsmanager::SyncResult synced = sessionsmanager::SynchronizeSessions(
      sshd->ports, sshd->deny_users, sshd->authorized_keys_file, merged->collection,
      sessionsmanager::ResolveAuthorizedKeysFilePath, sshd->grant_refusal,
      {.now = now, .file_ops = services_.key_file_ops});
  // Must run before the write below, whose failure branch moves the collection away. It also means
  // that a failed write does not leave the timer unarmed.
  ArmNextDeadline(synced.collection);

  log.Info(kMsgWrite);
  if (base::Error err = sessionrecordwrapper::WriteSessionsCollectionToDisk(config.MapFilePath,
                                                                            synced.collection)) {
    log.Error(kMsgWriteError, kErrorKey, err);
    // The file still holds an earlier pass, which may call a session "ACTIVE" whose key
    // could not be removed, or not know a session that just failed: report this pass.
    applied.unsaved = std::move(synced.collection);
  }
  // Either step may have changed a state: the merge by what was listed, the synchronization by how
  // the key work ended.
  applied.state_changed = applied.state_changed || synced.state_changed;
  return applied;
}

// Reports when a state changed or the count has reached the cadence. With a cadence of 5, a
// successful report sets the count to 1, the next four iterations raise it to 5, and the fifth
// reports.
void AgentWorkflow::ReportIfDue(const configuration::AgentConfig& config, const Applied& applied) {
  logger::Logger& log = pluginlogger::Get();
  const bool state_changed = applied.state_changed || deadline_changed_state_;
  // Cleared before the outcome of the report is known. If the report fails, the retry rests on the
  // count, which is set to the cadence below.
  deadline_changed_state_ = false;
  log.Info(kMsgIteration, "count", std::to_string(workflow_iteration_), "stateChange",
           state_changed);

  const int64_t cadence = config.GetControlPlaneCadence();
  if (!state_changed && cadence != workflow_iteration_) {
    ++workflow_iteration_;
    log.Info(kMsgNotAtCadence);
    return;
  }
  // Also puts a report caused by a change at the cadence. Each return below keeps this value, so a
  // failed read, an empty collection or a failed put is tried again in the next iteration.
  workflow_iteration_ = cadence;
  log.Info(kMsgReadBack);
  // An unsaved collection takes precedence, because the file then holds an older state than the
  // host.
  auto reports =
      applied.unsaved
          ? sessionrecordwrapper::UpdateSessionsFromCollection(*applied.unsaved)
          : sessionrecordwrapper::ReadUpdateSessionsCollectionFromDisk(config.MapFilePath);
  if (!reports.ok()) {
    log.Error(kMsgReadBackError, kErrorKey, reports.error());
    return;
  }
  if (reports->empty()) {
    log.Info(kMsgNothingToReport);
    return;
  }
  log.Info(kMsgPut);
  if (base::Error err = services_.put_update_sessions(*reports)) {
    log.Error(kMsgPutError, kErrorKey, err);
    return;
  }
  log.Info(kMsgPutDone);
  workflow_iteration_ = 1;
}

// The offset is the service's clock less the host's, so adding it gives the service's time. The
// limit itself still counts as close enough: at 30 seconds the host's time is used, at 31 the
// host's time plus 31 seconds.
base::TimePoint AgentWorkflow::ExpiryNow() const {
  const base::TimePoint now = services_.clock->Now();
  if (clock_offset_ && std::chrono::abs(*clock_offset_) > kMaxClockOffset) {
    return now + *clock_offset_;
  }
  return now;
}

void AgentWorkflow::NoteServiceClock(std::optional<base::Duration> offset) {
  // An answer without an offset keeps the last known one, so a correction in force stays in force.
  if (!offset) return;
  // Stored even when it is small, which ends an earlier correction once the clocks agree again.
  clock_offset_ = offset;
  if (std::chrono::abs(*offset) <= kMaxClockOffset) return;
  const base::TimePoint now = services_.clock->Now();
  // The check that now is not before the last warning covers a host clock that was set back. The
  // difference would then be negative, hence below the period, and would silence the warning until
  // the clock had caught up.
  if (clock_offset_warned_ && now >= *clock_offset_warned_ &&
      now - *clock_offset_warned_ < kClockOffsetWarningPeriod) {
    return;
  }
  clock_offset_warned_ = now;
  // Rounds down to whole seconds, also for times before the epoch, where a plain cast would round
  // up towards zero.
  const auto seconds = [](base::TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  pluginlogger::Get().Warn(
      kMsgClockOffset, "hostTime", base::FormatLocalTimeWithZone(seconds(now)), "serviceTime",
      base::FormatLocalTimeWithZone(seconds(now + *offset)), "offset",
      base::Duration(std::chrono::duration_cast<std::chrono::seconds>(*offset)));
}

// When no installed key has an expiry ahead, the empty value is passed on, which disarms a
// deadline set by an earlier pass.
void AgentWorkflow::ArmNextDeadline(const sessionrecord::SessionsCollection& collection) {
  if (!services_.arm_deadline) return;
  std::optional<base::TimePoint> at = sessionrecordwrapper::NextKeyExpiry(collection);
  // In host time: the service's clock runs ahead of the host's by the offset.
  if (at) at = *at - (ExpiryNow() - services_.clock->Now());
  services_.arm_deadline(at);
}

// Narrows the work of a pass to the sessions that are due: it marks them in the stored collection,
// records that, removes their keys, and records the result. If validation or reading fails, it
// ends before anything is marked or removed.
void AgentWorkflow::RunDeadline() {
  logger::Logger& log = pluginlogger::Get();
  log.Info(kMsgDeadline);
  const configuration::AgentConfig& config = services_.config();
  // The key files only: whether the daemon runs, or would allow a grant, does not matter
  // for a removal.
  auto sshd = services_.validate_sshd_config();
  if (!sshd.ok()) {
    log.Error(kMsgSSHDError, kErrorKey, sshd.error());
    return;
  }
  auto collection = sessionrecordwrapper::ReadSessionsCollectionFromDisk(config.MapFilePath);
  if (!collection.ok()) {
    // A retired collection has no keys; any other failure waits for the next pass.
    if (!collection.error().Is(fileutil::ErrFileNotFound())) {
      log.Error(kMsgReadCollectionFailed, kErrorKey, collection.error());
    }
    return;
  }
  // Changes the collection in place and returns the ids it marked, which later limit the
  // synchronization.
  const std::vector<std::string> expired =
      sessionrecordwrapper::MarkExpiredForTermination(&*collection, ExpiryNow());
  // Nothing was marked, so the file needs no write and there is no change to report. The timer has
  // fired, though, and must be armed again for the next expiry.
  if (expired.empty()) {
    ArmNextDeadline(*collection);
    log.Info(kMsgDeadlineDone);
    return;
  }
  // As in a pass, the ended sessions are on record before any key is touched.
  if (base::Error err =
          sessionrecordwrapper::WriteSessionsCollectionToDisk(config.MapFilePath, *collection)) {
    log.Error(kMsgWriteError, kErrorKey, err);
  }
  // Restricts the synchronization to the sessions just marked, leaving the others to the next
  // pass. It is passed by pointer, so the set has to live until the call returns.
  const std::set<std::string> only(expired.begin(), expired.end());
  sessionsmanager::SyncResult synced = sessionsmanager::SynchronizeSessions(
      sshd->ports, sshd->deny_users, sshd->authorized_keys_file, *collection,
      sessionsmanager::ResolveAuthorizedKeysFilePath, sshd->grant_refusal,
      {.only = &only, .file_ops = services_.key_file_ops});
  if (base::Error err = sessionrecordwrapper::WriteSessionsCollectionToDisk(config.MapFilePath,
                                                                            synced.collection)) {
    log.Error(kMsgWriteError, kErrorKey, err);
  }
  // Makes the next ReportIfDue send the new states whatever the count is, since this run itself
  // tells the control plane nothing.
  deadline_changed_state_ = true;
  ArmNextDeadline(synced.collection);
  log.Info(kMsgDeadlineDone);
}

// RetireSessions does the removal and the handling of the file. Its error is logged here only when
// the sweep took place, but it is returned in either case, and FetchSessions then logs it under
// its own message.
base::Error cleanUpSessionInfoOnDPFailure(
    const std::string& path, base::TimePoint now,
    const std::function<base::Result<validator::SSHDConfig>()>& validate_sshd_config) {
  const Retirement retired = RetireSessions(path, validate_sshd_config, now, {});
  if (retired.swept && retired.error) {
    pluginlogger::Get().Error(kMsgRemoveCollections, kErrorKey, retired.error);
  }
  return retired.error;
}

}  // namespace vezevodu::plugin
