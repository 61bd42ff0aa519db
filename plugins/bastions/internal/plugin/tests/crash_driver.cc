// Test driver for the crash test: runs the plugin's start and workflow iterations on the
// host laid out by crash_world.h, with stand-ins for the data plane and the control plane,
// so that the test can kill it at any step.
//
//   crash_driver start <root>      Start (which deals with what an earlier run left) and its
//                                  first iteration against the listed sessions of
//                                  <root>/world, then exit 0.
//   crash_driver churn <root> <seed> <iterations>
//                                  the same start, then <iterations> iterations in which
//                                  every session turns active, terminated or unlisted as
//                                  <seed> picks, then exit 0.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "agent/common/scheduler/scheduler.h"
#include "core/base/host_paths.h"
#include "plugins/bastions/internal/plugin/bastions_plugin.h"
#include "plugins/bastions/internal/plugin/tests/crash_world.h"

namespace vezevodu::plugin {
namespace {

constexpr int64_t kPort = 22;

bastionsdpsdk::TargetHostSessionSummary Summary(const crashworld::Session& s,
                                                const std::string& state) {
  bastionsdpsdk::TargetHostSessionSummary out;
  out.SessionId = s.id;
  out.DesiredSessionState = state;
  out.Port = kPort;
  out.SessionUserName = s.user;
  out.KeyDetails = crashworld::KeyOf(s.id);
  return out;
}

ListedSessions Listed(const crashworld::World& world, int64_t transaction_id) {
  ListedSessions listed;
  listed.transaction_id = std::to_string(transaction_id);
  for (const crashworld::Session& s : crashworld::Sessions()) {
    if (auto it = world.find(s.id); it != world.end()) {
      listed.items.push_back(Summary(s, it->second));
    }
  }
  return listed;
}

int Run(const std::string& mode, const std::string& root, uint64_t seed, int iterations) {
  base::HostPaths paths;
  paths.passwd = crashworld::PasswdFile(root);
  paths.shells = crashworld::ShellsFile(root);
  paths.ostree_booted = root + "/no-ostree";
  base::ScopedHostPathsForTesting host_paths(paths);

  configuration::AgentConfig config;
  config.MapFilePath = crashworld::MapFile(root);
  config.JobInterval = "1h";
  config.StopSleep = "0s";
  config.ControlPlaneCadence = 5;
  config.SessionCollectionTTLCount = 3;
  validator::SSHDConfig sshd;
  sshd.ports = {kPort};
  sshd.authorized_keys_file = ".ssh/authorized_keys";

  int64_t transaction_id = 0;
  const crashworld::World started_world = crashworld::ReadWorld(crashworld::WorldFile(root));

  LifecycleHooks hooks;
  hooks.instance_principal_provider =
      []() -> base::Result<std::shared_ptr<common::ConfigurationProvider>> {
    return std::shared_ptr<common::ConfigurationProvider>();
  };
  hooks.data_plane_client =
      [&](const std::shared_ptr<common::ConfigurationProvider>&) -> base::Result<GetSessionsCall> {
    return GetSessionsCall([&](breaker::CircuitBreakers&) -> base::Result<ListedSessions> {
      return Listed(started_world, ++transaction_id);
    });
  };
  hooks.control_plane_client =
      [](const std::shared_ptr<common::ConfigurationProvider>&) -> base::Result<PutReportsCall> {
    return PutReportsCall([](breaker::CircuitBreakers&, const auto&) { return base::Error(); });
  };
  hooks.validate_sshd_helper = [&]() -> base::Result<validator::SSHDConfig> { return sshd; };
  hooks.validate_sshd_config = [&]() -> base::Result<validator::SSHDConfig> { return sshd; };
  hooks.config = [&]() -> const configuration::AgentConfig& { return config; };

  {
    // The destructor waits for the immediate first run; the hour-long schedule never fires.
    auto cron = std::make_shared<scheduler::Scheduler>(scheduler::Scheduler::Options{});
    BastionsPlugin plugin(cron, hooks);
    base::Result<bool> started = plugin.Start();
    if (!started.ok() || !*started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().Text().c_str());
      return 1;
    }
  }
  if (mode == "start") return 0;

  std::mt19937_64 rng(seed);
  WorkflowServices services;
  services.get_session_details = [&]() -> base::Result<ListedSessions> {
    crashworld::World world;
    for (const crashworld::Session& s : crashworld::Sessions()) {
      switch (rng() % 3) {
        case 0:
          world[s.id] = "ACTIVE";
          break;
        case 1:
          world[s.id] = "TERMINATE";
          break;
        default:
          break;  // ended and no longer listed
      }
    }
    return Listed(world, ++transaction_id);
  };
  services.put_update_sessions = [](const auto&) { return base::Error(); };
  static_cast<HostServices&>(services) = hooks;
  AgentWorkflow workflow(std::move(services));
  for (int i = 0; i < iterations; ++i) workflow.Run();
  return 0;
}

}  // namespace
}  // namespace vezevodu::plugin

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) == "churn" && argc < 5)) {
    std::fprintf(stderr, "usage: %s start <root> | churn <root> <seed> <iterations>\n", argv[0]);
    return 2;
  }
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const int iterations = argc > 4 ? std::atoi(argv[4]) : 0;
  return vezevodu::plugin::Run(argv[1], argv[2], seed, iterations);
}
