// The plugin object behind the host's Start, Stop and Status calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/common/scheduler/deadline_timer.h"
#include "agent/common/scheduler/scheduler.h"
#include "agent/shared/plugin_interface.h"
#include "core/base/clock.h"
#include "plugins/bastions/internal/clientwrapper/breaker/breaker.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "sdk/common/provider.h"

namespace vezevodu::plugin {

inline constexpr std::string_view kPluginName = "Vezevodu";
inline constexpr std::string_view kPluginVersion = "1.44.0-5257";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";

// The two service calls as a Start builds them, bound to their clients; each call takes
// the breaker registry of the workflow that makes it.
using GetSessionsCall = std::function<base::Result<ListedSessions>(breaker::CircuitBreakers&)>;
using PutReportsCall = std::function<base::Error(
    breaker::CircuitBreakers&,
    const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>&)>;

// What a Start needs from the outside. Each step reports its own failure; Start logs it.
struct LifecycleHooks : HostServices {
  // Authenticates as the instance: builds the instance-principal provider.
  std::function<base::Result<std::shared_ptr<common::ConfigurationProvider>>()>
      instance_principal_provider;
  // Builds the data-plane client from the provider.
  std::function<base::Result<GetSessionsCall>(
      const std::shared_ptr<common::ConfigurationProvider>& provider)>
      data_plane_client;
  // Builds the control-plane client from the provider.
  std::function<base::Result<PutReportsCall>(
      const std::shared_ptr<common::ConfigurationProvider>& provider)>
      control_plane_client;
};

// Holds the process's scheduler and whether the plugin is started. Start and Stop are
// serialised with each other; Status may run at any time.
class BastionsPlugin : public shared::TovrikCloudAgentPlugin {
 public:
  // `cron_job` is the process's scheduler, reused by every Start.
  BastionsPlugin(std::shared_ptr<scheduler::Scheduler> cron_job, LifecycleHooks hooks);
  // Unschedules the workflow and waits for a run in progress (no clean-up).
  ~BastionsPlugin() override;

  // Forgets the stored sessions (removing the keys that a run ended without Stop left
  // installed; a collection whose keys may remain is kept aside for later sweeps),
  // authenticates, builds the clients and schedules a new workflow, which runs once at
  // once, and a deadline timer that removes each installed key when its session expires
  // (see AgentWorkflow::RunDeadline). A Start while started first stops the running
  // schedule and timer.
  base::Result<bool> Start() override;
  // Unschedules the workflow, waits the stop sleep and for a run still in progress, then
  // sweeps the collections kept aside by earlier Starts, removes the key of every recorded
  // session and deletes the collection files. True when
  // the key clean-up succeeded; the error is the deletion's, or the reason nothing could
  // be cleaned up.
  shared::StopOutcome Stop() override;
  // Logs "Status..." and answers kPluginName, kPluginVersion, kStatusRunning or
  // kStatusStopped as `started` says, no messages and no error.
  base::Result<shared::PluginStatus> Status() override;

  bool started() const { return started_.load(); }
  scheduler::Scheduler& cron_job() { return *cron_job_; }

  // The instance-principal provider of the last successful Start.
  std::shared_ptr<common::ConfigurationProvider> provider() const;

 private:
  // Cancels the deadline timer, stops the schedule and waits until no workflow run (a
  // deadline run included) is in progress. mu_ held.
  void HaltWorkflowLocked();
  base::Result<std::shared_ptr<common::ConfigurationProvider>> GetInstancePrincipalProvider();
  // Removes the keys of the sessions recorded in a collection file left from an earlier
  // run and in the collections kept aside, then deletes each file whose keys are gone (see
  // SweepLeftoverCollection).
  void ForgetStoredSessions(const configuration::AgentConfig& config);

  std::shared_ptr<scheduler::Scheduler> cron_job_;
  LifecycleHooks hooks_;
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;  // serialises Start and Stop; guards provider_
  std::shared_ptr<scheduler::RunToken> run_token_;
  std::shared_ptr<AgentWorkflow> workflow_;
  // Runs the workflow's deadline runs, under run_token_.
  std::shared_ptr<scheduler::DeadlineTimer> deadline_;
  std::shared_ptr<common::ConfigurationProvider> provider_;
};

}  // namespace vezevodu::plugin
