// Kills the plugin (the crash driver) with SIGKILL at random moments of its start and of
// its iterations, starts it again, and checks after every restart that no user's
// authorized keys file was damaged, that the collection file still decodes, and that once
// the restarted plugin has run an iteration exactly the active sessions have their keys.
//
// The run is bounded by kMaxRounds and kTimeBudget; the seed is printed, and setting
// VZ_CRASH_SEED replays a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/crash_world.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

extern char** environ;

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxRounds = 60;
constexpr auto kTimeBudget = 40s;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the users' files must have their owners";
    root_ = (fs::temp_directory_path() / ("vz-crash-" + std::to_string(::getpid()))).string();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/home");
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    for (const crashworld::User& u : crashworld::Users()) {
      const std::string home = crashworld::HomeDir(root_, u.name);
      fs::create_directories(home + "/.ssh");
      const std::string keys = crashworld::KeysFile(root_, u.name);
      WriteAll(keys, crashworld::OwnLines(u));
      ASSERT_EQ(::chmod((home + "/.ssh").c_str(), 0700), 0);
      ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
      for (const std::string& p : {home, home + "/.ssh", keys}) {
        ASSERT_EQ(::chown(p.c_str(), u.uid, u.uid), 0) << p;
      }
      passwd += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.uid) + "::" + home +
                ":/bin/sh\n";
    }
    WriteAll(crashworld::PasswdFile(root_), passwd);
    WriteAll(crashworld::ShellsFile(root_), "/bin/sh\n");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  pid_t Spawn(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = root_ + "/driver.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, VZ_CRASH_DRIVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "posix_spawn " << VZ_CRASH_DRIVER;
    return rc == 0 ? pid : -1;
  }

  crashworld::World RandomWorld(std::mt19937_64& rng) {
    crashworld::World world;
    for (const crashworld::Session& s : crashworld::Sessions()) {
      const uint64_t pick = rng() % 3;
      if (pick == 0) world[s.id] = "ACTIVE";
      if (pick == 1) world[s.id] = "TERMINATE";
    }
    return world;
  }

  // Every user's file is the user's own lines followed by complete session entries of
  // that user, each at most once, and still belongs to the user with its mode.
  // `want_active`, when given, is the set of sessions whose entries must be there, and no
  // others.
  void CheckKeysFiles(const std::set<std::string>* want_active, const std::string& where) {
    for (const crashworld::User& u : crashworld::Users()) {
      const std::string path = crashworld::KeysFile(root_, u.name);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << where << ": " << path;
      EXPECT_EQ(st.st_uid, u.uid) << where << ": " << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << where << ": " << path;
      const std::string content = ReadAll(path);
      const std::string own = crashworld::OwnLines(u);
      ASSERT_EQ(content.substr(0, own.size()), own)
          << where << ": the user's own lines of " << path << " changed";
      std::string_view rest = std::string_view(content).substr(own.size());
      std::set<std::string> present;
      while (!rest.empty()) {
        bool matched = false;
        for (const crashworld::Session& s : crashworld::Sessions()) {
          const std::string entry = crashworld::EntryOf(s.id);
          if (s.user != u.name || !rest.starts_with(entry)) continue;
          // An entry is followed by the next entry or by the end of the file.
          const std::string_view after = rest.substr(entry.size());
          if (!after.empty() && !after.starts_with("\n#")) continue;
          EXPECT_TRUE(present.insert(s.id).second) << where << ": " << s.id << " twice in " << path;
          rest = after;
          matched = true;
          break;
        }
        ASSERT_TRUE(matched) << where << ": " << path << " holds a partial or foreign entry: "
                             << std::string(rest.substr(0, 200));
      }
      if (want_active == nullptr) continue;
      std::set<std::string> want;
      for (const crashworld::Session& s : crashworld::Sessions()) {
        if (s.user == u.name && want_active->count(s.id) != 0) want.insert(s.id);
      }
      EXPECT_EQ(present, want) << where << ": sessions with a key in " << path;
    }
  }

  void CheckCollectionDecodes(const std::string& where) {
    const std::string map_file = crashworld::MapFile(root_);
    if (!fs::exists(map_file)) return;
    pluginlogger::ScopedCapture quiet;
    auto read = sessionrecordwrapper::ReadSessionsCollectionFromDisk(map_file);
    EXPECT_TRUE(read.ok()) << where << ": " << read.error().Text();
  }

  // Waits for the driver; true when it exited with status 0.
  static bool ExitedCleanly(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string root_;
};

TEST_F(CrashTest, KilledAtRandomMomentsThenRestarted) {
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("VZ_CRASH_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::printf("crash test seed: %llu (replay with VZ_CRASH_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  // A clean start first: its length sets the range of the kill delays, so that kills fall
  // in the start, in the first iteration and in later ones.
  crashworld::World world = RandomWorld(rng);
  crashworld::WriteWorld(crashworld::WorldFile(root_), world);
  const auto t0 = Clock::now();
  ASSERT_TRUE(ExitedCleanly(Spawn({VZ_CRASH_DRIVER, "start", root_})))
      << ReadAll(root_ + "/driver.log");
  const auto start_time = std::max<Clock::duration>(Clock::now() - t0, 5ms);

  const auto deadline = Clock::now() + kTimeBudget;
  int rounds = 0;
  for (; rounds < kMaxRounds && Clock::now() < deadline && !HasFailure(); ++rounds) {
    const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(rounds);
    world = RandomWorld(rng);
    crashworld::WriteWorld(crashworld::WorldFile(root_), world);
    const pid_t churn = Spawn({VZ_CRASH_DRIVER, "churn", root_, std::to_string(rng())});
    ASSERT_GT(churn, 0);
    const auto delay = std::chrono::microseconds(
        rng() % std::chrono::duration_cast<std::chrono::microseconds>(start_time * 4).count());
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(churn, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(churn, &status, 0), churn);
    ASSERT_TRUE(WIFSIGNALED(status)) << where << ": the driver ended on its own\n"
                                     << ReadAll(root_ + "/driver.log");
    CheckCollectionDecodes(where + " after the kill");

    // The restart, against a new list; then exactly its active sessions hold keys.
    world = RandomWorld(rng);
    crashworld::WriteWorld(crashworld::WorldFile(root_), world);
    ASSERT_TRUE(ExitedCleanly(Spawn({VZ_CRASH_DRIVER, "start", root_})))
        << where << ": the restart failed\n"
        << ReadAll(root_ + "/driver.log");
    std::set<std::string> active;
    for (const auto& [id, state] : world) {
      if (state == "ACTIVE") active.insert(id);
    }
    CheckKeysFiles(&active, where + " after the restart");
    CheckCollectionDecodes(where + " after the restart");
    fs::remove(root_ + "/driver.log");
  }
  std::printf("crash test: %d rounds, kill delays up to %lld us\n", rounds,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::microseconds>(start_time * 4).count()));
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace vezevodu::plugin
