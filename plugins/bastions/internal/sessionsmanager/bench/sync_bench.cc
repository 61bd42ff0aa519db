// One synchronization pass over 1,000 sessions of 100 users whose keys are all installed
// already: the steady state of a busy host. Reports the time per session and checks that
// no authorized keys file was rewritten.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionsmanager/sessions.h"
#include "tools/testutil/fake_host.h"

namespace vezevodu::sessionsmanager {
namespace {

constexpr int kUsers = 100;
constexpr int kSessionsPerUser = 10;

struct FileStamp {
  ino_t ino;
  timespec mtime;
  timespec ctime;
  bool operator==(const FileStamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp Stamp(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim, st.st_ctim};
}

// Runs the pass with `resolver` and reports per session; fails when a file was rewritten.
void RunPasses(benchmark::State& state, const AuthorizedKeysFileResolver& resolver) {
  std::vector<std::string> users;
  for (int u = 0; u < kUsers; ++u) users.push_back("user" + std::to_string(u));
  testutil::FakeHost host(users);

  sessionrecord::SessionsCollection c;
  c.LatestTransactionID = 1;
  c.SessionRecords.emplace();
  for (int u = 0; u < kUsers; ++u) {
    std::string content = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOWN own@laptop\n";
    for (int i = 0; i < kSessionsPerUser; ++i) {
      bastionsdpsdk::TargetHostSessionSummary s;
      s.SessionId = "xrid1.bastionsession.zc1.apt.session" + std::to_string(u * 100 + i);
      s.DesiredSessionState = "ACTIVE";
      s.Port = 22;
      s.SessionUserName = users[u];
      s.KeyDetails =
          "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC" + std::string(300, 'k') + std::to_string(i);
      content += BuildSessionEntry(*KeyEntryOf(s));
      (*c.SessionRecords)[*s.SessionId] = {s, "ACTIVE", "0000"};
    }
    testutil::WriteText(host.KeysFile(users[u]), content);
  }
  std::vector<FileStamp> before;
  for (const auto& u : users) before.push_back(Stamp(host.KeysFile(u)));

  // The pass logs several entries per session; keep them in memory, off the terminal.
  pluginlogger::ScopedCapture cap;
  bool changed = false;
  for (auto _ : state) {
    SyncResult r = SynchronizeSessions({22}, {}, ".ssh/authorized_keys", c, resolver);
    changed = changed || r.state_changed;
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    cap.clear();
    state.ResumeTiming();
  }

  int rewritten = 0;
  for (int u = 0; u < kUsers; ++u) {
    const std::string path = host.KeysFile(users[u]);
    if (!(Stamp(path) == before[u]) || std::filesystem::exists(path + "_backup") ||
        std::filesystem::exists(path + "_temp")) {
      ++rewritten;
    }
  }
  const double sessions = static_cast<double>(kUsers * kSessionsPerUser);
  state.counters["sessions"] = sessions;
  state.counters["per_session"] =
      benchmark::Counter(sessions * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["files_rewritten"] = rewritten;
  if (rewritten != 0 || changed)
    state.SkipWithError("a pass with nothing to change changed something");
}
void BM_SynchronizeNothingToChange(benchmark::State& state) {
  RunPasses(state, ResolveAuthorizedKeysFilePath);
}
BENCHMARK(BM_SynchronizeNothingToChange)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same pass without the user check (which runs grep and cut for every session), to
// show what the key files themselves cost.
void BM_SynchronizeNothingToChangeNoUserCheck(benchmark::State& state) {
  RunPasses(state, [](const KeyEntry& e, const std::string& p, bool) {
    return ResolveAuthorizedKeysFilePath(e, p, false);
  });
}
BENCHMARK(BM_SynchronizeNothingToChangeNoUserCheck)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace vezevodu::sessionsmanager

BENCHMARK_MAIN();
