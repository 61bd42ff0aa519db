// One whole workflow iteration (AgentWorkflow::Run) as the plugin runs it: the session list
// fetched over HTTPS from a loopback stand-in of the session service through the real
// clients, breakers and request signing; the SSH daemon checked against a fixture
// configuration and a stand-in systemctl; the merge; the authorized keys files of 100 users
// synchronized (the per-session user check runs the real grep | cut); the collection file
// written; the report sent when due. The plugin logger writes to a rotating log file, as
// in production.
//
// Two scenarios per size: "steady" (every key is installed already, the list is unchanged)
// and "new" (every listed session is new: the keys files hold only the users' own keys and
// the stored collection none of the sessions). Besides wall time, every run reports the
// process's own CPU time (user+sys, all threads) and that of its children (the grep, cut
// and systemctl processes) per iteration.
//
//   build/bench/workflow_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/common/logger/logger.h"
#include "agent/common/logger/rotating_writer.h"
#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"
#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"
#include "plugins/bastions/internal/clientwrapper/breaker/breaker.h"
#include "plugins/bastions/internal/clientwrapper/wrappers.h"
#include "plugins/bastions/internal/helper/json.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "plugins/bastions/internal/sessionsmanager/authorized_keys.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/tests/testutil.h"
#include "tools/testutil/fake_host.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using bastionsdpsdk::TargetHostSessionSummary;
using common::testing::CannedResponse;
using common::testing::ReceivedRequest;
using testutil::FakeHost;

constexpr int kMaxUsers = 100;
constexpr std::string_view kListPath = "/20210331/targetHosts/sessions";
constexpr std::string_view kOwnKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOWNownkey own@laptop\n";
constexpr std::string_view kTransactionId = "7";

// The configuration of the end-to-end world: report every fifth iteration or on a change.
configuration::AgentConfig Config(const std::string& map_file, const std::string& log_dir) {
  configuration::AgentConfig c;
  c.LogDir = log_dir;
  c.MapFilePath = map_file;
  c.ControlPlaneCadence = 5;
  c.SessionCollectionTTLCount = 3;
  c.Circuitbreakers = {1, 24, 15, 5};
  return c;
}

struct Usage {
  double wall = 0;      // seconds
  double self = 0;      // user+sys seconds of this process
  double children = 0;  // user+sys seconds of waited-for children
  double service = 0;   // CPU seconds of the loopback service's thread (part of `self`)

  void Add(const Usage& before, const Usage& after) {
    wall += after.wall - before.wall;
    self += after.self - before.self;
    children += after.children - before.children;
    service += after.service - before.service;
  }
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

Usage Now(double service_cpu = 0) {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      Seconds(self.ru_utime) + Seconds(self.ru_stime),
      Seconds(children.ru_utime) + Seconds(children.ru_stime), service_cpu};
}

// A scratch host with users, sshd fixtures, a loopback HTTPS session service that lists
// `sessions` sessions, and a workflow wired to all of it.
class World {
 public:
  explicit World(int sessions) : users_(UserNames(sessions)), host_(users_) {
    // The daemon's configuration and a systemctl that says it runs, first on the path.
    testutil::WriteText(host_.Path("sshd_config"),
                        "Port 22\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                        "AuthorizedKeysFile .ssh/authorized_keys\nDenyUsers denied\n");
    const std::string bin = host_.Path("bin");
    testutil::WriteText(bin + "/systemctl", "#!/bin/sh\necho active\n");
    fs::permissions(bin + "/systemctl", fs::perms(0755));
    const char* path = getenv("PATH");
    path_.emplace("PATH", bin + ":" + (path ? path : ""));

    // The plugin logger on a rotating log file, as start-up sets it up.
    logger::RotatingFileOptions file;
    file.path = host_.Path("logs/bastions.log");
    log_writer_ = std::make_shared<logger::RotatingFileWriter>(file);
    pluginlogger::Set(std::make_shared<logger::Logger>(
        std::string(pluginlogger::kPluginLoggerName), log_writer_, std::make_shared<std::mutex>()));

    const int64_t created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    for (int i = 0; i < sessions; ++i) {
      TargetHostSessionSummary s;
      s.SessionId = "xrid1.bastionsession.zc1.apt.aaaasession" + std::to_string(i);
      s.DesiredSessionState = "ACTIVE";
      s.Port = 22;
      s.SessionUserName = users_[static_cast<size_t>(i) % users_.size()];
      // A 2048-bit RSA public key line is about 380 bytes.
      s.KeyDetails = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC" + std::string(330, 'k') +
                     std::to_string(i) + " session";
      s.SessionCreationTime = created_ms;  // three hours to live: longer than any run
      s.SessionTtlInSeconds = 10'800;
      s.SessionExpireTime = 4'102'444'800'000;  // 2100-01-01, never reached
      listed_.push_back(std::move(s));
    }
    list_body_ = ListBody();

    ca_ = common::testing::MakeTestCA("Vezevodu Bench CA");
    const common::testing::TestCert cert = common::testing::MakeServerCert(&ca_, "127.0.0.1");
    ca_file_ = host_.Path("ca.pem");
    testutil::WriteText(ca_file_, ca_.cert_pem);
    server_ = std::make_unique<common::testing::LoopbackServer>(
        [this](const ReceivedRequest& r) {
          // The service runs in this process: its thread's CPU time is kept apart.
          {
            std::lock_guard lock(mu_);
            clockid_t id;
            if (!service_clock_ && pthread_getcpuclockid(pthread_self(), &id) == 0) {
              service_clock_ = id;
            }
          }
          if (r.target.starts_with(kListPath)) {
            ++lists_;
            return CannedResponse{200, "", {{"vqt-request-id", "dp"}}, list_body_};
          }
          ++puts_;
          return CannedResponse{200, "", {{"vqt-request-id", "cp"}}, "[]"};
        },
        common::testing::TLSServerConfig{cert.cert_pem, cert.key_pem, "", 0});

    common::DispatcherOptions options;
    options.ca_file = ca_file_;
    auto dispatcher = common::NewDefaultDispatcher(options);
    auto dp = bastionsdpsdk::NewTargetHostsClientWithConfigurationProvider(provider_);
    auto cp = bastionssdk::NewBastionsInternalClientWithConfigurationProvider(provider_);
    if (!dp.ok() || !cp.ok()) abort();
    dp_ = *dp;
    cp_ = *cp;
    dp_.host = cp_.host = server_->url();
    dp_.http_client = cp_.http_client = dispatcher;

    config_ = Config(host_.Path("state/sessions.json"), host_.Path("logs"));
    breakers_ = std::make_unique<breaker::CircuitBreakers>(config_.Circuitbreakers);
    WorkflowServices services;
    services.get_session_details = [this]() -> base::Result<ListedSessions> {
      auto listed = clientwrapper::GetSessionDetails(dp_, *breakers_);
      if (!listed.ok()) return listed.error();
      return ListedSessions{std::move(listed->Items), std::move(listed->TransactionId)};
    };
    services.put_update_sessions = [this](const auto& reports) {
      return clientwrapper::PutUpdateSessions(cp_, reports, *breakers_);
    };
    services.config = [this]() -> const configuration::AgentConfig& { return config_; };
    workflow_ = std::make_unique<AgentWorkflow>(std::move(services));
    ResetKeysFiles();
  }

  ~World() { pluginlogger::Set(nullptr); }

  AgentWorkflow& workflow() { return *workflow_; }
  const std::string& map_file() const { return config_.MapFilePath; }
  // CPU seconds the loopback service's thread has used so far.
  double ServiceCPU() const {
    std::lock_guard lock(mu_);
    timespec t{};
    if (!service_clock_ || clock_gettime(*service_clock_, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
  }
  int lists() const { return lists_; }
  int puts() const { return puts_; }
  size_t users() const { return users_.size(); }

  // Every user's file holds only the user's own key.
  void ResetKeysFiles() {
    for (const std::string& u : users_) {
      host_.WriteKeysFile(u, kOwnKey);
      fs::remove(host_.KeysFile(u) + "_backup");
    }
  }

  // A stored collection with an older transaction id and no sessions: the next list is
  // merged, and every session in it is new.
  void ResetCollection() {
    sessionrecord::SessionsCollection empty;
    empty.LatestTransactionID = 1;
    empty.SessionRecords.emplace();
    if (sessionrecordwrapper::WriteSessionsCollectionToDisk(map_file(), empty)) abort();
  }

  // The state an iteration leaves behind once every listed session is installed: each key
  // in its user's file and every session stored "ACTIVE" under the list's transaction id.
  // Written directly, which is much faster than a first iteration of the large sizes.
  void InstallAll() {
    std::map<std::string, std::string> files;
    sessionrecord::SessionsCollection c;
    c.LatestTransactionID = std::stoll(std::string(kTransactionId));
    c.SessionRecords.emplace();
    for (const TargetHostSessionSummary& s : listed_) {
      std::string& content = files[*s.SessionUserName];
      if (content.empty()) content = kOwnKey;
      content += sessionsmanager::BuildSessionEntry(*sessionsmanager::KeyEntryOf(s));
      (*c.SessionRecords)[*s.SessionId] = {s, "ACTIVE", "0000"};
    }
    for (const auto& [user, content] : files) testutil::WriteText(host_.KeysFile(user), content);
    if (sessionrecordwrapper::WriteSessionsCollectionToDisk(map_file(), c)) abort();
  }

  // The error entries of the log file, to explain a failed run.
  void PrintLoggedErrors() const {
    std::istringstream log(testutil::ReadText(host_.Path("logs/bastions.log")));
    for (std::string line; std::getline(log, line);) {
      if (line.find("[ERROR") != std::string::npos) fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // Whether every listed key is in its user's file.
  bool AllKeysInstalled() const {
    std::map<std::string, std::string> files;
    for (const std::string& u : users_) files[u] = testutil::ReadText(host_.KeysFile(u));
    for (const TargetHostSessionSummary& s : listed_) {
      if (files[*s.SessionUserName].find(sessionsmanager::BuildSessionEntry(
              *sessionsmanager::KeyEntryOf(s))) == std::string::npos) {
        return false;
      }
    }
    return true;
  }

 private:
  static std::vector<std::string> UserNames(int sessions) {
    std::vector<std::string> out;
    for (int u = 0; u < std::min(sessions, kMaxUsers); ++u)
      out.push_back("user" + std::to_string(u));
    return out;
  }

  std::string ListBody() const {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const TargetHostSessionSummary& s : listed_) {
      items.push_back({{"sessionId", *s.SessionId},
                       {"desiredSessionState", s.DesiredSessionState},
                       {"port", *s.Port},
                       {"sessionUserName", *s.SessionUserName},
                       {"keyDetails", *s.KeyDetails},
                       {"sessionCreationTime", *s.SessionCreationTime},
                       {"sessionTtlInSeconds", *s.SessionTtlInSeconds},
                       {"sessionExpireTime", *s.SessionExpireTime}});
    }
    nlohmann::ordered_json body = {{"items", std::move(items)},
                                   {"transactionId", std::string(kTransactionId)}};
    return body.dump();
  }

  std::vector<std::string> users_;
  FakeHost host_;
  std::optional<testutil::ScopedEnv> path_;
  std::shared_ptr<logger::RotatingFileWriter> log_writer_;
  std::vector<TargetHostSessionSummary> listed_;
  std::string list_body_;
  common::testing::TestCert ca_;
  std::string ca_file_;
  std::unique_ptr<common::testing::LoopbackServer> server_;
  std::shared_ptr<common::testing::FakeProvider> provider_ =
      std::make_shared<common::testing::FakeProvider>();
  bastionsdpsdk::TargetHostsClient dp_;
  bastionssdk::BastionsInternalClient cp_;
  configuration::AgentConfig config_;
  std::unique_ptr<breaker::CircuitBreakers> breakers_;
  std::unique_ptr<AgentWorkflow> workflow_;
  std::atomic<int> lists_ = 0;
  std::atomic<int> puts_ = 0;
  mutable std::mutex mu_;
  std::optional<clockid_t> service_clock_;  // guarded by mu_
};

enum class Scenario { kSteady, kNew };

void RunIterations(benchmark::State& state, Scenario scenario) {
  const int sessions = static_cast<int>(state.range(0));
  World world(sessions);
  if (scenario == Scenario::kSteady) {
    world.InstallAll();
    if (!world.AllKeysInstalled()) {
      state.SkipWithError("the keys were not installed");
      return;
    }
  }
  Usage total;
  for (auto _ : state) {
    state.PauseTiming();
    if (scenario == Scenario::kNew) {
      world.ResetKeysFiles();
      world.ResetCollection();
    }
    const Usage before = Now(world.ServiceCPU());
    state.ResumeTiming();
    world.workflow().Run();
    state.PauseTiming();
    total.Add(before, Now(world.ServiceCPU()));
    state.ResumeTiming();
  }
  if (!world.AllKeysInstalled()) {
    world.PrintLoggedErrors();
    state.SkipWithError("a key is missing after the iteration");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sessions"] = sessions;
  state.counters["users"] = static_cast<double>(world.users());
  state.counters["wall_ms"] = 1e3 * total.wall / n;
  // The plugin's own share: the process less the loopback service's thread.
  state.counters["cpu_self_ms"] = 1e3 * (total.self - total.service) / n;
  state.counters["cpu_service_ms"] = 1e3 * total.service / n;
  state.counters["cpu_children_ms"] = 1e3 * total.children / n;
  state.counters["wall_per_session_us"] = 1e6 * total.wall / n / sessions;
  state.counters["cpu_per_session_us"] =
      1e6 * (total.self - total.service + total.children) / n / sessions;
  state.counters["reports"] = world.puts();
}

void BM_WorkflowIterationSteady(benchmark::State& state) {
  RunIterations(state, Scenario::kSteady);
}
void BM_WorkflowIterationNew(benchmark::State& state) { RunIterations(state, Scenario::kNew); }

// The user check alone (user lookup, shells file, grep | cut), the part of every granting
// session's step that runs two programs: wall and CPU time per check.
void BM_UserLoginCheck(benchmark::State& state) {
  FakeHost host({"ann", "bob"});
  pluginlogger::ScopedCapture cap;
  Usage total;
  for (auto _ : state) {
    const Usage before = Now();
    benchmark::DoNotOptimize(sessionsmanager::CheckUser("bob"));
    total.Add(before, Now());
    state.PauseTiming();
    cap.clear();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_us"] = 1e6 * total.wall / n;
  state.counters["cpu_self_us"] = 1e6 * total.self / n;
  state.counters["cpu_children_us"] = 1e6 * total.children / n;
}
BENCHMARK(BM_UserLoginCheck)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

// The collection file alone: a collection of range(0) records written (its content
// differs from the file's every time) and read back, as every iteration does.
void BM_CollectionFileWriteAndRead(benchmark::State& state) {
  FakeHost host;
  pluginlogger::ScopedCapture cap;
  const std::string path = host.Path("state/sessions.json");
  sessionrecord::SessionsCollection c;
  c.SessionRecords.emplace();
  for (int64_t i = 0; i < state.range(0); ++i) {
    TargetHostSessionSummary s;
    s.SessionId = "xrid1.bastionsession.zc1.apt.aaaasession" + std::to_string(i);
    s.DesiredSessionState = "ACTIVE";
    s.Port = 22;
    s.SessionUserName = "user" + std::to_string(i % kMaxUsers);
    s.KeyDetails = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC" + std::string(330, 'k');
    (*c.SessionRecords)[*s.SessionId] = {s, "ACTIVE", "0000"};
  }
  for (auto _ : state) {
    ++c.LatestTransactionID;
    if (base::Error err = sessionrecordwrapper::WriteSessionsCollectionToDisk(path, c)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    auto back = sessionrecordwrapper::ReadSessionsCollectionFromDisk(path);
    if (!back.ok() || back->SessionRecords->size() != c.SessionRecords->size()) {
      state.SkipWithError("the collection did not read back");
      return;
    }
    state.PauseTiming();
    cap.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CollectionFileWriteAndRead)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Few iterations for the large sizes: each session's user check costs milliseconds.
struct Size {
  int sessions;
  int iterations;
};
constexpr Size kSizes[] = {{10, 20}, {1000, 3}, {10000, 1}};

void Register() {
  for (const Size& s : kSizes) {
    benchmark::RegisterBenchmark("BM_WorkflowIterationSteady", BM_WorkflowIterationSteady)
        ->Arg(s.sessions)
        ->Iterations(s.iterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_WorkflowIterationNew", BM_WorkflowIterationNew)
        ->Arg(s.sessions)
        ->Iterations(s.iterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace vezevodu::plugin

int main(int argc, char** argv) {
  vezevodu::plugin::Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
