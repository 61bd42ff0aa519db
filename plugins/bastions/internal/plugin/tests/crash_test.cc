// Kills the plugin (the crash driver) with SIGKILL before file-changing steps of its start
// and of its iterations (tools/testutil/kill_points.h), starts it again, and checks after
// every restart that no user's authorized keys file was damaged, that the collection file
// still decodes, and that once the restarted plugin has run an iteration exactly the active
// sessions have their keys.
//
// Every killed run starts from the same host and makes the same calls as a first, unkilled
// run that counts its steps, so that each kill falls on a known step. The lists that the
// stand-in data plane serves come from a generator with a fixed seed; VZ_CRASH_SEED picks
// another (the seed is printed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/crash_world.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "tools/testutil/kill_points.h"

extern char** environ;

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultSeed = 1;
// The killed driver starts (which runs the first iteration) and then runs this many more:
// kills fall in the start, in the first iteration and in later ones.
constexpr int kChurnIterations = 2;
// At most this many kills (fewer in the sanitizer builds, whose runs take longer, see
// CMakeLists.txt): with more steps, the kills fall on every k-th step, k as small as that
// allows, from a first step that the seed picks among the first k.
#ifdef VZ_CRASH_MAX_KILLS
constexpr int kMaxKills = VZ_CRASH_MAX_KILLS;
#else
constexpr int kMaxKills = 150;
#endif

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

  // Every directory and file below root_ with its owner and mode, in the order in which
  // they can be made again (a directory before what it holds).
  struct Entry {
    std::string rel;
    bool dir;
    std::string content;
    struct stat st;
  };
  std::vector<Entry> Snapshot() {
    std::vector<Entry> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root_)) {
      Entry entry{fs::relative(e.path(), root_).string(), false, "", {}};
      EXPECT_EQ(::lstat(e.path().c_str(), &entry.st), 0) << e.path();
      entry.dir = S_ISDIR(entry.st.st_mode);
      EXPECT_TRUE(entry.dir || S_ISREG(entry.st.st_mode)) << e.path();
      if (!entry.dir) entry.content = ReadAll(e.path());
      out.push_back(std::move(entry));
    }
    return out;
  }
  void Restore(const std::vector<Entry>& snapshot) {
    for (const fs::directory_entry& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    for (const Entry& e : snapshot) {
      const std::string path = root_ + "/" + e.rel;
      if (e.dir) {
        fs::create_directory(path);
      } else {
        WriteAll(path, e.content);
      }
      ASSERT_EQ(::chown(path.c_str(), e.st.st_uid, e.st.st_gid), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), e.st.st_mode & 07777), 0) << path;
    }
  }

  // Runs the driver with `args` traced (testutil::RunToKillPoint), its output appended to
  // driver.log.
  base::Result<testutil::KillPointRun> RunTraced(const std::vector<std::string>& args,
                                                 int kill_at) {
    const std::string log = root_ + "/driver.log";
    base::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out.valid()) return base::PosixError("open " + log, errno);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The leak check at the end of an ASan build stops the process's threads with ptrace,
    // which a traced process cannot do; the untraced starts still check.
    std::vector<std::string> env;
    std::string asan_options = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var = *e;
      if (var.starts_with("ASAN_OPTIONS=")) {
        asan_options = std::string(var) + ":detect_leaks=0";
      } else {
        env.emplace_back(var);
      }
    }
    env.push_back(asan_options);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return testutil::RunToKillPoint(
        [&] {
          ::dup2(out.get(), STDOUT_FILENO);
          ::dup2(out.get(), STDERR_FILENO);
          ::execve(VZ_CRASH_DRIVER, argv.data(), envp.data());
          ::_exit(127);
        },
        kill_at);
  }

  // Waits for the driver; true when it exited with status 0.
  static bool ExitedCleanly(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string root_;
};

TEST_F(CrashTest, KilledAtFileStepsThenRestarted) {
  uint64_t seed = kDefaultSeed;
  if (const char* env = std::getenv("VZ_CRASH_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::printf("crash test seed: %llu (another with VZ_CRASH_SEED=<n>)\n",
              static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  // A clean start, then the list that the driver to be killed starts with; every killed run
  // starts from this host.
  crashworld::World world = RandomWorld(rng);
  crashworld::WriteWorld(crashworld::WorldFile(root_), world);
  ASSERT_TRUE(ExitedCleanly(Spawn({VZ_CRASH_DRIVER, "start", root_})))
      << ReadAll(root_ + "/driver.log");
  fs::remove(root_ + "/driver.log");
  crashworld::WriteWorld(crashworld::WorldFile(root_), RandomWorld(rng));
  const std::vector<Entry> host = Snapshot();
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> churn = {VZ_CRASH_DRIVER, "churn", root_, std::to_string(rng()),
                                          std::to_string(kChurnIterations)};

  // The unkilled run counts the steps.
  base::Result<testutil::KillPointRun> counted = RunTraced(churn, 0);
  if (!counted.ok() && testutil::PtraceRefused(counted.error())) {
    GTEST_SKIP() << "this machine does not let a test trace its child: " << counted.error().Text();
  }
  ASSERT_TRUE(counted.ok()) << counted.error().Text();
  ASSERT_TRUE(WIFEXITED(counted->status) && WEXITSTATUS(counted->status) == 0)
      << "status " << counted->status << "\n"
      << ReadAll(root_ + "/driver.log");
  const int steps = counted->steps;
  ASSERT_GT(steps, 0);
  const int stride = (steps + kMaxKills - 1) / kMaxKills;
  const int first = 1 + static_cast<int>(seed % static_cast<uint64_t>(stride));
  std::printf("crash test: %d steps, kills at step %d and every %d steps after it\n", steps, first,
              stride);
  RecordProperty("steps", steps);

  for (int kill_at = first; kill_at <= steps && !HasFailure(); kill_at += stride) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(kill_at) +
                              " of " + std::to_string(steps);
    ASSERT_NO_FATAL_FAILURE(Restore(host));
    base::Result<testutil::KillPointRun> run = RunTraced(churn, kill_at);
    ASSERT_TRUE(run.ok()) << where << ": " << run.error().Text();
    ASSERT_TRUE(run->killed) << where << ": the driver ended after " << run->steps
                             << " steps, status " << run->status << "\n"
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
  }
}

}  // namespace
}  // namespace vezevodu::plugin
