// Access ends at a session's deadline: the deadline runs between passes, the first pass
// that never grants an expired session, and expiry judged by the service's clock.
#include <gtest/gtest.h>

#include <chrono>

#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/host_fixture.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"

namespace vezevodu::plugin {
namespace {

using namespace std::chrono_literals;

int64_t Millis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr std::string_view kClockWarning =
    "Host clock differs from the session service's clock, judging session expiry by the "
    "service's time";

class DeadlineTest : public testing::FakeServicesFixture {
 protected:
  // A session of the fixture user that expires at `at`.
  static bastionsdpsdk::TargetHostSessionSummary Expiring(const std::string& id,
                                                          base::TimePoint at) {
    auto s = Session(id);
    s.SessionExpireTime = Millis(at);
    return s;
  }
  // "<host state> <desired state>" of `id` in the collection file.
  std::string Stored(const std::string& id) const {
    auto stored = sessionrecordwrapper::ReadSessionsCollectionFromDisk(map_file_);
    if (!stored.ok() || !stored->SessionRecords) return "(no collection)";
    auto it = stored->SessionRecords->find(id);
    if (it == stored->SessionRecords->end()) return "(not stored)";
    return it->second.CurrentState + " " + it->second.Session.DesiredSessionState;
  }
};

// The first pass, with no collection file yet, takes the list as it is, except that a
// session already expired is ended without its key ever being written.
TEST_F(DeadlineTest, FirstPassWritesOnlyTheLiveKey) {
  const base::TimePoint now = clock_.Now();
  listed_ = {{Expiring("live", now + 1h), Expiring("gone", now - 1min)}, "1"};
  AgentWorkflow w = Workflow();
  w.Run();
  EXPECT_TRUE(HasKey("live"));
  EXPECT_FALSE(HasKey("gone"));
  EXPECT_EQ(Stored("gone"), "DELETED TERMINATE");
  EXPECT_EQ(Reported("live"), "ACTIVE 0000");
  EXPECT_EQ(Reported("gone"), "DELETED 0000");
}

// A session that runs out between the merge and its grant (here: listed without a file
// first, then judged again at the grant) is never granted either.
TEST_F(DeadlineTest, AKeyIsNeverAddedForASessionExpiredAtItsGrant) {
  const base::TimePoint now = clock_.Now();
  listed_ = {{Expiring("live", now + 1h)}, "1"};
  AgentWorkflow w = Workflow();
  w.Run();
  // Listed again as active with a newer list, but already out of time.
  listed_ = {{Expiring("live", now + 1h), Expiring("late", now - 1s)}, "2"};
  w.Run();
  EXPECT_FALSE(HasKey("late"));
  EXPECT_EQ(Stored("late"), "DELETED TERMINATE");
}

// Each pass arms the earliest expiry among installed keys; the deadline run at that time
// removes the expired key alone, arms the next one, and the next pass reports the change.
TEST_F(DeadlineTest, TheDeadlineRunRemovesTheKeyAtItsExpiry) {
  const base::TimePoint start = clock_.Now();
  listed_ = {{Expiring("short", start + 20s), Expiring("long", start + 1h)}, "1"};
  AgentWorkflow w = Workflow();
  w.Run();
  ASSERT_TRUE(HasKey("short"));
  ASSERT_TRUE(HasKey("long"));
  ASSERT_FALSE(armed_.empty());
  EXPECT_EQ(armed_.back(), start + 20s + 1ms);

  // Woken a little early (a clock that moved back): nothing is removed, the same deadline
  // stays armed.
  clock_.Advance(19s);
  w.RunDeadline();
  EXPECT_TRUE(HasKey("short"));
  EXPECT_EQ(armed_.back(), start + 20s + 1ms);

  clock_.Set(*armed_.back());
  w.RunDeadline();
  EXPECT_FALSE(HasKey("short"));
  EXPECT_TRUE(HasKey("long"));
  EXPECT_EQ(Stored("short"), "DELETED TERMINATE");
  EXPECT_EQ(armed_.back(), start + 1h + 1ms);

  // The service still lists both, with the same transaction id: the next pass reports the
  // change, without granting the key again.
  const size_t reports = reports_.size();
  w.Run();
  ASSERT_EQ(reports_.size(), reports + 1);
  EXPECT_EQ(Reported("short"), "DELETED 0000");
  EXPECT_EQ(Reported("long"), "ACTIVE 0000");
  EXPECT_FALSE(HasKey("short"));

  // With no installed key left to expire, the timer is disarmed.
  clock_.Set(start + 2h);
  w.RunDeadline();
  EXPECT_FALSE(HasKey("long"));
  EXPECT_EQ(armed_.back(), std::nullopt);
}

// A timer that fires after the collection was retired (Stop, or the clean-up after
// data-plane failures) finds nothing to do.
TEST_F(DeadlineTest, ADeadlineRunWithoutItsCollectionChangesNothing) {
  AgentWorkflow w = Workflow();
  pluginlogger::ScopedCapture cap;
  w.RunDeadline();  // no collection file: nothing to do, nothing logged as an error
  EXPECT_TRUE(cap.With("Failed to read sessions collection from disk").empty());
  EXPECT_TRUE(armed_.empty());
}

// The service's clock decides once it is more than 30 s away from the host's: a session
// whose expiry lies between the host's time and the service's time ends, the warning comes
// at most once an hour, and the deadline is armed in host time.
TEST_F(DeadlineTest, ExpiryFollowsTheServiceClock) {
  struct Case {
    const char* name;
    std::optional<base::Duration> offset;
    bool ended;
    size_t warnings;
  };
  const Case kCases[] = {
      {"no date", std::nullopt, false, 0}, {"10 s ahead", 10s, false, 0},
      {"30 s ahead", 30s, false, 0},       {"5 min ahead", 5min, true, 1},
      {"5 min behind", -5min, false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    reports_.clear();
    armed_.clear();
    const base::TimePoint start = clock_.Now();
    pluginlogger::ScopedCapture cap;
    // Granted while the host's clock alone is known.
    listed_ = {{Expiring("s1", start + 2min), Expiring("s2", start + 1h)}, "1"};
    AgentWorkflow w = Workflow();
    w.Run();
    ASSERT_TRUE(HasKey("s1"));
    listed_.service_clock_offset = c.offset;
    for (int i = 0; i < 3; ++i) {
      w.Run();
      clock_.Advance(1s);
    }
    EXPECT_EQ(HasKey("s1"), !c.ended);
    EXPECT_TRUE(HasKey("s2"));
    EXPECT_EQ(cap.With(kClockWarning).size(), c.warnings);
    if (c.ended) {
      EXPECT_EQ(Reported("s1"), "DELETED 0000");
    }
    const base::TimePoint next_expiry = c.ended ? start + 1h : start + 2min;
    const base::Duration shift =
        c.offset && std::chrono::abs(*c.offset) > 30s ? *c.offset : base::Duration(0);
    EXPECT_EQ(armed_.back(), next_expiry + 1ms - shift);
    if (c.warnings > 0) {
      const auto warned = cap.With(kClockWarning);
      EXPECT_NE(warned[0].Find("hostTime"), nullptr);
      EXPECT_NE(warned[0].Find("serviceTime"), nullptr);
      // An hour later it is said again.
      clock_.Advance(1h);
      w.Run();
      EXPECT_EQ(cap.With(kClockWarning).size(), 2u);
    }
  }
}

}  // namespace
}  // namespace vezevodu::plugin
