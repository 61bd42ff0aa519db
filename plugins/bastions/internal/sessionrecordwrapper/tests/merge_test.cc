/*
 * Checks how a received session list is merged into the stored collection, when a session counts
 * as expired, and how received summaries become a collection in the first place. `Session`,
 * `Record`, `Collection`, `Lower` and `Keyed` nest to spell out whole collections, so a merge case
 * can compare the complete result. A record joins what the list desires, what the host last
 * reached and the key that was installed; merging a newer list takes the first from the list and
 * carries over the other two for known sessions. Times are passed in, so the tests do not depend
 * on the real clock.
 */
#include "plugins/bastions/internal/sessionrecordwrapper/merge.h"

#include <gtest/gtest.h>

#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::sessionrecordwrapper {
namespace {

using bastionsdpsdk::TargetHostSessionSummary;
using sessionrecord::SessionRecord;
using sessionrecord::SessionRecordMap;
using sessionrecord::SessionsCollection;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z
constexpr int64_t kNowSec = 1700000000;
const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(kNowSec));

// User, key and port are the same for each session, so records in the tables differ just in id,
// states and times. Without `expire_ms` the session has no expire time and, having no TTL either,
// does not run out.
TargetHostSessionSummary Session(std::string id, std::string desired,
                                 std::optional<int64_t> expire_ms = std::nullopt) {
  TargetHostSessionSummary s;
  s.SessionId = std::move(id);
  s.DesiredSessionState = std::move(desired);
  s.Port = 22;
  s.SessionUserName = "ann";
  s.KeyDetails = "ssh-ed25519 AAAA";
  s.SessionExpireTime = expire_ms;
  return s;
}

// The defaults describe a session that the host has not synchronized yet: empty state, empty
// details and no installed key.
SessionRecord Record(TargetHostSessionSummary s, std::string state = "", std::string details = "") {
  return SessionRecord{std::move(s), std::move(state), std::move(details)};
}

SessionsCollection Collection(int64_t id, std::vector<SessionRecord> records) {
  SessionsCollection c;
  c.LatestTransactionID = id;
  c.SessionRecords.emplace();
  // Needs a `SessionId` in each record. `std::move` is only a cast, so the key is read before the
  // assignment moves the record; a later record with the same id replaces the earlier one.
  for (auto& r : records) (*c.SessionRecords)[*r.Session.SessionId] = std::move(r);
  return c;
}

// `c` as it stands after `n` lists in a row whose transaction id was lower than its own.
SessionsCollection Lower(SessionsCollection c, int64_t n) {
  // Cases without `Lower` leave the count at its initial value, which is how a table row states
  // that the count has ended.
  c.LowerTransactionIDPasses = n;
  return c;
}

// `r` with the key it installed recorded.
SessionRecord Keyed(SessionRecord r) {
  // Both fields must be set, as `Session` does, because the optionals are dereferenced without a
  // test.
  r.Installed = sessionrecord::InstalledKey{*r.Session.SessionUserName, *r.Session.KeyDetails};
  return r;
}

const int64_t kFutureMs = (kNowSec + 3600) * 1000;
const int64_t kPastMs = (kNowSec - 3600) * 1000;

TEST(MergeTest, Table) {
  const auto active = [](std::string id, std::optional<int64_t> exp = kFutureMs) {
    return Session(std::move(id), "ACTIVE", exp);
  };
  const auto terminate = [](std::string id, std::optional<int64_t> exp = kFutureMs) {
    return Session(std::move(id), "TERMINATE", exp);
  };
  // Its id 9 is larger than the stored 5, yet the case expects 5 in the result: a list without
  // sessions does not move the transaction id forward.
  SessionsCollection no_map;
  no_map.LatestTransactionID = 9;

  struct Case {
    std::string_view name;
    SessionsCollection incoming;
    // A stored record that a newer list lacks is kept if its key may still be on the host. Active
    // ones are, marked TERMINATE. So are failed removals with details 10005, 10004, 9005 or 9000,
    // and failed records with an installed key recorded. Dropped are DELETED and never
    // synchronized ones, failed grants without a recorded key, and failed removals with 9001,
    // 9002, 11000 or 11001; 9001 drops a removal even with its key recorded.
    SessionsCollection current;
    SessionsCollection want;
    // The flag is narrower than a comparison of the two collections. A vanished active session is
    // marked TERMINATE with the flag false, and a raised count of older lists does not set it
    // either; a session newly added or newly expired does.
    bool want_flag;
    // Messages that must appear at least once. An empty list makes no demand; it does not mean
    // that the merge is silent.
    std::vector<std::string_view> want_logs;
  };
  // The transaction ids choose the path. A larger incoming id gives the full merge: 6 over 5 takes
  // the list and carries over the host state. An equal or smaller id keeps the stored collection,
  // except that a listed TERMINATE still ends a stored session, so a removal is not held back.
  // Smaller ids are counted: with stored id 7 and count 2, a list with id 3 is the third in a row
  // and is merged in full, leaving id 3. An equal or larger id ends the count. Expiry is tested
  // even when the list is empty or older.
  const Case kCases[] = {
      {"empty list keeps the stored sessions and id",
       Collection(8, {}),
       Collection(5, {Record(active("s1"), "ACTIVE", "0000")}),
       Collection(5, {Record(active("s1"), "ACTIVE", "0000")}),
       false,
       {"No new sessions received, Verifying all existing sessions"}},
      {"a list without a map is an empty list",
       no_map,
       Collection(5, {Record(active("s1"), "ACTIVE", "0000")}),
       Collection(5, {Record(active("s1"), "ACTIVE", "0000")}),
       false,
       {"No new sessions received, Verifying all existing sessions"}},
      {"empty list still expires stored sessions",
       Collection(8, {}),
       Collection(5, {Record(active("s1", kPastMs), "ACTIVE", "0000")}),
       Collection(5, {Record(terminate("s1", kPastMs), "ACTIVE", "0000")}),
       true,
       {"Session expire time has passed, marking for deletion"}},
      {"new session is taken as listed",
       Collection(6, {Record(active("s2"))}),
       Collection(5, {}),
       Collection(6, {Record(active("s2"))}),
       true,
       {}},
      {"known session keeps host state, unchanged desired state sets no flag",
       Collection(6, {Record(active("s1"))}),
       Collection(5, {Record(active("s1"), "ACTIVE", "0000")}),
       Collection(6, {Record(active("s1"), "ACTIVE", "0000")}),
       false,
       {}},
      {"known session whose desired state changed",
       Collection(6, {Record(terminate("s1"))}),
       Collection(5, {Record(active("s1"), "ACTIVE", "0000")}),
       Collection(6, {Record(terminate("s1"), "ACTIVE", "0000")}),
       true,
       {}},
      {"vanished active session is marked for termination without the flag",
       Collection(8, {Record(active("s2"))}),
       Collection(7, {Record(active("s1"), "ACTIVE", "0000"),
                      Record(Session("s2", "ACTIVE", kFutureMs), "ACTIVE", "0000")}),
       Collection(
           8, {Record(terminate("s1"), "ACTIVE", "0000"), Record(active("s2"), "ACTIVE", "0000")}),
       false,
       {"Active session unaccounted for in incoming sessions, marking for deletion"}},
      {"vanished failed, deleted and never synchronized sessions are dropped",
       Collection(8, {Record(active("s9"))}),
       Collection(7, {Record(active("f"), "FAILED", "10004"),
                      Record(terminate("d"), "DELETED", "0000"), Record(active("n"))}),
       Collection(8, {Record(active("s9"))}),
       true,
       {}},
      {"re-listed terminated session becomes active again",
       Collection(8, {Record(active("s1"))}),
       Collection(7, {Record(terminate("s1"), "ACTIVE", "0000")}),
       Collection(8, {Record(active("s1"), "ACTIVE", "0000")}),
       true,
       {}},
      {"re-listed terminated session that is still expired is terminated again",
       Collection(8, {Record(active("s1", kPastMs))}),
       Collection(7, {Record(terminate("s1", kPastMs), "ACTIVE", "0000")}),
       Collection(8, {Record(terminate("s1", kPastMs), "ACTIVE", "0000")}),
       true,
       {"TTLed session detected", "Session expire time has passed, marking for deletion"}},
      {"equal transaction ids keep the stored collection",
       Collection(7, {Record(active("other"))}),
       Collection(7, {Record(active("s1"), "ACTIVE", "0000")}),
       Collection(7, {Record(active("s1"), "ACTIVE", "0000")}),
       false,
       {"inconsistent state, incoming transaction id 7 is less than or equal to current "
        "transaction id 7"}},
      {"older transaction id keeps the stored collection, still subject to expiry",
       Collection(3, {Record(active("other"))}),
       Collection(7, {Record(active("s1", kPastMs), "ACTIVE", "0000")}),
       Lower(Collection(7, {Record(terminate("s1", kPastMs), "ACTIVE", "0000")}), 1),
       true,
       {"inconsistent state, incoming transaction id 3 is less than or equal to current "
        "transaction id 7",
        "Session expire time has passed, marking for deletion"}},
      {"equal transaction ids still end a session the list ends",
       Collection(7, {Record(terminate("s1")), Record(active("s2"))}),
       Collection(7,
                  {Record(active("s1"), "ACTIVE", "0000"), Record(active("s2"), "ACTIVE", "0000"),
                   Record(active("s3"), "ACTIVE", "0000")}),
       Collection(
           7, {Record(terminate("s1"), "ACTIVE", "0000"), Record(active("s2"), "ACTIVE", "0000"),
               Record(active("s3"), "ACTIVE", "0000")}),
       true,
       {"inconsistent state, incoming transaction id 7 is less than or equal to current "
        "transaction id 7",
        "Session ended in a list whose transaction id did not grow, marking for deletion"}},
      {"an older list ends sessions but grants nothing, adds nothing and changes nothing else",
       Collection(3, {Record(terminate("s1")), Record(terminate("t")), Record(active("new")),
                      Record(active("ended")), Record(Session("moved", "ACTIVE", kFutureMs))}),
       Collection(
           7, {Record(active("s1"), "ACTIVE", "0000"), Record(terminate("t"), "FAILED", "10005"),
               Record(terminate("ended"), "DELETED", "0000"),
               Record(active("moved", kPastMs), "ACTIVE", "0000")}),
       Lower(Collection(7, {Record(terminate("s1"), "ACTIVE", "0000"),
                            Record(terminate("t"), "FAILED", "10005"),
                            Record(terminate("ended"), "DELETED", "0000"),
                            Record(terminate("moved", kPastMs), "ACTIVE", "0000")}),
             1),
       true,
       {"Session ended in a list whose transaction id did not grow, marking for deletion",
        "Session expire time has passed, marking for deletion"}},
      {"an older list that ends nothing new sets no flag but is counted",
       Collection(3, {Record(terminate("t"))}),
       Lower(Collection(7, {Record(terminate("t"), "DELETED", "0000")}), 1),
       Lower(Collection(7, {Record(terminate("t"), "DELETED", "0000")}), 2),
       false,
       {}},
      {"the third older list in a row is taken as the service's after a reset",
       Collection(3, {Record(active("new")), Record(active("kept")), Record(active("ended"))}),
       Lower(Collection(7, {Record(active("kept"), "ACTIVE", "0000"),
                            Record(terminate("ended"), "DELETED", "0000"),
                            Record(active("gone"), "ACTIVE", "0000")}),
             2),
       Collection(3, {Record(active("new")), Record(active("kept"), "ACTIVE", "0000"),
                      Record(terminate("ended"), "DELETED", "0000"),
                      Record(terminate("gone"), "ACTIVE", "0000")}),
       true,
       {"inconsistent state, incoming transaction id 3 is less than or equal to current "
        "transaction id 7",
        "Transaction id went back and stayed back, taking the incoming list as the service's "
        "after a reset",
        "Active session unaccounted for in incoming sessions, marking for deletion"}},
      {"an equal transaction id ends the count of older lists",
       Collection(7, {Record(active("s1"))}),
       Lower(Collection(7, {Record(active("s1"), "ACTIVE", "0000")}), 2),
       Collection(7, {Record(active("s1"), "ACTIVE", "0000")}),
       false,
       {}},
      {"a newer transaction id ends the count of older lists",
       Collection(8, {Record(active("s1"))}),
       Lower(Collection(7, {Record(active("s1"), "ACTIVE", "0000")}), 2),
       Collection(8, {Record(active("s1"), "ACTIVE", "0000")}),
       false,
       {}},
      {"an empty list leaves the count of older lists as it is",
       Collection(3, {}),
       Lower(Collection(7, {Record(active("s1"), "ACTIVE", "0000")}), 2),
       Lower(Collection(7, {Record(active("s1"), "ACTIVE", "0000")}), 2),
       false,
       {}},
      {"a count beyond any reached is taken as reached",
       Collection(3, {Record(active("s1"))}),
       Lower(Collection(7, {}), std::numeric_limits<int64_t>::max()),
       Collection(3, {Record(active("s1"))}),
       true,
       {"Transaction id went back and stayed back, taking the incoming list as the service's "
        "after a reset"}},
      {"vanished records whose failed removal may have left the key are kept for deletion",
       Collection(8, {Record(active("s9"))}),
       Collection(7, {Record(terminate("r10005"), "FAILED", "10005"),
                      Record(terminate("r10004"), "FAILED", "10004"),
                      Record(terminate("r9005"), "FAILED", "9005"),
                      Record(terminate("r9000"), "FAILED", "9000")}),
       Collection(8, {Record(active("s9")), Record(terminate("r10005"), "FAILED", "10005"),
                      Record(terminate("r10004"), "FAILED", "10004"),
                      Record(terminate("r9005"), "FAILED", "9005"),
                      Record(terminate("r9000"), "FAILED", "9000")}),
       true,
       {"Session unaccounted for in incoming sessions may still have its key installed, "
        "keeping it marked for deletion"}},
      {"vanished records that recorded their installed key are kept for deletion",
       Collection(8, {Record(active("s9"))}),
       Collection(7, {Keyed(Record(active("port"), "FAILED", "8001")),
                      Keyed(Record(active("grant"), "FAILED", "10002")),
                      Keyed(Record(terminate("removal"), "FAILED", "10005"))}),
       Collection(8, {Record(active("s9")), Keyed(Record(terminate("port"), "FAILED", "8001")),
                      Keyed(Record(terminate("grant"), "FAILED", "10002")),
                      Keyed(Record(terminate("removal"), "FAILED", "10005"))}),
       true,
       {"Session unaccounted for in incoming sessions may still have its key installed, "
        "keeping it marked for deletion"}},
      {"vanished records whose key is known to be gone or never written are dropped",
       Collection(8, {Record(active("s9"))}),
       Collection(7, {Keyed(Record(terminate("user-gone"), "FAILED", "9001")),
                      Record(terminate("user-gone-older"), "FAILED", "9001"),
                      Record(terminate("no-user"), "FAILED", "9002"),
                      Record(terminate("no-id"), "FAILED", "11000"),
                      Record(terminate("no-key"), "FAILED", "11001"),
                      Record(terminate("removed"), "DELETED", "0000"),
                      Record(active("grant-failed"), "FAILED", "10005"),
                      Record(active("never-synchronized"))}),
       Collection(8, {Record(active("s9"))}),
       true,
       {}},
      {"a vanished record whose grant failed after a key was installed is retried as a removal",
       Collection(8, {Record(active("s9"))}),
       Collection(7, {Keyed(Record(active("s1"), "FAILED", "9001"))}),
       Collection(8, {Record(active("s9")), Keyed(Record(terminate("s1"), "FAILED", "9001"))}),
       true,
       {}},
      {"only desired state ACTIVE is tested for expiry",
       Collection(8, {Record(Session("x", "active", kPastMs)), Record(terminate("t", kPastMs))}),
       Collection(7, {}),
       Collection(8, {Record(Session("x", "active", kPastMs)), Record(terminate("t", kPastMs))}),
       true,
       {}},
  };
  for (const Case& c : kCases) {
    // A new capture for each case, so that a message logged by an earlier case cannot satisfy this
    // one.
    pluginlogger::ScopedCapture cap;
    MergeResult got = MergeIncomingWithCurrentSessionsCollection(c.incoming, c.current, kNow);
    EXPECT_EQ(got.collection, c.want) << c.name;
    EXPECT_EQ(got.state_changed, c.want_flag) << c.name;
    for (std::string_view msg : c.want_logs) EXPECT_TRUE(cap.Has(msg)) << c.name << ": " << msg;
  }
}

TEST(MergeTest, LogsTheSessionIdOfMarkedSessions) {
  pluginlogger::ScopedCapture cap;
  // Id 2 is newer than 1, so both things happen in one merge: `gone` is missing from the list and
  // has no expire time, while `new` arrives already expired and is marked in the same pass that
  // adds it. Each message must name its own session.
  MergeIncomingWithCurrentSessionsCollection(
      Collection(2, {Record(Session("new", "ACTIVE", kPastMs))}),
      Collection(1, {Record(Session("gone", "ACTIVE"), "ACTIVE", "0000")}), kNow);
  auto unaccounted =
      cap.With("Active session unaccounted for in incoming sessions, marking for deletion");
  ASSERT_EQ(unaccounted.size(), 1u);
  EXPECT_EQ(*unaccounted[0].Find("sessionId"), "gone");
  auto expired = cap.With("Session expire time has passed, marking for deletion");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(*expired[0].Find("sessionId"), "new");
  EXPECT_EQ(expired[0].level, logger::Level::kInfo);
}

// One answer with the largest transaction id, then the service's own small ids: the
// session it ends is ended at the first of them, and the third is taken as the counter
// of a reset service, after which the lists are merged as usual again.
TEST(MergeTest, TheLargestTransactionIdHoldsBackNoRemovalAndIsLeftAfterAReset) {
  // No id can be larger than this one, so without the reset rule each later list would be held
  // back for good.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const auto merged = [](const SessionsCollection& in, const SessionsCollection& stored) {
    return MergeIncomingWithCurrentSessionsCollection(in, stored, kNow).collection;
  };
  SessionsCollection stored = Collection(kMax, {Record(Session("s1", "ACTIVE"), "ACTIVE", "0000"),
                                                Record(Session("s2", "ACTIVE"), "ACTIVE", "0000")});
  pluginlogger::ScopedCapture cap;
  // First smaller id, 5: `s1` is ended at once, but `s3` is not added, because a list that may be
  // outdated must not grant anything. The stored id stays at the maximum and the count becomes 1.
  stored = merged(Collection(5, {Record(Session("s1", "TERMINATE")),
                                 Record(Session("s2", "ACTIVE")), Record(Session("s3", "ACTIVE"))}),
                  stored);
  EXPECT_EQ(stored, Lower(Collection(kMax, {Record(Session("s1", "TERMINATE"), "ACTIVE", "0000"),
                                            Record(Session("s2", "ACTIVE"), "ACTIVE", "0000")}),
                          1));
  (*stored.SessionRecords)["s1"].CurrentState = "DELETED";  // the pass removed it
  // `s1` is no longer listed, but an older list does not drop stored records for that. The count
  // goes to 2, one short of a reset.
  stored = merged(Collection(5, {Record(Session("s2", "ACTIVE")), Record(Session("s3", "ACTIVE"))}),
                  stored);
  EXPECT_EQ(stored.LowerTransactionIDPasses, 2);
  EXPECT_FALSE(
      cap.Has("Transaction id went back and stayed back, taking the incoming list as "
              "the service's after a reset"));
  // Third in a row. The id is now 6 instead of 5, which does not matter to the count; being below
  // the stored one is enough. The full merge drops the deleted `s1`, ends `s2` and at last adds
  // `s3`.
  stored = merged(
      Collection(6, {Record(Session("s2", "TERMINATE")), Record(Session("s3", "ACTIVE"))}), stored);
  EXPECT_EQ(stored, Collection(6, {Record(Session("s2", "TERMINATE"), "ACTIVE", "0000"),
                                   Record(Session("s3", "ACTIVE"))}));
  auto reset = cap.With(
      "Transaction id went back and stayed back, taking the incoming list as the service's after "
      "a reset");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].level, logger::Level::kWarn);
  EXPECT_EQ(*reset[0].Find("incomingTransactionId"), "6");
  EXPECT_EQ(*reset[0].Find("currentTransactionId"), "9223372036854775807");
  // The next list of the service is newer again.
  stored = merged(Collection(7, {Record(Session("s3", "ACTIVE"))}), stored);
  // 7 over 6 is an ordinary merge again. `s2` is missing from the list but still ACTIVE on the
  // host, so its record has to stay until the key is removed.
  EXPECT_EQ(stored.LatestTransactionID, 7);
  EXPECT_EQ(stored.SessionRecords->at("s2").Session.DesiredSessionState, "TERMINATE");
}

TEST(MergeTest, KnownSessionsKeepTheKeyTheyInstalled) {
  using sessionrecord::InstalledKey;
  const auto with_key = [](std::string user, std::string key) {
    TargetHostSessionSummary s = Session("s", "ACTIVE");
    s.SessionUserName = std::move(user);
    s.KeyDetails = std::move(key);
    return s;
  };
  // Equal to the user and key that `Session` sets. The cases for older files rely on this: the key
  // expected there is the one taken from the stored session.
  const InstalledKey k1{"ann", "ssh-ed25519 AAAA"};
  struct Case {
    std::string_view name;
    SessionRecord stored;
    TargetHostSessionSummary listed;
    std::optional<InstalledKey> want;
  };
  // A recorded key is carried over whatever the list says. Without one, the stored user and key
  // are recorded if the host state is ACTIVE and the list changes either of them, since the merge
  // overwrites the session and the old pair would otherwise be lost to a later removal. Unchanged,
  // the session itself still names the key, so nothing is recorded; a failed session without a
  // recorded key gets none either.
  const Case kCases[] = {
      {"recorded key, session unchanged",
       SessionRecord{Session("s", "ACTIVE"), "ACTIVE", "0000", k1}, Session("s", "ACTIVE"), k1},
      {"recorded key, key changed", SessionRecord{Session("s", "ACTIVE"), "ACTIVE", "0000", k1},
       with_key("ann", "ssh-ed25519 BBBB"), k1},
      {"recorded key on a failed session",
       SessionRecord{Session("s", "ACTIVE"), "FAILED", "8001", k1}, with_key("bob", "k"), k1},
      {"older file: active, key changed", Record(Session("s", "ACTIVE"), "ACTIVE", "0000"),
       with_key("ann", "ssh-ed25519 BBBB"), k1},
      {"older file: active, user changed", Record(Session("s", "ACTIVE"), "ACTIVE", "0000"),
       with_key("bob", "ssh-ed25519 AAAA"), k1},
      {"older file: active, unchanged", Record(Session("s", "ACTIVE"), "ACTIVE", "0000"),
       Session("s", "ACTIVE"), std::nullopt},
      {"older file: failed, key changed", Record(Session("s", "ACTIVE"), "FAILED", "10002"),
       with_key("ann", "ssh-ed25519 BBBB"), std::nullopt},
  };
  for (const Case& c : kCases) {
    MergeResult got = MergeIncomingWithCurrentSessionsCollection(Collection(2, {Record(c.listed)}),
                                                                 Collection(1, {c.stored}), kNow);
    const SessionRecord& r = got.collection.SessionRecords->at("s");
    EXPECT_EQ(r.Session, c.listed) << c.name;
    EXPECT_EQ(r.Installed, c.want) << c.name;
  }
}

// A session "s" with the given times.
TargetHostSessionSummary Timed(std::optional<int64_t> expire_ms, std::optional<int64_t> created_ms,
                               std::optional<int64_t> ttl_s) {
  // The desired state stays unset, so the expiry functions are tested on the times alone.
  TargetHostSessionSummary s;
  s.SessionId = "s";
  s.SessionExpireTime = expire_ms;
  s.SessionCreationTime = created_ms;
  s.SessionTtlInSeconds = ttl_s;
  return s;
}

class ExpiryTest : public ::testing::Test {
 protected:
  // Expected log texts end in `UTC`, so the zone has to be set before a test body runs. The helper
  // is a member of the fixture, which is constructed anew for each test.
  testutil::ScopedTimeZone tz_{"UTC"};
};

TEST_F(ExpiryTest, Rules) {
  const base::TimePoint epoch1 = base::TimePoint(1s);
  struct Case {
    std::string_view name;
    // An empty optional means that the field is missing; 0 is a real value, the epoch or a TTL of
    // no seconds.
    std::optional<int64_t> expire_ms, created_ms, ttl_s;
    base::TimePoint now;
    bool want;
  };
  // Milliseconds are cut to whole seconds and a session is expired only strictly after that
  // second. 1999 becomes 1, so at 1 s it still runs and a nanosecond later it is over; -1999
  // becomes -1, not -2. Creation 10999 with TTL 5 gives 10 + 5 = 15. Either rule is enough: with
  // expire time 100 s, creation 1 s and TTL 1, the session has run out at 50 s. Values beyond the
  // clock's range must not wrap, since a wrapped sum could make a huge TTL look long past.
  const Case kCases[] = {
      {"1999 ms expires at second 1: not yet at exactly second 1", 1999, {}, {}, epoch1, false},
      {"1999 ms: expired a nanosecond after second 1", 1999, {}, {}, epoch1 + 1ns, true},
      {"negative milliseconds truncate toward zero", -1999, {}, {}, base::TimePoint(-1s), false},
      {"negative milliseconds, later", -1999, {}, {}, base::TimePoint(-1s) + 1ns, true},
      {"creation plus TTL, at the boundary", {}, 10999, 5, base::TimePoint(15s), false},
      {"creation plus TTL, past it", {}, 10999, 5, base::TimePoint(15s) + 1ns, true},
      {"expire time in the future, creation plus TTL past", 100000, 1000, 1, base::TimePoint(50s),
       true},
      {"creation time without TTL never expires", {}, 0, {}, kNow, false},
      {"TTL without creation time never expires", {}, {}, 0, kNow, false},
      {"nothing known never expires", {}, {}, {}, kNow, false},
      {"huge TTL does not overflow", {}, 0, std::numeric_limits<int64_t>::max(), kNow, false},
      {"very old expiry", std::numeric_limits<int64_t>::min(), {}, {}, kNow, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsSessionExpired(Timed(c.expire_ms, c.created_ms, c.ttl_s), c.now), c.want) << c.name;
  }
}

// The moment the session runs out, as an operator is shown it: the rule that ends it first.
TEST_F(ExpiryTest, SessionExpiryIsTheEarliestRule) {
  struct Case {
    std::string_view name;
    std::optional<int64_t> expire_ms, created_ms, ttl_s;
    std::optional<base::TimePoint> want;
  };
  // The same rounding as above, but the result is the time itself. With both rules present the
  // smaller counts: 20 s against 10 + 60 = 70 gives 20, and 100 s against 1 + 1 = 2 gives 2. A
  // time outside the clock's range is clamped to its end, while a session without a usable rule
  // gives no value at all.
  const Case kCases[] = {
      {"expire time, milliseconds dropped", 1999, {}, {}, base::TimePoint(1s)},
      {"negative milliseconds truncate toward zero", -1999, {}, {}, base::TimePoint(-1s)},
      {"creation time in whole seconds plus TTL", {}, 10999, 5, base::TimePoint(15s)},
      {"both: the expire time is earlier", 20000, 10000, 60, base::TimePoint(20s)},
      {"both: creation plus TTL is earlier", 100000, 1000, 1, base::TimePoint(2s)},
      {"creation time without TTL", {}, 0, {}, std::nullopt},
      {"TTL without creation time", {}, {}, 0, std::nullopt},
      {"nothing known", {}, {}, {}, std::nullopt},
      {"beyond the clock's end",
       {},
       0,
       std::numeric_limits<int64_t>::max(),
       base::TimePoint::max()},
      {"before the clock's start",
       std::numeric_limits<int64_t>::min(),
       {},
       {},
       base::TimePoint::min()},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SessionExpiry(Timed(c.expire_ms, c.created_ms, c.ttl_s)), c.want) << c.name;
  }
}

// The deadline a pass arms: the earliest expiry among the sessions whose key is installed
// and still to stay, a millisecond into that second (expired means strictly later).
TEST_F(ExpiryTest, NextKeyExpiryOnlyCountsInstalledKeysStillGranted) {
  auto record = [](std::string id, std::string desired, std::string state, bool installed,
                   std::optional<int64_t> expire_ms) {
    SessionRecord r;
    r.Session.SessionId = id;
    r.Session.DesiredSessionState = std::move(desired);
    r.Session.SessionExpireTime = expire_ms;
    r.CurrentState = std::move(state);
    if (installed) r.Installed = sessionrecord::InstalledKey{"ann", "ssh-ed25519 K"};
    return r;
  };
  struct Case {
    std::string_view name;
    std::vector<SessionRecord> records;
    std::optional<base::TimePoint> want;
  };
  // A record counts if its desired state is ACTIVE and it has a recorded key or host state ACTIVE.
  // Times 50999 and 20000 give 50 s and 20 s, so the deadline is 20.001 s; at exactly 20 s the
  // session would not be expired yet and a pass would find nothing to remove. The session already
  // set to TERMINATE at 10 s is passed over in favour of 40 s. Past the clock's end there is no
  // deadline, as the extra millisecond would not fit.
  const Case kCases[] = {
      {"no records", {}, std::nullopt},
      {"the earliest of two active keys",
       {record("a", "ACTIVE", "ACTIVE", true, 50999), record("b", "ACTIVE", "ACTIVE", true, 20000)},
       base::TimePoint(20s) + 1ms},
      {"active on the host, from an older file without its installed key",
       {record("a", "ACTIVE", "ACTIVE", false, 30000)},
       base::TimePoint(30s) + 1ms},
      {"key installed, host state failed since",
       {record("a", "ACTIVE", "FAILED", true, 30000)},
       base::TimePoint(30s) + 1ms},
      {"never granted: failed without a key, or not synchronized yet",
       {record("a", "ACTIVE", "FAILED", false, 10000), record("b", "ACTIVE", "", false, 10000)},
       std::nullopt},
      {"already ending: the pass removes it",
       {record("a", "TERMINATE", "ACTIVE", true, 10000),
        record("b", "ACTIVE", "ACTIVE", true, 40000)},
       base::TimePoint(40s) + 1ms},
      {"no expiry at all", {record("a", "ACTIVE", "ACTIVE", true, std::nullopt)}, std::nullopt},
      {"beyond the clock's end",
       {record("a", "ACTIVE", "ACTIVE", true, std::numeric_limits<int64_t>::max())},
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SessionsCollection collection;
    // The map is set even for the case without records, so that case tests an empty map and not a
    // missing one.
    collection.SessionRecords.emplace();
    for (const SessionRecord& r : c.records) (*collection.SessionRecords)[*r.Session.SessionId] = r;
    EXPECT_EQ(NextKeyExpiry(collection), c.want) << c.name;
  }
}

TEST_F(ExpiryTest, WarningNamesMethodAndTimes) {
  pluginlogger::ScopedCapture cap;
  TargetHostSessionSummary s;
  s.SessionId = "s7";
  // A minute before `kNow`, plus 999 ms. The fraction is dropped, so the log shows 22:12:20, just
  // as the half second added to the present below does not show in 22:13:20.
  s.SessionExpireTime = (kNowSec - 60) * 1000 + 999;
  ASSERT_TRUE(IsSessionExpired(s, kNow + 500ms));
  // The expire time has to go first, or it would end the session again and the second rule would
  // not be the one named. Creation at -120 s plus a TTL of 60 gives the same 22:12:20.
  s.SessionExpireTime.reset();
  s.SessionCreationTime = (kNowSec - 120) * 1000;
  s.SessionTtlInSeconds = 60;
  ASSERT_TRUE(IsSessionExpired(s, kNow));
  auto w = cap.With("TTLed session detected");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].level, logger::Level::kWarn);
  EXPECT_EQ(*w[0].Find("sessionId"), "s7");
  EXPECT_EQ(*w[0].Find("currentTime"), "2023/11/14 22:13:20 UTC");
  EXPECT_EQ(*w[0].Find("expireTime"), "2023/11/14 22:12:20 UTC");
  EXPECT_EQ(*w[0].Find("checking method"), "comparing to SessionExpireTime");
  EXPECT_EQ(*w[1].Find("expireTime"), "2023/11/14 22:12:20 UTC");
  EXPECT_EQ(*w[1].Find("checking method"),
            "comparing to SessionCreationTime + SessionTtlInSeconds");
}

TEST(ConvertTest, BuildsRecordsUnderTheirIds) {
  auto first = Session("s1", "ACTIVE");
  auto second = Session("s2", "TERMINATE");
  auto again = Session("s1", "TERMINATE");
  // `s1` comes twice, and the later summary wins: TERMINATE replaces ACTIVE. The id arrives as
  // text, and a sign is accepted in either direction, as `+7` below shows.
  auto got = ConvertFromTargetHostCollectionToSessionsCollection({first, second, again}, "-12");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, Collection(-12, {Record(again), Record(second)}));

  auto empty = ConvertFromTargetHostCollectionToSessionsCollection({}, "+7");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Collection(7, {}));
}

TEST(ConvertTest, Failures) {
  TargetHostSessionSummary no_id = Session("x", "ACTIVE");
  // A missing id and an empty one are different inputs; the cases use both and expect the same
  // error.
  no_id.SessionId.reset();
  struct Case {
    std::vector<TargetHostSessionSummary> sessions;
    std::optional<std::string> transaction_id;
    std::string_view want_error;
    std::string_view want_log;
  };
  // Some rows spell the message out and others use its constant, which ties the constants to their
  // exact text. 9223372036854775808 is one more than the largest int64 and counts as out of range,
  // while blanks, letters and a bare sign are invalid syntax. In the row with `a` and `no_id` the
  // first session is valid, yet the whole conversion fails.
  const Case kCases[] = {
      {{},
       std::nullopt,
       "transactionId in TargetHostCollection is nil or empty, failing conversion to "
       "SessionsCollection",
       "transactionId in TargetHostCollection is nil or empty, failing conversion to "
       "SessionsCollection"},
      {{}, "", kErrTransactionIdNilOrEmpty, kErrTransactionIdNilOrEmpty},
      {{}, "12a", "parsing \"12a\": invalid syntax", "Error converting TransactionId into integer"},
      {{}, " 12", "parsing \" 12\": invalid syntax", "Error converting TransactionId into integer"},
      {{}, "-", "parsing \"-\": invalid syntax", "Error converting TransactionId into integer"},
      {{},
       "9223372036854775808",
       "parsing \"9223372036854775808\": value out of range",
       "Error converting TransactionId into integer"},
      {{Session("", "ACTIVE")},
       "1",
       "encountered a nil or empty session id, failing to convert to SessionsCollection",
       "encountered a nil or empty session id, failing to convert to SessionsCollection"},
      {{Session("a", "ACTIVE"), no_id}, "1", kErrSessionIdNilOrEmpty, kErrSessionIdNilOrEmpty},
  };
  for (const Case& c : kCases) {
    pluginlogger::ScopedCapture cap;
    auto got = ConvertFromTargetHostCollectionToSessionsCollection(c.sessions, c.transaction_id);
    EXPECT_EQ(got.error().Text(), c.want_error) << c.want_error;
    auto logged = cap.With(c.want_log);
    // One entry for each failure, at error level. For a bad number the log text differs from the
    // error, so the table gives the two separately.
    ASSERT_EQ(logged.size(), 1u) << c.want_log;
    EXPECT_EQ(logged[0].level, logger::Level::kError);
  }
}

TEST(ConvertTest, TransactionIdRange) {
  EXPECT_EQ(*ParseTransactionId("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*ParseTransactionId("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // Leading zeros are plain decimal digits. Digit separators and a hex prefix are refused below,
  // as is the number one below the smallest int64.
  EXPECT_EQ(*ParseTransactionId("007"), 7);
  EXPECT_FALSE(ParseTransactionId("-9223372036854775809").ok());
  EXPECT_FALSE(ParseTransactionId("1_000").ok());
  EXPECT_FALSE(ParseTransactionId("0x10").ok());
}

}  // namespace
}  // namespace vezevodu::sessionrecordwrapper
