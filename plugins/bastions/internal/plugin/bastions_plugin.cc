#include "plugins/bastions/internal/plugin/bastions_plugin.h"

#include "core/base/text.h"
#include "core/opensslutil/opensslutil.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/leftovers.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "plugins/bastions/internal/sessionsmanager/sessions.h"

namespace vezevodu::plugin {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kMsgStarting = "Starting Vezevodu plugin";
constexpr std::string_view kMsgGettingPrincipal = "Getting instance principal";
constexpr std::string_view kMsgPrincipalFailed = "Failed to get instance principal provider";
constexpr std::string_view kMsgCreateDP = "Create data plane client";
constexpr std::string_view kMsgDPFailed = "Failed to get data plane client";
constexpr std::string_view kMsgCreateCP = "Create control plane client";
constexpr std::string_view kMsgCPFailed = "Failed to get control plane client";
constexpr std::string_view kMsgStopping = "Stopping Vezevodu plugin";
constexpr std::string_view kMsgSleeping = "Sleeping to conclude any pending cron jobs";
constexpr std::string_view kMsgCleanup = "Performing Cleanup";
constexpr std::string_view kMsgStatus = "Status...";
// The workflow's name in the scheduler's fault entries.
constexpr std::string_view kWorkflowJobName = "AgentWorkflow";
constexpr std::string_view kMsgLeftoverKept =
    "Keeping the sessions collection of an earlier run: its keys cannot be located";

}  // namespace

BastionsPlugin::BastionsPlugin(std::shared_ptr<scheduler::Scheduler> cron_job, LifecycleHooks hooks)
    : cron_job_(std::move(cron_job)), hooks_(std::move(hooks)) {}

BastionsPlugin::~BastionsPlugin() {
  std::lock_guard lock(mu_);
  if (started_.exchange(false)) HaltWorkflowLocked();
}

std::shared_ptr<common::ConfigurationProvider> BastionsPlugin::provider() const {
  std::lock_guard lock(mu_);  // Start replaces it under the same lock
  return provider_;
}

void BastionsPlugin::HaltWorkflowLocked() {
  // The timer first: its run may be waiting for a pass's token, and it gives up once the
  // token is free and the timer cancelled.
  if (deadline_) {
    deadline_->Cancel();
    deadline_.reset();
  }
  scheduler::Clear(*cron_job_);
  // A run already started goes on; wait for it, so that no two workflows and no
  // clean-up and run ever work on the same files at once.
  if (run_token_) {
    run_token_->Acquire();
    run_token_->Release();
  }
}

void BastionsPlugin::ForgetStoredSessions(const configuration::AgentConfig& config) {
  logger::Logger& log = pluginlogger::Get();
  const std::string& path = config.MapFilePath;
  // fileutil::IsExist counts a path it cannot look at as existing: the sweep then reports
  // why it cannot be read.
  base::Result<std::vector<std::string>> aside = sessionrecordwrapper::MovedAsideCollections(path);
  if (path.empty() || (!fileutil::IsExist(path) && aside.ok() && aside->empty())) {
    (void)sessionrecordwrapper::RemoveSessCollections(path);
    return;
  }
  // A collection file left behind means an earlier run ended without Stop (a crash, a
  // kill). Its sessions' keys may still be installed while the service has ended them
  // meanwhile: remove them now; the first iteration installs again what is still active.
  // Every recorded session counts, whatever its recorded state: an iteration cut short
  // records its sessions before it changes keys, but their states only afterwards.
  auto sshd = hooks_.validate_sshd_config();
  if (!sshd.ok()) {
    // Without the key files the keys cannot be found; the kept collection lets the next
    // merges terminate its sessions instead.
    log.Error(kMsgLeftoverKept, kErrorKey, sshd.error());
    return;
  }
  SweepCollectionsKeptAside(path, sshd->authorized_keys_file);
  SweepLeftoverCollection(path, sshd->authorized_keys_file, hooks_.clock->Now());
}

base::Result<std::shared_ptr<common::ConfigurationProvider>>
BastionsPlugin::GetInstancePrincipalProvider() {
  pluginlogger::Get().Info(kMsgGettingPrincipal);
  auto provider = hooks_.instance_principal_provider();
  if (!provider.ok()) pluginlogger::Get().Error(kMsgPrincipalFailed, kErrorKey, provider.error());
  return provider;
}

base::Result<bool> BastionsPlugin::Start() {
  std::lock_guard lock(mu_);
  logger::Logger& log = pluginlogger::Get();
  const configuration::AgentConfig& config = hooks_.config();
  if (started_) {
    // Two workflows must never exist at once.
    started_ = false;
    HaltWorkflowLocked();
  }
  ForgetStoredSessions(config);
  log.Info(kMsgStarting);

  auto provider = GetInstancePrincipalProvider();
  if (!provider.ok()) {
    log.Error(kMsgPrincipalFailed, kErrorKey, provider.error());
    started_ = false;
    return provider.error();
  }
  provider_ = *provider;

  log.Info(kMsgCreateDP);
  auto dp = hooks_.data_plane_client(provider_);
  if (!dp.ok()) {
    log.Error(kMsgDPFailed, kErrorKey, dp.error());
    started_ = false;
    return dp.error();
  }
  log.Info(kMsgCreateCP);
  auto cp = hooks_.control_plane_client(provider_);
  if (!cp.ok()) {
    log.Error(kMsgCPFailed, kErrorKey, cp.error());
    started_ = false;
    return cp.error();
  }

  auto breakers = std::make_shared<breaker::CircuitBreakers>(config.Circuitbreakers, hooks_.clock);
  WorkflowServices services;
  services.get_session_details = [breakers, get = *dp]() { return get(*breakers); };
  services.put_update_sessions = [breakers, put = *cp](const auto& reports) {
    return put(*breakers, reports);
  };
  static_cast<HostServices&>(services) = hooks_;
  // The timer exists before the first run arms it, and runs under the workflow's token, so
  // that a deadline run and a pass never overlap. Its job reaches the workflow, made just
  // below, through `workflow`; nothing arms the timer before the workflow is scheduled.
  run_token_ = std::make_shared<scheduler::RunToken>();
  auto workflow = std::make_shared<std::shared_ptr<AgentWorkflow>>();
  deadline_ = std::make_shared<scheduler::DeadlineTimer>(
      hooks_.clock, [token = run_token_, workflow](std::stop_token cancelled) {
        token->Acquire();
        if (!cancelled.stop_requested()) (*workflow)->RunDeadline();
        token->Release();
        opensslutil::ReleaseThreadState();
      });
  services.arm_deadline = [timer = std::weak_ptr(deadline_)](std::optional<base::TimePoint> at) {
    if (auto t = timer.lock()) t->Arm(at);
  };
  workflow_ = std::make_shared<AgentWorkflow>(std::move(services));
  *workflow = workflow_;
  scheduler::RunOnceAndSchedule(
      *cron_job_, scheduler::Every(config.GetJobInterval()),
      [wf = workflow_] {
        wf->Run();
        // Each run has a thread of its own, which ends right after the run; its OpenSSL
        // state (the error queue that digests and key decoding touch) goes before the run
        // is reported done, so that Stop, or the process's end, never overtakes it.
        opensslutil::ReleaseThreadState();
      },
      std::string(kWorkflowJobName), run_token_);
  cron_job_->Start();
  started_ = true;
  return true;
}

shared::StopOutcome BastionsPlugin::Stop() {
  std::lock_guard lock(mu_);
  logger::Logger& log = pluginlogger::Get();
  log.Info(kMsgStopping);
  // The flag falls first, whatever the rest of the stop achieves.
  if (started_.exchange(false)) scheduler::Clear(*cron_job_);
  const configuration::AgentConfig& config = hooks_.config();
  const base::Duration sleep = config.GetStopSleep();
  log.Info(kMsgSleeping, "sleep", sleep);
  hooks_.clock->SleepFor(sleep);
  // A run still going after the sleep is waited for: the clean-up must not race it.
  HaltWorkflowLocked();

  log.Info(kMsgCleanup);
  // Collections that an earlier Start had to keep aside are swept again, whatever becomes
  // of the current one. A key that could not be removed keeps its record: the collection
  // is then kept aside for the next Start or Stop instead of deleted.
  const Retirement retired =
      RetireSessions(config.MapFilePath, hooks_.validate_sshd_config, hooks_.clock->Now(),
                     {.sweep_kept_aside = true, .unreadable_stops = true});
  return {retired.swept, retired.error};
}

base::Result<shared::PluginStatus> BastionsPlugin::Status() {
  pluginlogger::Get().Info(kMsgStatus);
  return shared::PluginStatus{std::string(kPluginName),
                              std::string(kPluginVersion),
                              std::string(started_ ? kStatusRunning : kStatusStopped),
                              {}};
}

}  // namespace vezevodu::plugin
