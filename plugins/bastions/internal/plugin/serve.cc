#include "plugins/bastions/internal/plugin/serve.h"

#include "agent/common/pluginserve/serve.h"
#include "agent/common/scheduler/scheduler.h"
#include "agent/shared/grpc_adapters.h"
#include "plugins/bastions/internal/plugin/bastions_plugin.h"
#include "plugins/bastions/internal/plugin/production_hooks.h"

namespace vezevodu::plugin {

void ServeBastionsPlugin(const pluginserve::HandshakeConfig& handshake) {
  // The scheduler is made now, while the plain logger still writes to the log file: its
  // error entries go there for the rest of the process.
  std::shared_ptr<scheduler::Scheduler> cron_job = scheduler::NewScheduler();
  auto bastions = std::make_shared<BastionsPlugin>(cron_job, ProductionLifecycleHooks());
  pluginserve::ServeConfig config{
      handshake,
      {{std::string(shared::kAgentPluginName),
        std::make_shared<shared::TovrikCloudAgentGRPCPlugin>(bastions)}}};
  pluginserve::Serve(config);
}

}  // namespace vezevodu::plugin
