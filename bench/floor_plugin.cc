// The floor of the serving benchmark (bench/serving.sh): a plugin of the project's own
// serving layer that does no start-up work at all. It serves a plugin object that answers
// Start, Stop and Status from memory, under the real plugin's handshake, so that the
// benchmark can set the real plugin's start-up time and memory beside what serving alone
// costs on the same machine in the same run.
#include <atomic>
#include <memory>
#include <string>

#include "agent/common/pluginserve/serve.h"
#include "agent/shared/grpc_adapters.h"
#include "agent/shared/plugin_interface.h"
#include "plugins/bastions/internal/plugin/startup.h"

namespace vezevodu::bench {
namespace {

class IdlePlugin : public shared::TovrikCloudAgentPlugin {
 public:
  base::Result<bool> Start() override {
    started_ = true;
    return true;
  }
  shared::StopOutcome Stop() override {
    started_ = false;
    return {true, {}};
  }
  base::Result<shared::PluginStatus> Status() override {
    return shared::PluginStatus{"floor", "0", started_ ? "running" : "stopped", {}};
  }

 private:
  std::atomic<bool> started_{false};
};

}  // namespace
}  // namespace vezevodu::bench

int main() {
  using namespace vezevodu;
  const pluginserve::HandshakeConfig handshake{plugin::kPluginProtocolVersion,
                                               std::string(plugin::kPluginCookieKey),
                                               std::string(plugin::kPluginCookieValue)};
  pluginserve::Serve(pluginserve::ServeConfig{
      handshake,
      {{std::string(shared::kAgentPluginName), std::make_shared<shared::TovrikCloudAgentGRPCPlugin>(
                                                   std::make_shared<bench::IdlePlugin>())}}});
  return 0;
}
