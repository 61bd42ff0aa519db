#include "plugins/bastions/internal/plugin/bastions_plugin.h"

#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::plugin {

namespace {

constexpr std::string_view kMsgStarting = "Starting Vezevodu plugin";
constexpr std::string_view kMsgStopping = "Stopping Vezevodu plugin";
constexpr std::string_view kMsgStatus = "Status...";

}  // namespace

BastionsPlugin::BastionsPlugin(std::shared_ptr<scheduler::Scheduler> cron_job)
    : cron_job_(std::move(cron_job)) {}

base::Result<bool> BastionsPlugin::Start() {
  pluginlogger::Get().Info(kMsgStarting);
  started_ = true;
  return true;
}

base::Result<bool> BastionsPlugin::Stop() {
  pluginlogger::Get().Info(kMsgStopping);
  // The flag falls first, whatever the rest of the stop achieves.
  if (started_.exchange(false)) scheduler::Clear(*cron_job_);
  return true;
}

base::Result<shared::PluginStatus> BastionsPlugin::Status() {
  pluginlogger::Get().Info(kMsgStatus);
  return shared::PluginStatus{std::string(kPluginName),
                              std::string(kPluginVersion),
                              std::string(started_ ? kStatusRunning : kStatusStopped),
                              {}};
}

}  // namespace vezevodu::plugin
