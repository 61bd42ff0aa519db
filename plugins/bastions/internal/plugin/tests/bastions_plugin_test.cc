#include "plugins/bastions/internal/plugin/bastions_plugin.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/host_paths.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/host_fixture.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "sdk/common/tests/testutil.h"
#include "tools/testutil/threads.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the fake fetch: while closed, a fetch that arrives waits until the test opens it.
class FetchGate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Called by the fetch; waits at most 10 s, so that a failing test cannot hang.
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  // Waits (at most 10 s) until `n` fetches have arrived.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

class LifecycleTest : public testing::FakeServicesFixture {
 protected:
  void SetUp() override {
    FakeServicesFixture::SetUp();
    config_.JobInterval = "1h";
    config_.StopSleep = "15s";
    clock_.SetAutoAdvance(true);
    before_fetch_ = [this] { gate_.Pass(); };
    cron_ = std::make_shared<scheduler::Scheduler>(scheduler::Scheduler::Options{});
  }
  void TearDown() override {
    gate_.Open();
    scheduler::Clear(*cron_);
    FakeServicesFixture::TearDown();
  }

  void WaitForFetches(int n) {
    (void)testutil::WaitUntil([&] { return fetches_ >= n; });
    ASSERT_GE(fetches_, n);
  }

  std::shared_ptr<scheduler::Scheduler> cron_;
  FetchGate gate_;
};

TEST_F(LifecycleTest, StatusOfANeverStartedPlugin) {
  pluginlogger::ScopedCapture cap;
  BastionsPlugin p(cron_, Hooks());
  base::Result<shared::PluginStatus> st = p.Status();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "Vezevodu");
  EXPECT_EQ(st->version, "1.44.0-5257");
  EXPECT_EQ(st->status, "stopped");
  EXPECT_TRUE(st->messages.empty());
  EXPECT_EQ(cap.With("Status...").size(), 1u);
}

TEST_F(LifecycleTest, StartFailingAtTheProviderSchedulesNothing) {
  pluginlogger::ScopedCapture cap;
  fs::create_directories(fs::path(map_file_).parent_path());
  std::ofstream(map_file_) << "";
  std::ofstream(map_file_ + "_backup") << "";
  provider_error_ = base::Error::New("metadata service unreachable");
  BastionsPlugin p(cron_, Hooks());
  base::Result<bool> r = p.Start();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), provider_error_);
  EXPECT_EQ(p.Status()->status, "stopped");
  EXPECT_TRUE(cron_->Entries().empty());
  EXPECT_FALSE(fs::exists(map_file_));
  EXPECT_FALSE(fs::exists(map_file_ + "_backup"));
  EXPECT_EQ(cap.With("Failed to get instance principal provider").size(), 2u);
}

TEST_F(LifecycleTest, StartRunsAtOnceAndStopRemovesEveryKey) {
  pluginlogger::ScopedCapture cap;
  listed_.items = {Session("s1"), Session("s2")};
  BastionsPlugin p(cron_, Hooks());
  ASSERT_TRUE(*p.Start());
  EXPECT_EQ(p.Status()->status, "running");
  EXPECT_TRUE(cron_->running());
  EXPECT_EQ(cron_->Entries().size(), 1u);
  WaitForFetches(1);

  const shared::StopOutcome stopped = p.Stop();
  EXPECT_TRUE(stopped.error.ok()) << stopped.error.Text();
  EXPECT_TRUE(stopped.cleaned_up);
  EXPECT_EQ(clock_.total_slept(), 15s);
  EXPECT_FALSE(HasKey("s1"));
  EXPECT_FALSE(HasKey("s2"));
  EXPECT_FALSE(fs::exists(map_file_));
  EXPECT_FALSE(cron_->running());
  EXPECT_EQ(p.Status()->status, "stopped");
  const auto sleeping = cap.With("Sleeping to conclude any pending cron jobs");
  ASSERT_EQ(sleeping.size(), 1u);
  EXPECT_EQ(*sleeping[0].Find("sleep"), "15s");
}

// Between passes (an hour apart here), the key of a session goes when the session expires,
// and the change is recorded for the next report. Stop ends the timer with the schedule.
TEST_F(LifecycleTest, AKeyGoesAtItsSessionsExpiryBetweenPasses) {
  pluginlogger::ScopedCapture cap;
  auto expiring = Session("s1");
  expiring.SessionExpireTime =
      std::chrono::duration_cast<std::chrono::milliseconds>((clock_.Now() + 30s).time_since_epoch())
          .count();
  listed_.items = {expiring, Session("s2")};
  BastionsPlugin p(cron_, Hooks());
  ASSERT_TRUE(*p.Start());
  // The fake clock moves to the deadline as soon as the timer sleeps.
  ASSERT_TRUE(
      testutil::WaitUntil([&] { return !cap.With("Session deadline run complete").empty(); }));
  EXPECT_FALSE(HasKey("s1"));
  EXPECT_TRUE(HasKey("s2"));
  EXPECT_EQ(fetches_, 1);
  auto stored = sessionrecordwrapper::ReadSessionsCollectionFromDisk(map_file_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->SessionRecords->at("s1").CurrentState, "DELETED");
  EXPECT_TRUE(p.Stop().cleaned_up);
  EXPECT_FALSE(HasKey("s2"));
}

TEST_F(LifecycleTest, StopWaitsForARunInProgressBeforeCleaningUp) {
  pluginlogger::ScopedCapture cap;
  listed_.items = {Session("s1")};
  gate_.Close();
  BastionsPlugin p(cron_, Hooks());
  ASSERT_TRUE(*p.Start());
  ASSERT_TRUE(gate_.WaitArrived(1));  // the first run is in its fetch
  std::promise<pid_t> stopping_tid;
  auto stopping = std::async(std::launch::async, [&] {
    stopping_tid.set_value(testutil::ThisThreadId());
    return p.Stop();
  });
  // The fetch is still going when Stop's (fake) sleep is over; it ends only once Stop waits
  // for it, or once Stop has come back without waiting.
  const pid_t tid = stopping_tid.get_future().get();
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.total_slept() == 15s; }));
  ASSERT_TRUE(testutil::WaitUntilThreadSleeps(
      tid, [&] { return stopping.wait_for(0s) == std::future_status::ready; }));
  gate_.Open();
  const shared::StopOutcome stopped = stopping.get();
  EXPECT_TRUE(stopped.cleaned_up);
  // The run finished (installing the key and writing the file) before the clean-up, which
  // then removed both.
  EXPECT_EQ(fetches_, 1);
  EXPECT_FALSE(HasKey("s1"));
  EXPECT_FALSE(fs::exists(map_file_));
}

TEST_F(LifecycleTest, StopOfANeverStartedPluginWithoutFileFailsAfterTheSleep) {
  pluginlogger::ScopedCapture cap;
  BastionsPlugin p(cron_, Hooks());
  const shared::StopOutcome r = p.Stop();
  EXPECT_FALSE(r.cleaned_up);
  EXPECT_TRUE(r.error.Is(fileutil::ErrFileNotFound()));
  EXPECT_EQ(clock_.total_slept(), 15s);
  EXPECT_TRUE(cap.Has("Failed to read sessions collection from disk"));
}

TEST_F(LifecycleTest, StopWithInvalidDaemonConfigKeepsTheFiles) {
  pluginlogger::ScopedCapture cap;
  fs::create_directories(fs::path(map_file_).parent_path());
  std::ofstream(map_file_) << "{}";
  sshd_config_error_ = base::Error::New("empty SSHD config file content");
  BastionsPlugin p(cron_, Hooks());
  const shared::StopOutcome r = p.Stop();
  EXPECT_FALSE(r.cleaned_up);
  EXPECT_EQ(r.error, sshd_config_error_);
  EXPECT_TRUE(fs::exists(map_file_));
}

TEST_F(LifecycleTest, StartRemovesKeysLeftByARunThatEndedWithoutStop) {
  pluginlogger::ScopedCapture cap;
  listed_.items = {Session("s1")};
  {
    BastionsPlugin crashed(cron_, Hooks());
    ASSERT_TRUE(*crashed.Start());
    (void)testutil::WaitUntil([&] { return cap.Has("Bastion Agent workflow complete"); });
    scheduler::Clear(*cron_);  // the process "dies": no Stop
  }
  ASSERT_TRUE(HasKey("s1"));
  ASSERT_TRUE(fs::exists(map_file_));

  listed_.items = {};  // the session ended while the plugin was down
  gate_.Close();       // the first run after the restart waits in its fetch
  BastionsPlugin restarted(cron_, Hooks());
  ASSERT_TRUE(*restarted.Start());
  EXPECT_FALSE(HasKey("s1"));  // removed by Start itself, before the first run
  EXPECT_TRUE(
      cap.Has("Removing the keys of sessions recorded by an earlier run that ended without Stop"));
  gate_.Open();  // the plugin waits for its run when it goes
}

// A run cut short records its sessions before it installs their keys, but their states
// only afterwards: whatever state a recorded session has, Start removes its key.
TEST_F(LifecycleTest, StartRemovesKeysOfSessionsRecordedInAnyState) {
  for (const std::string state : {"", "DELETED", "FAILED", "ACTIVE"}) {
    pluginlogger::ScopedCapture cap;
    sessionrecord::SessionsCollection left;
    left.LatestTransactionID = 4;
    left.SessionRecords.emplace()["s1"] = {Session("s1"), state, ""};
    ASSERT_FALSE(sessionrecordwrapper::WriteSessionsCollectionToDisk(map_file_, left));
    fs::create_directories(home_ / ".ssh");
    std::ofstream(home_ / ".ssh/authorized_keys") << "own-key\n\n#s1\nssh-rsa AAAAB3NzaC1yc2Es1";
    {
      BastionsPlugin restarted(cron_, Hooks());
      ASSERT_TRUE(*restarted.Start());
    }
    EXPECT_EQ(KeysFile(), "own-key\n") << "recorded state \"" << state << "\"";
  }
}

// One record of a leftover collection as the file holds it, with the members given as JSON
// texts so that a test can damage one of them.
std::string RecordJson(const std::string& id, const std::string& port = "22",
                       const std::string& key = "") {
  const std::string key_json = key.empty() ? "\"ssh-rsa AAAAB3NzaC1yc2E" + id + "\"" : key;
  return "\"" + id + "\": {\"sessionDetails\": {\"sessionId\": \"" + id +
         "\", \"desiredSessionState\": \"ACTIVE\", \"port\": " + port +
         ", \"sessionUserName\": \"" + testing::kUser + "\", \"keyDetails\": " + key_json +
         "}, \"sessionState\": \"ACTIVE\", \"lifecycleDetails\": \"0000\"}";
}

std::string CollectionJson(const std::vector<std::string>& records) {
  std::string out = "{\"latestTransactionID\": 7, \"existingSessionRecordsMap\": {";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? ", " : "") + records[i];
  return out + "}}";
}

// Start over a collection left by a run that ended without Stop: the keys of every record
// that decoded are removed, and a file that could not be trusted whole is moved aside and
// swept again by the next Start, which deletes it once its keys are gone.
TEST_F(LifecycleTest, StartSweepsEveryDecodedRecordAndKeepsADamagedLeftoverAside) {
  const std::string a = "xrid1.a", b = "xrid1.b", c = "xrid1.c";
  struct Case {
    std::string name;
    std::string doc;
    std::vector<std::string> keys_left;  // after the first Start
    size_t aside_after_first;
    size_t aside_after_second;
  };
  const Case kCases[] = {
      {"whole", CollectionJson({RecordJson(a), RecordJson(b), RecordJson(c)}), {}, 0, 0},
      // The port does not say where the key is: every key goes, and the file with it at
      // the next sweep.
      {"port of the wrong type",
       CollectionJson({RecordJson(a), RecordJson(b), RecordJson(c, "\"22\"")}),
       {},
       1,
       0},
      // The key itself could not be read: its entry stays, and so does the file.
      {"key of the wrong type",
       CollectionJson({RecordJson(a), RecordJson(b), RecordJson(c, "22", "5")}),
       {c},
       1,
       1},
      {"a record that is not an object",
       CollectionJson({RecordJson(a), RecordJson(b), "\"" + c + "\": 5"}),
       {c},
       1,
       1},
      {"not JSON",
       CollectionJson({RecordJson(a), RecordJson(b), RecordJson(c)}).substr(0, 200),
       {a, b, c},
       1,
       1},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const auto earlier = sessionrecordwrapper::MovedAsideCollections(map_file_);
    for (const std::string& old : *earlier) fs::remove(old);
    fs::create_directories(fs::path(map_file_).parent_path());
    std::ofstream(map_file_) << tc.doc;
    std::ofstream(map_file_ + "_backup") << "{\"earlier\": 1}";
    fs::create_directories(home_ / ".ssh");
    std::ofstream(home_ / ".ssh/authorized_keys")
        << "own-key\n\n#" << a << "\nssh-rsa AAAAB3NzaC1yc2E" << a << "\n#" << b
        << "\nssh-rsa AAAAB3NzaC1yc2E" << b << "\n#" << c << "\nssh-rsa AAAAB3NzaC1yc2E" << c;
    pluginlogger::ScopedCapture cap;
    {
      BastionsPlugin restarted(cron_, Hooks());
      ASSERT_TRUE(*restarted.Start());
    }
    std::vector<std::string> left;
    for (const std::string& id : {a, b, c}) {
      if (HasKey(id)) left.push_back(id);
    }
    EXPECT_EQ(left, tc.keys_left);
    auto aside = sessionrecordwrapper::MovedAsideCollections(map_file_);
    ASSERT_TRUE(aside.ok());
    ASSERT_EQ(aside->size(), tc.aside_after_first);
    if (tc.aside_after_first > 0) {
      EXPECT_NE((*aside)[0].find("_leftover_"), std::string::npos) << (*aside)[0];
      EXPECT_EQ(cap.With("Sessions collection of an earlier run may still name installed "
                         "keys, moved it aside")
                    .size(),
                1u);
    }
    std::ifstream backup(map_file_ + "_backup");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(backup), {}), "{\"earlier\": 1}")
        << "the earlier backup was kept";

    {
      BastionsPlugin again(cron_, Hooks());
      ASSERT_TRUE(*again.Start());
    }
    EXPECT_EQ(sessionrecordwrapper::MovedAsideCollections(map_file_)->size(),
              tc.aside_after_second);
  }
}

// A key that could not be removed keeps its record aside until a later sweep removes it.
TEST_F(LifecycleTest, LeftoverWhoseKeyCouldNotBeRemovedIsSweptAgainByStop) {
  pluginlogger::ScopedCapture cap;
  fs::create_directories(fs::path(map_file_).parent_path());
  std::ofstream(map_file_) << CollectionJson({RecordJson("xrid1.a")});
  // A directory where the keys file should be: the key's removal fails.
  fs::create_directories(home_ / ".ssh/authorized_keys");
  {
    BastionsPlugin restarted(cron_, Hooks());
    ASSERT_TRUE(*restarted.Start());
  }
  ASSERT_EQ(sessionrecordwrapper::MovedAsideCollections(map_file_)->size(), 1u);

  fs::remove(home_ / ".ssh/authorized_keys");
  std::ofstream(home_ / ".ssh/authorized_keys")
      << "own-key\n\n#xrid1.a\nssh-rsa AAAAB3NzaC1yc2Exrid1.a";
  BastionsPlugin p(cron_, Hooks());
  const shared::StopOutcome stopped = p.Stop();
  EXPECT_TRUE(stopped.error.ok()) << stopped.error.Text();
  EXPECT_EQ(KeysFile(), "own-key\n");
  EXPECT_TRUE(sessionrecordwrapper::MovedAsideCollections(map_file_)->empty());
  EXPECT_TRUE(cap.Has("Deleting a sessions collection kept aside: its keys are gone"));
}

// A collection path that cannot even be looked at must not throw out of Start or Stop.
TEST_F(LifecycleTest, CollectionPathThatCannotBeCheckedIsAnErrorValue) {
  struct Case {
    std::string name;
    std::function<std::string()> make_path;
  };
  const Case kCases[] = {
      {"symlink loop",
       [this] {
         const fs::path loop = dir_ / "loop";
         fs::create_symlink(loop, loop);
         return (loop / "sessions.json").string();
       }},
      {"name too long", [this] { return (dir_ / std::string(300, 'n')).string(); }},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    pluginlogger::ScopedCapture cap;
    config_.MapFilePath = tc.make_path();
    BastionsPlugin p(cron_, Hooks());
    base::Result<bool> started = p.Start();
    EXPECT_TRUE(started.ok());
    const shared::StopOutcome stopped = p.Stop();
    EXPECT_FALSE(stopped.cleaned_up);
    EXPECT_FALSE(stopped.error.ok());
    EXPECT_TRUE(cap.Has("Failed to read sessions collection from disk"));
  }
}

// One user's keys file is a sparse terabyte: the Stop and Start sweeps fail that session
// and still remove the other user's key, and both answer as usual.
TEST_F(LifecycleTest, SweepsGoOnPastAKeysFileAboveTheLimit) {
  host_->AddUser(
      {.name = "other", .uid = 12346, .gid = 12346, .home = testutil::FakeHome::kNotMade});
  const fs::path other = host_->Home("other");
  auto other_session = Session("s2");
  other_session.SessionUserName = "other";
  const auto arrange = [&] {
    sessionrecord::SessionsCollection c;
    c.LatestTransactionID = 4;
    c.SessionRecords.emplace()["s1"] = {Session("s1"), "ACTIVE", "0000"};
    (*c.SessionRecords)["s2"] = {other_session, "ACTIVE", "0000"};
    ASSERT_FALSE(sessionrecordwrapper::WriteSessionsCollectionToDisk(map_file_, c));
    fs::create_directories(home_ / ".ssh");
    std::ofstream(home_ / ".ssh/authorized_keys") << "\n#s1\nssh-rsa AAAAB3NzaC1yc2Es1";
    ASSERT_EQ(::truncate((home_ / ".ssh/authorized_keys").c_str(), off_t{1} << 40), 0);
    fs::create_directories(other / ".ssh");
    std::ofstream(other / ".ssh/authorized_keys") << "own\n\n#s2\nssh-rsa AAAAB3NzaC1yc2Es2";
  };
  const auto other_keys = [&] {
    std::ifstream in(other / ".ssh/authorized_keys");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  arrange();
  pluginlogger::ScopedCapture cap;
  {
    BastionsPlugin p(cron_, Hooks());
    const shared::StopOutcome stopped = p.Stop();
    EXPECT_TRUE(stopped.error.ok()) << stopped.error.Text();
    EXPECT_TRUE(stopped.cleaned_up);
  }
  EXPECT_EQ(other_keys(), "own\n");
  EXPECT_FALSE(fs::exists(map_file_));
  EXPECT_TRUE(cap.Has("Error in removing SSH key with error"));

  arrange();
  {
    BastionsPlugin p(cron_, Hooks());
    base::Result<bool> started = p.Start();
    EXPECT_TRUE(started.ok()) << started.error().Text();
    EXPECT_TRUE(*started);
  }
  EXPECT_EQ(other_keys(), "own\n");
}

// A key that Stop cannot remove keeps its record: the collection is kept aside, and the
// next Start removes the key once it can and deletes the record then.
TEST_F(LifecycleTest, StopKeepsTheRecordOfAKeyItCouldNotRemove) {
  sessionrecord::SessionsCollection c;
  c.LatestTransactionID = 4;
  c.SessionRecords.emplace()["s1"] = {Session("s1"), "ACTIVE", "0000"};
  ASSERT_FALSE(sessionrecordwrapper::WriteSessionsCollectionToDisk(map_file_, c));
  const fs::path keys = home_ / ".ssh/authorized_keys";
  fs::create_directories(keys.parent_path());
  std::ofstream(keys) << "\n#s1\nssh-rsa AAAAB3NzaC1yc2Es1";
  ASSERT_EQ(::truncate(keys.c_str(), off_t{1} << 40), 0);  // above the size limit

  pluginlogger::ScopedCapture cap;
  {
    BastionsPlugin p(cron_, Hooks());
    const shared::StopOutcome stopped = p.Stop();
    EXPECT_TRUE(stopped.error.ok()) << stopped.error.Text();
  }
  EXPECT_FALSE(fs::exists(map_file_));
  auto aside = sessionrecordwrapper::MovedAsideCollections(map_file_);
  ASSERT_TRUE(aside.ok()) << aside.error().Text();
  EXPECT_EQ(aside->size(), 1u);
  EXPECT_TRUE(cap.Has("Failed to cleaning up sessions"));

  std::ofstream(keys, std::ios::trunc) << "own\n\n#s1\nssh-rsa AAAAB3NzaC1yc2Es1";
  {
    BastionsPlugin p(cron_, Hooks());
    ASSERT_TRUE(*p.Start());
  }
  EXPECT_FALSE(HasKey("s1"));
  aside = sessionrecordwrapper::MovedAsideCollections(map_file_);
  ASSERT_TRUE(aside.ok());
  EXPECT_TRUE(aside->empty());
}

// Stop and Start read the daemon's configuration file themselves: settings that only a grant
// needs (a listen address, an address family, two key files) do not hold back the removal of
// recorded keys, from every file the daemon reads.
TEST_F(LifecycleTest, StopAndStartRemoveKeysDespiteRefusedSettings) {
  testutil::WriteText(base::GetHostPaths().sshd_config,
                      "ListenAddress 10.0.0.5\nAddressFamily inet6\n"
                      "AuthorizedKeysFile .ssh/authorized_keys .ssh/authorized_keys2\n");
  const fs::path keys = home_ / ".ssh/authorized_keys";
  const fs::path keys2 = home_ / ".ssh/authorized_keys2";
  fs::create_directories(keys.parent_path());
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "Stop" : "Start");
    sessionrecord::SessionsCollection c;
    c.LatestTransactionID = 4;
    c.SessionRecords.emplace()["s1"] = {Session("s1"), "ACTIVE", "0000"};
    ASSERT_FALSE(sessionrecordwrapper::WriteSessionsCollectionToDisk(map_file_, c));
    std::ofstream(keys, std::ios::trunc) << "own\n\n#s1\nssh-rsa AAAAB3NzaC1yc2Es1";
    std::ofstream(keys2, std::ios::trunc) << "own2\n\n#s1\nssh-rsa AAAAB3NzaC1yc2Es1";
    LifecycleHooks hooks = Hooks();
    hooks.validate_sshd_config = validator::ValidateSSHDConfig;
    pluginlogger::ScopedCapture cap;
    BastionsPlugin p(cron_, hooks);
    if (stop) {
      const shared::StopOutcome stopped = p.Stop();
      ASSERT_TRUE(stopped.error.ok()) << stopped.error.Text();
      EXPECT_TRUE(stopped.cleaned_up);
    } else {
      ASSERT_TRUE(*p.Start());
      scheduler::Clear(*cron_);
    }
    EXPECT_EQ(testutil::ReadText(keys), "own\n");
    EXPECT_EQ(testutil::ReadText(keys2), "own2\n");
    EXPECT_TRUE(cap.Has("Error parsing SSHD Config File"));
    EXPECT_FALSE(cap.Has("Failed to validate and parse SSHD config for authorized keys file"));
  }
}

TEST_F(LifecycleTest, SecondStartReplacesTheWorkflow) {
  pluginlogger::ScopedCapture cap;
  BastionsPlugin p(cron_, Hooks());
  ASSERT_TRUE(*p.Start());
  ASSERT_TRUE(*p.Start());
  EXPECT_EQ(cron_->Entries().size(), 1u);
  EXPECT_EQ(p.Status()->status, "running");
}

}  // namespace
}  // namespace vezevodu::plugin
