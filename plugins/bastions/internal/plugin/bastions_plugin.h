// The plugin object behind the host's Start, Stop and Status calls.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "agent/common/scheduler/scheduler.h"
#include "agent/shared/plugin_interface.h"

namespace vezevodu::plugin {

inline constexpr std::string_view kPluginName = "Vezevodu";
inline constexpr std::string_view kPluginVersion = "1.44.0-5257";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";

// Holds the process's scheduler and whether the plugin is started. Start, Stop and Status
// may run on several gRPC threads at once.
class BastionsPlugin : public shared::TovrikCloudAgentPlugin {
 public:
  // `cron_job` is the process's scheduler, reused by every Start.
  explicit BastionsPlugin(std::shared_ptr<scheduler::Scheduler> cron_job);

  // Turns the plugin on: sets `started`. The session work that a Start sets going (the
  // provider, the service clients and the scheduled workflow) belongs to the lifecycle
  // code, which overrides or extends this body.
  base::Result<bool> Start() override;
  // Turns the plugin off: when started, clears `started` and the scheduler. The
  // clean-up of installed keys belongs to the lifecycle code, as for Start.
  base::Result<bool> Stop() override;
  // Logs "Status..." and answers kPluginName, kPluginVersion, kStatusRunning or
  // kStatusStopped as `started` says, no messages and no error.
  base::Result<shared::PluginStatus> Status() override;

  bool started() const { return started_.load(); }
  scheduler::Scheduler& cron_job() { return *cron_job_; }

 protected:
  std::shared_ptr<scheduler::Scheduler> cron_job_;
  std::atomic<bool> started_{false};
};

}  // namespace vezevodu::plugin
