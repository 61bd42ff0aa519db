// Workflow iterations on a host that misbehaves: the clock jumps across session expiry,
// and some users' home directories cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/host_fixture.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int64_t Millis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

using HostFaultsTest = testing::FakeServicesFixture;

// ---- Clock jumps -----------------------------------------------------------------------

// A jump forward past a session's expiry ends it: its key goes and it is reported
// "DELETED". A jump back afterwards does not bring the key back while the service lists
// nothing new, and a session that is still valid keeps its key through both jumps.
TEST_F(HostFaultsTest, ClockJumpsAcrossExpiry) {
  pluginlogger::ScopedCapture cap;
  const base::TimePoint start = clock_.Now();
  auto expiring = Session("s1");
  expiring.SessionExpireTime = Millis(start + 1h);
  auto lasting = Session("s2");
  lasting.SessionCreationTime = Millis(start);
  lasting.SessionTtlInSeconds = 3 * 24 * 3600;
  listed_ = {{expiring, lasting}, "1"};
  AgentWorkflow w = Workflow();
  w.Run();
  ASSERT_TRUE(HasKey("s1"));
  ASSERT_TRUE(HasKey("s2"));

  clock_.Advance(2h);
  w.Run();
  EXPECT_FALSE(HasKey("s1"));
  EXPECT_TRUE(HasKey("s2"));
  EXPECT_EQ(Reported("s1"), "DELETED 0000");
  EXPECT_EQ(Reported("s2"), "ACTIVE 0000");
  EXPECT_EQ(cap.With("Session expire time has passed, marking for deletion").size(), 1u);

  clock_.Set(start - 24h);
  for (int i = 0; i < 3; ++i) w.Run();
  EXPECT_FALSE(HasKey("s1")) << "a jump back brought an expired session's key back";
  EXPECT_TRUE(HasKey("s2"));
  auto stored = sessionrecordwrapper::ReadSessionsCollectionFromDisk(map_file_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->SessionRecords->at("s1").Session.DesiredSessionState, "TERMINATE");
  EXPECT_EQ(stored->SessionRecords->at("s1").CurrentState, "DELETED");
}

// Times before the epoch, at the ends of the integer range, and a clock set before the
// epoch: every iteration completes and decides expiry by plain comparison.
TEST_F(HostFaultsTest, ExtremeTimesNeitherCrashNorOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    base::TimePoint now;
    std::optional<int64_t> expire, created, ttl;
    bool want_key;
  };
  const base::TimePoint before_epoch = base::TimePoint(-3600s);
  const Case cases[] = {
      {"expired before the epoch", clock_.Now(), -5000, {}, {}, false},
      {"lowest expire time", clock_.Now(), kMin, {}, {}, false},
      {"highest expire time", clock_.Now(), kMax, {}, {}, true},
      {"highest creation time and ttl", clock_.Now(), {}, kMax, kMax, true},
      {"lowest creation time and ttl", clock_.Now(), {}, kMin, kMin, false},
      {"negative ttl", clock_.Now(), {}, Millis(clock_.Now()), -10, false},
      {"clock before the epoch, session after it", before_epoch, 1000, {}, {}, true},
      {"clock before the epoch, session too", before_epoch, -7200 * 1000, {}, {}, false},
  };
  int id = 0;
  for (const Case& c : cases) {
    pluginlogger::ScopedCapture cap;
    fs::remove(map_file_);
    clock_.Set(c.now);
    auto s = Session("x" + std::to_string(++id));
    s.SessionExpireTime = c.expire;
    s.SessionCreationTime = c.created;
    s.SessionTtlInSeconds = c.ttl;
    // Listed twice: the first update takes the list as it is; the second merge applies
    // expiry.
    AgentWorkflow w = Workflow();
    listed_ = {{s}, "1"};
    w.Run();
    listed_ = {{s}, "2"};
    w.Run();
    EXPECT_EQ(HasKey(*s.SessionId), c.want_key) << c.name;
    EXPECT_TRUE(cap.Has("Bastion Agent workflow complete")) << c.name;
  }
}

// ---- Homes that cannot be used ---------------------------------------------------------

// Users whose home directory is unusable get their sessions failed with the coded error
// and nothing written for them; the other user's session on the same pass succeeds.
TEST_F(HostFaultsTest, UnusableHomesFailOnlyTheirOwnSessions) {
  struct Home {
    std::string user;
    std::string why;
    std::function<void(const fs::path& home, uid_t uid)> make;
    std::string want;  // reported state and details
  };
  const uid_t kStranger = 23999;
  const std::vector<Home> homes = {
      {"stranger", "owned by another user",
       [&](const fs::path& h, uid_t) {
         fs::create_directories(h);
         ASSERT_EQ(::chown(h.c_str(), kStranger, kStranger), 0);
       },
       "FAILED 10000"},
      {"shared", "writable by everyone",
       [](const fs::path& h, uid_t uid) {
         fs::create_directories(h);
         ASSERT_EQ(::chown(h.c_str(), uid, uid), 0);
         ASSERT_EQ(::chmod(h.c_str(), 0777), 0);
       },
       "FAILED 10000"},
      {"sticky", "writable by everyone, with the sticky bit",
       [](const fs::path& h, uid_t uid) {
         fs::create_directories(h);
         ASSERT_EQ(::chown(h.c_str(), uid, uid), 0);
         ASSERT_EQ(::chmod(h.c_str(), 01777), 0);
       },
       "FAILED 10000"},
      {"hugekeys", "its keys file a sparse terabyte",
       [](const fs::path& h, uid_t uid) {
         fs::create_directories(h / ".ssh");
         std::ofstream(h / ".ssh/authorized_keys") << "own-key\n";
         ASSERT_EQ(::truncate((h / ".ssh/authorized_keys").c_str(), off_t{1} << 40), 0);
         for (const fs::path& p : {h, h / ".ssh", h / ".ssh/authorized_keys"}) {
           ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
         }
       },
       "FAILED 10004"},
      {"plainfile", "a regular file",
       [](const fs::path& h, uid_t) { std::ofstream(h) << "not a directory\n"; }, "FAILED 10004"},
      {"planted", "its .ssh is the user's link to root's",
       [this](const fs::path& h, uid_t uid) {
         fs::create_directories(h);
         fs::create_directories(dir_ / "rootssh");
         std::ofstream(dir_ / "rootssh" / "authorized_keys") << "root-key\n";
         fs::create_directory_symlink(dir_ / "rootssh", h / ".ssh");
         ASSERT_EQ(::chown(h.c_str(), uid, uid), 0);
         ASSERT_EQ(::lchown((h / ".ssh").c_str(), uid, uid), 0);
       },
       "FAILED 10004"},
      {"locked", "mode 000 (root may still enter it)",
       [](const fs::path& h, uid_t uid) {
         fs::create_directories(h);
         ASSERT_EQ(::chown(h.c_str(), uid, uid), 0);
         ASSERT_EQ(::chmod(h.c_str(), 0), 0);
       },
       "ACTIVE 0000"},
  };
  uid_t uid = 24000;
  listed_ = {{Session("good")}, "1"};
  for (const Home& h : homes) {
    ++uid;
    host_->AddUser({.name = h.user, .uid = uid, .gid = uid, .home = testutil::FakeHome::kNotMade});
    h.make(host_->Home(h.user), uid);
    auto s = Session("s-" + h.user);
    s.SessionUserName = h.user;
    listed_.items.push_back(s);
  }

  pluginlogger::ScopedCapture cap;
  AgentWorkflow w = Workflow();
  w.Run();
  EXPECT_TRUE(HasKey("good"));
  EXPECT_EQ(Reported("good"), "ACTIVE 0000");
  for (const Home& h : homes) {
    EXPECT_EQ(Reported("s-" + h.user), h.want) << h.user << ": home " << h.why;
  }
  // Nothing was written where the user could have redirected it.
  std::ifstream root_keys(dir_ / "rootssh" / "authorized_keys");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(root_keys), {}), "root-key\n");
  EXPECT_FALSE(fs::exists(dir_ / "home" / "stranger" / ".ssh"));
  EXPECT_FALSE(fs::exists(dir_ / "home" / "shared" / ".ssh"));
  EXPECT_FALSE(fs::exists(dir_ / "home" / "sticky" / ".ssh"));
  EXPECT_FALSE(fs::exists(dir_ / "home" / "hugekeys" / ".ssh/authorized_keys_backup"));
}

}  // namespace
}  // namespace vezevodu::plugin
