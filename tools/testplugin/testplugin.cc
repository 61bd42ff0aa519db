// A stand-in plugin for the end-to-end tests of the serving layer and the host driver:
// serves the real BastionsPlugin, or a fake whose answers the environment sets, through
// the same serving layer as the product.
//
//   vezevodu-testplugin bastions      BastionsPlugin via ServeBastionsPlugin
//   vezevodu-testplugin fake          a fake plugin; its environment variables:
//       VZ_TESTPLUGIN_START_ERROR     Start fails with this text
//       VZ_TESTPLUGIN_STDOUT          written to standard output on every Status call
//       VZ_TESTPLUGIN_STDERR          written to standard error on every Status call
//       VZ_TESTPLUGIN_PLAIN           written through the plain logger on every Status call
//       VZ_TESTPLUGIN_STOP_SECONDS    Stop writes "stop begun" to standard error, then
//                                     takes this long
//   vezevodu-testplugin not-grpc      the plugin set holds an entry that is not a gRPC plugin
//   vezevodu-testplugin failing-hook  the plugin's registration hook fails
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "agent/common/ensurefips/tls_policy.h"
#include "agent/common/logger/logger.h"
#include "agent/common/pluginserve/serve.h"
#include "agent/shared/grpc_adapters.h"
#include "core/base/fd.h"
#include "plugins/bastions/internal/plugin/serve.h"
#include "tools/testplugin/test_handshake.h"

namespace vezevodu::testplugin {
namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

class FakePlugin : public shared::TovrikCloudAgentPlugin {
 public:
  base::Result<bool> Start() override {
    if (const char* err = Env("VZ_TESTPLUGIN_START_ERROR")) return base::Error::New(err);
    started_ = true;
    return true;
  }
  shared::StopOutcome Stop() override {
    if (const char* seconds = Env("VZ_TESTPLUGIN_STOP_SECONDS")) {
      base::WriteFully(2, "stop begun\n");
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
    }
    started_ = false;
    return {true, {}};
  }
  base::Result<shared::PluginStatus> Status() override {
    if (const char* out = Env("VZ_TESTPLUGIN_STDOUT")) base::WriteFully(1, out);
    if (const char* err = Env("VZ_TESTPLUGIN_STDERR")) base::WriteFully(2, err);
    if (const char* plain = Env("VZ_TESTPLUGIN_PLAIN")) logger::Printf("{}", plain);
    return shared::PluginStatus{"fake", "0.0.1", started_ ? "running" : "stopped", {"fake plugin"}};
  }

 private:
  std::atomic<bool> started_{false};
};

class NotGRPCPlugin : public pluginserve::Plugin {};

class FailingHookPlugin : public pluginserve::GRPCPlugin {
 public:
  base::Error GRPCServer(pluginserve::ServiceRegistrar&) override {
    return base::Error::New("hook refused");
  }
};

int Main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (base::Error err = ensurefips::InstallProcessTLSPolicy()) {
    base::WriteFully(2, "vezevodu-testplugin: " + err.Text() + "\n");
    return 1;
  }
  if (mode == "bastions") {
    plugin::ServeBastionsPlugin(TestHandshake());
    return 0;
  }
  pluginserve::PluginSet plugins;
  if (mode == "fake") {
    plugins[std::string(shared::kAgentPluginName)] =
        std::make_shared<shared::TovrikCloudAgentGRPCPlugin>(std::make_shared<FakePlugin>());
  } else if (mode == "not-grpc") {
    plugins["Plain"] = std::make_shared<NotGRPCPlugin>();
  } else if (mode == "failing-hook") {
    plugins["Failing"] = std::make_shared<FailingHookPlugin>();
  } else {
    base::WriteFully(2, "usage: vezevodu-testplugin bastions|fake|not-grpc|failing-hook\n");
    return 2;
  }
  pluginserve::Serve(pluginserve::ServeConfig{TestHandshake(), plugins});
  return 0;
}

}  // namespace
}  // namespace vezevodu::testplugin

int main(int argc, char** argv) { return vezevodu::testplugin::Main(argc, argv); }
