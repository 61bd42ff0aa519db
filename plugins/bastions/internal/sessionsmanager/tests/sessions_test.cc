/*
 * Exercises how a session's SSH key enters and leaves users' key files. UpdateSessionsCollection
 * merges a listed set of sessions into the collection stored on disk, SynchronizeSessions applies
 * the merged records to the key files, and the Cleanup functions sweep out what is still
 * installed. The record for each session carries state between these steps: its current state, a
 * details code and the key last installed, which a later pass needs to find an old entry. Neither
 * the merge nor the pass writes the collection file, so the workflow tests write the pass's result
 * back before they merge again. Nearly every test works on a TestHost, whose accounts and key
 * files stand in for the real machine, and compares file contents as well as records and log
 * lines.
 */
#include "plugins/bastions/internal/sessionsmanager/sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>

#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/journal/tests/step_file_ops.h"
#include "plugins/bastions/internal/keyfile/tests/test_keys.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "plugins/bastions/internal/sessionsmanager/tests/test_host.h"

namespace vezevodu::sessionsmanager {
namespace {

namespace fs = std::filesystem;
using bastionsdpsdk::TargetHostSessionSummary;
using sessionrecord::SessionRecord;
using sessionrecord::SessionsCollection;
using testhost::TestHost;
using testutil::ReadText;
using testutil::WriteText;

// The clock is fixed so that expiry does not depend on when the tests run. It counts seconds,
// while SessionExpireTime counts milliseconds, so every expiry value below is multiplied by 1000.
const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1700000000));
// One minute before kNow: (1700000000 - 60) * 1000 = 1699999940000. The LL suffix makes the
// product 64 bits wide, as it would not fit in 32.
constexpr int64_t kPastMs = (1700000000LL - 60) * 1000;

// Builds a session that passes the checks unless an argument spoils it: "ann" has an account and
// port 22 is among the served ones. The key is derived from the id, so "s1" gets "ssh-ed25519
// KEY-s1" and two sessions never share a key by accident. Tests that need equal or changed keys
// overwrite KeyDetails afterwards.
TargetHostSessionSummary Session(std::string id, std::string desired, std::string user = "ann",
                                 std::optional<int64_t> port = 22) {
  TargetHostSessionSummary s;
  // The id is copied, not moved, because it is read again below to make the key.
  s.SessionId = id;
  s.DesiredSessionState = std::move(desired);
  s.Port = port;
  s.SessionUserName = std::move(user);
  s.KeyDetails = "ssh-ed25519 KEY-" + id;
  return s;
}

// Gives the text a session is expected to have in a key file, made with the same KeyEntryOf and
// BuildSessionEntry that the library offers. The tests therefore check where entries are and
// whether they stay, not how an entry is spelled. Call it only for a session whose id and key can
// make an entry: EXPECT_TRUE records a failure but does not return, so the next line would still
// read the result.
std::string Entry(const TargetHostSessionSummary& s) {
  base::Result<KeyEntry> e = KeyEntryOf(s);
  EXPECT_TRUE(e.ok()) << e.error().Text();
  return BuildSessionEntry(*e);
}

// Builds a collection keyed by session id. The map is created even when no records are given,
// which differs from a default SessionsCollection, whose SessionRecords is unset. Every record
// needs a session id, and a later record replaces an earlier one with the same id.
SessionsCollection Collection(int64_t id, std::vector<SessionRecord> records) {
  SessionsCollection c;
  c.LatestTransactionID = id;
  c.SessionRecords.emplace();
  // The id can be read from a record that is being moved, because std::move only casts: nothing
  // leaves r until the assignment into the map slot runs, after the slot has been found.
  for (auto& r : records) (*c.SessionRecords)[*r.Session.SessionId] = std::move(r);
  return c;
}

// ---- UpdateSessionsCollection ----------------------------------------------------

class UpdateTest : public ::testing::Test {
 protected:
  TestHost host_;
  // Initialised from host_, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  const std::string map_ = host_.Path("state/sessions.json");
};

// With no collection file there is nothing to merge with, so each listed session becomes a record
// with empty state and details. Even the session that ran out a minute before kNow keeps its
// desired state "ACTIVE" here. Ending it is left to a pass that is given the time, as
// AnExpiredSessionIsNeverGranted shows.
TEST_F(UpdateTest, FirstUpdateTakesTheListAsItIs) {
  TargetHostSessionSummary expired = Session("old", "ACTIVE");
  expired.SessionExpireTime = kPastMs;
  pluginlogger::ScopedCapture cap;
  auto got = UpdateSessionsCollection(map_, {Session("s1", "ACTIVE"), expired}, "3", kNow);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->state_changed);
  EXPECT_EQ(got->collection, Collection(3, {SessionRecord{Session("s1", "ACTIVE"), "", ""},
                                            SessionRecord{expired, "", ""}}));
  EXPECT_TRUE(cap.Has("No session records found on disk, assuming first update"));
}

// A stored session that the new list omits is not dropped. Its desired state becomes "TERMINATE"
// while "ACTIVE" and "0000" stay, so the next pass still knows there is a key to remove. The newly
// listed session joins with empty state, and the collection takes the new transaction id, 4.
TEST_F(UpdateTest, MergesWithTheStoredCollection) {
  ASSERT_TRUE(sessionrecordwrapper::WriteSessionsCollectionToDisk(
                  map_, Collection(3, {SessionRecord{Session("s1", "ACTIVE"), "ACTIVE", "0000"}}))
                  .ok());
  auto got = UpdateSessionsCollection(map_, {Session("s2", "ACTIVE")}, "4", kNow);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->state_changed);
  EXPECT_EQ(got->collection,
            Collection(4, {SessionRecord{Session("s1", "TERMINATE"), "ACTIVE", "0000"},
                           SessionRecord{Session("s2", "ACTIVE"), "", ""}}));
}

// The transaction id arrives as optional text and is needed before any merging. Without one the
// whole update fails, and the error returned is the same text that is logged under "error".
TEST_F(UpdateTest, ConversionFailureIsReturned) {
  pluginlogger::ScopedCapture cap;
  auto got = UpdateSessionsCollection(map_, {Session("s1", "ACTIVE")}, std::nullopt, kNow);
  EXPECT_EQ(got.error().Text(),
            "transactionId in TargetHostCollection is nil or empty, failing conversion to "
            "SessionsCollection");
  auto logged =
      cap.With("Encountered error when converting from targetHostCollection to sessionsCollection");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("error"), got.error().Text());
}

TEST_F(UpdateTest, UndecodableFileIsMovedAsideAndTheUpdateGoesOn) {
  // The text stops inside the records map, so it can be read but not parsed. That is the line
  // between this test and UnreadableFileFailsTheUpdate: undecodable content is set aside, a failed
  // read is an error.
  WriteText(map_, "{\"latestTransactionID\": 9, \"existingSessionRecordsMap\": {");
  pluginlogger::ScopedCapture cap;
  auto got = UpdateSessionsCollection(map_, {Session("s1", "TERMINATE")}, "2", kNow);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->state_changed);
  EXPECT_EQ(got->collection, Collection(2, {SessionRecord{Session("s1", "TERMINATE"), "", ""}}));
  // The path is free after the update because the damaged file was renamed away and the update
  // itself writes no collection. Whoever calls it has to store the result.
  EXPECT_FALSE(fs::exists(map_));
  auto moved = cap.With("Sessions collection file cannot be decoded, moved it aside");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].level, logger::Level::kError);
  // The log line is the way to find the file again, so the test follows its "movedTo" path and
  // expects the original bytes there, unchanged.
  EXPECT_EQ(ReadText(*moved[0].Find("movedTo")),
            "{\"latestTransactionID\": 9, \"existingSessionRecordsMap\": {");
}

// A read failure must not pass for a first update, since a fresh collection would forget the
// sessions recorded earlier. The update fails, logs the error it returns and leaves what it found
// at the path in place.
TEST_F(UpdateTest, UnreadableFileFailsTheUpdate) {
  fs::create_directories(map_);  // a directory where the file should be
  pluginlogger::ScopedCapture cap;
  auto got = UpdateSessionsCollection(map_, {Session("s1", "ACTIVE")}, "2", kNow);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(cap.Has(got.error().Text()));
  EXPECT_TRUE(fs::is_directory(map_));
}

// ---- SynchronizeSessions ---------------------------------------------------------

class SyncTest : public ::testing::Test {
 protected:
  TestHost host_;
  // The ports a session may be granted on. Cases that need an unserved port use 2222.
  const std::set<int64_t> ports_ = {22, 2200};
  // "alice" has an account on the test host, so a refusal for her comes from this list and not
  // from a failed lookup, and her old entries can still be removed.
  const std::set<std::string> deny_ = {"alice"};
  const std::string pattern_ = ".ssh/authorized_keys";
};

// Runs one record at a time through a pass and compares the state, the details code, the flag and
// the user's file. The codes show which step stopped the session, so a case that changes its code
// usually means that the order of the checks changed.
TEST_F(SyncTest, StepTable) {
  const TargetHostSessionSummary no_port = Session("no-port", "ACTIVE", "ann", std::nullopt);
  TargetHostSessionSummary bad_id = Session("bad", "ACTIVE");
  // Only the id is replaced, so the key made from "bad" remains usable and the expected 11000 can
  // come from the id alone. Key files are read line by line, and a line break in an id would turn
  // the rest of it into a line of its own.
  bad_id.SessionId = "bad\nssh-rsa EVIL";
  TargetHostSessionSummary bad_key = Session("badkey", "ACTIVE");
  bad_key.KeyDetails = "ssh-rsa A\nssh-rsa EVIL";
  TargetHostSessionSummary no_key = Session("nokey", "ACTIVE");
  no_key.KeyDetails.reset();
  TargetHostSessionSummary empty_key = Session("emptykey", "ACTIVE");
  empty_key.KeyDetails = "";
  // The derived key is "ssh-ed25519 KEY-", which is not empty, so this session fails for its id
  // (11000) and not for its key (11001).
  TargetHostSessionSummary empty_id = Session("", "ACTIVE");
  // Gives a session two faults at once, so that the code returned tells which check runs first.
  // With user "alice" and port 22 the result is 9003, so the deny list comes before the key. With
  // user "zed" it is 11001 and not 9001, so the key comes before the account.
  const auto bad_key_for = [&](std::string user, std::optional<int64_t> port) {
    TargetHostSessionSummary s = bad_key;
    s.SessionUserName = std::move(user);
    s.Port = port;
    return s;
  };
  // Ending a session needs its key, so this one fails with 11001. The "PAUSED" session below has
  // no key either but keeps its state, because a desired state that is neither "ACTIVE" nor
  // "TERMINATE" asks for no change.
  TargetHostSessionSummary ended_no_key = Session("t", "TERMINATE");
  ended_no_key.KeyDetails.reset();
  TargetHostSessionSummary other_state_no_key = Session("q", "PAUSED");
  other_state_no_key.KeyDetails.reset();

  struct Case {
    std::string_view name;
    SessionRecord record;
    std::string preset_file;  // content of the user's file before the pass; "-": no file
    // Empty strings mean that the pass left the record untouched. This happens for a desired state
    // of "active", which is not the same as "ACTIVE".
    std::string want_state, want_details;
    std::string want_file;  // "-": no file
  };
  // A line that belongs to the user and to no session. It has to survive every case in which the
  // file exists, whether the entry is added, removed or refused.
  const std::string other = "ssh-rsa OWN\n";
  const auto with = [&](const TargetHostSessionSummary& s) { return other + Entry(s); };
  // The refused grants leave the file as it was, and a repeated grant adds no second entry. Ending
  // a session skips the port, deny list and shell checks, so a key can be removed even when it
  // could no longer be granted. It still needs a user name, an account, a key and a file. A file
  // without the entry counts as done ("DELETED"), but with no file at all the removal fails with
  // 10004.
  const Case kCases[] = {
      {"no port", {no_port, "", ""}, other, "FAILED", "8000", other},
      {"port not served",
       {Session("p", "ACTIVE", "ann", 2222), "", ""},
       "-",
       "FAILED",
       "8001",
       "-"},
      {"no user name", {Session("u", "ACTIVE", ""), "", ""}, "-", "FAILED", "9002", "-"},
      {"denied user", {Session("d", "ACTIVE", "alice"), "", ""}, "-", "FAILED", "9003", "-"},
      {"unknown user", {Session("x", "ACTIVE", "zed"), "", ""}, "-", "FAILED", "9001", "-"},
      {"shell not installed", {Session("n", "ACTIVE", "nosh"), "", ""}, "-", "FAILED", "9004", "-"},
      {"session id with a line break", {bad_id, "", ""}, "-", "FAILED", "11000", "-"},
      {"key with a line break", {bad_key, "", ""}, other, "FAILED", "11001", other},
      // An id or key that cannot make an entry fails before the file is created.
      {"no key details", {no_key, "", ""}, "-", "FAILED", "11001", "-"},
      {"empty key details", {empty_key, "", ""}, "-", "FAILED", "11001", "-"},
      {"empty session id", {empty_id, "", ""}, "-", "FAILED", "11000", "-"},
      // The port, the user name and the deny list are checked before the id and the key;
      // the user's account after them.
      {"no port, key with a line break",
       {bad_key_for("ann", std::nullopt), "", ""},
       "-",
       "FAILED",
       "8000",
       "-"},
      {"no user name, key with a line break",
       {bad_key_for("", 22), "", ""},
       "-",
       "FAILED",
       "9002",
       "-"},
      {"denied user, key with a line break",
       {bad_key_for("alice", 22), "", ""},
       "-",
       "FAILED",
       "9003",
       "-"},
      {"unknown user, key with a line break",
       {bad_key_for("zed", 22), "", ""},
       "-",
       "FAILED",
       "11001",
       "-"},
      {"added",
       {Session("a", "ACTIVE"), "", ""},
       other,
       "ACTIVE",
       "0000",
       with(Session("a", "ACTIVE"))},
      {"added to a new file",
       {Session("a", "ACTIVE"), "", ""},
       "-",
       "ACTIVE",
       "0000",
       Entry(Session("a", "ACTIVE"))},
      {"already there",
       {Session("a", "ACTIVE"), "ACTIVE", "0000"},
       with(Session("a", "ACTIVE")),
       "ACTIVE",
       "0000",
       with(Session("a", "ACTIVE"))},
      {"removed",
       {Session("t", "TERMINATE"), "ACTIVE", "0000"},
       with(Session("t", "TERMINATE")),
       "DELETED",
       "0000",
       other},
      {"not there to remove",
       {Session("t", "TERMINATE"), "ACTIVE", "0000"},
       other,
       "DELETED",
       "0000",
       other},
      {"terminated on a port no longer served",
       {Session("t", "TERMINATE", "ann", 2222), "ACTIVE", "0000"},
       with(Session("t", "TERMINATE", "ann", 2222)),
       "DELETED",
       "0000",
       other},
      {"terminated without a port",
       {Session("t", "TERMINATE", "ann", std::nullopt), "ACTIVE", "0000"},
       with(Session("t", "TERMINATE", "ann", std::nullopt)),
       "DELETED",
       "0000",
       other},
      {"terminated for a denied user",
       {Session("t", "TERMINATE", "alice"), "ACTIVE", "0000"},
       with(Session("t", "TERMINATE", "alice")),
       "DELETED",
       "0000",
       other},
      {"terminated for a user without a listed shell",
       {Session("t", "TERMINATE", "nosh"), "ACTIVE", "0000"},
       with(Session("t", "TERMINATE", "nosh")),
       "DELETED",
       "0000",
       other},
      {"terminated without a user name",
       {Session("t", "TERMINATE", ""), "ACTIVE", "0000"},
       other,
       "FAILED",
       "9002",
       other},
      {"terminated for a user who is gone",
       {Session("t", "TERMINATE", "zed"), "ACTIVE", "0000"},
       "-",
       "FAILED",
       "9001",
       "-"},
      {"terminated without key details",
       {ended_no_key, "ACTIVE", "0000"},
       other,
       "FAILED",
       "11001",
       other},
      {"unknown desired state without key details",
       {other_state_no_key, "ACTIVE", "0000"},
       other,
       "ACTIVE",
       "0000",
       other},
      {"terminated, file missing",
       {Session("t", "TERMINATE"), "ACTIVE", "0000"},
       "-",
       "FAILED",
       "10004",
       "-"},
      {"unknown desired state",
       {Session("q", "PAUSED"), "ACTIVE", "0000"},
       with(Session("q", "PAUSED")),
       "ACTIVE",
       "0000",
       with(Session("q", "PAUSED"))},
      {"desired state compared exactly", {Session("q", "active"), "", ""}, other, "", "", other},
  };
  for (const Case& c : kCases) {
    const std::string user = c.record.Session.SessionUserName.value_or("");
    // A session without a user name has no file of its own. Ann's is watched in its place, to show
    // that the pass does not fall back to another user.
    const std::string file = user.empty() ? host_.KeysFile("ann") : host_.KeysFile(user);
    // All cases share one host, so an entry left by the previous case for the same user has to go
    // first. The whole directory is removed, which makes the "-" cases begin without .ssh too.
    fs::remove_all(host_.Home(user.empty() ? "ann" : user) + "/.ssh");
    if (c.preset_file != "-") WriteText(file, c.preset_file);

    pluginlogger::ScopedCapture cap;
    SyncResult got = SynchronizeSessions(ports_, deny_, pattern_, Collection(5, {c.record}),
                                         ResolveAuthorizedKeysFilePath);
    // An assertion and not an expectation, because the next line dereferences begin().
    ASSERT_EQ(got.collection.SessionRecords->size(), 1u) << c.name;
    const SessionRecord& r = got.collection.SessionRecords->begin()->second;
    EXPECT_EQ(r.Session, c.record.Session) << c.name;
    EXPECT_EQ(r.CurrentState, c.want_state) << c.name;
    EXPECT_EQ(r.LifecycleDetails, c.want_details) << c.name;
    // The flag is not a sign that a record changed: granting and removing leave it false, and of
    // these cases just the failing ones set it. An expiry found by the pass sets it as well, but
    // no time is given here.
    EXPECT_EQ(got.state_changed, c.want_state == "FAILED") << c.name;
    EXPECT_EQ(got.collection.LatestTransactionID, 5) << c.name;
    if (c.want_file == "-") {
      EXPECT_FALSE(fs::exists(file)) << c.name;
    } else {
      EXPECT_EQ(ReadText(file), c.want_file) << c.name;
    }
  }
}

// Three sessions fail at different checks in one pass, and each must leave exactly one line of its
// own with the fields needed to find the session. The third record gives no state or details and
// relies on the defaults.
TEST_F(SyncTest, FailureLogs) {
  pluginlogger::ScopedCapture cap;
  SynchronizeSessions(ports_, deny_, pattern_,
                      Collection(1, {SessionRecord{Session("p", "ACTIVE", "ann", 2222), "", ""},
                                     SessionRecord{Session("d", "ACTIVE", "alice"), "", ""},
                                     SessionRecord{Session("n", "ACTIVE", "ann", std::nullopt)}}),
                      ResolveAuthorizedKeysFilePath);
  auto port = cap.With("Invalid port value requested");
  ASSERT_EQ(port.size(), 1u);
  // The trailing space is part of the key this line is looked up by. The line for a nil port is
  // looked up without it.
  EXPECT_EQ(*port[0].Find("sessionID "), "p");
  EXPECT_EQ(*port[0].Find("port"), "2222");
  EXPECT_EQ(*port[0].Find("error"), "invalid port value requested, error code = 8001");
  auto denied = cap.With("Session username is in DenyUsers");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(*denied[0].Find("SessionUserName"), "alice");
  auto nil = cap.With("Port value is nil");
  ASSERT_EQ(nil.size(), 1u);
  EXPECT_EQ(*nil[0].Find("sessionID"), "n");
  EXPECT_EQ(*nil[0].Find("error"), "port value is nil, error code = 8000");
}

TEST_F(SyncTest, DenyUsersAreComparedExactly) {
  // The daemon's deny list is lower-cased; a session for "Alice" is not refused by it (and
  // then fails because no such account exists).
  SyncResult got = SynchronizeSessions(
      ports_, deny_, pattern_, Collection(1, {SessionRecord{Session("c", "ACTIVE", "Alice")}}),
      ResolveAuthorizedKeysFilePath);
  // The code tells which check answered. A match with the deny list would give 9003, while 9001
  // means that the name got past the list and no account was found.
  EXPECT_EQ(got.collection.SessionRecords->at("c").LifecycleDetails, "9001");
}

TEST_F(SyncTest, ResolverIsCalledWithTheUserCheckOnlyWhenGranting) {
  std::vector<std::pair<std::string, bool>> calls;
  // Records each call and then fails, so no key file is touched and the flag passed for each
  // session is all that matters.
  AuthorizedKeysFileResolver resolver = [&](const KeyEntry& e, const std::string& pattern,
                                            bool check) -> base::Result<std::string> {
    EXPECT_EQ(pattern, pattern_);
    calls.emplace_back(e.session_id(), check);
    return customerror::ErrResolveAuthorizedKeysFile();
  };
  SyncResult got = SynchronizeSessions(ports_, deny_, pattern_,
                                       Collection(1, {SessionRecord{Session("a", "ACTIVE")},
                                                      SessionRecord{Session("t", "TERMINATE")},
                                                      SessionRecord{Session("u", "OTHER")}}),
                                       resolver);
  // Just the "TERMINATE" session is resolved without the user check. A desired state the pass does
  // not know, "OTHER", is resolved with the check, like a grant. The calls come in the order of
  // the session ids.
  EXPECT_EQ(calls,
            (std::vector<std::pair<std::string, bool>>{{"a", true}, {"t", false}, {"u", true}}));
  // The unknown desired state fails here as well, although it asks for no change: the path is
  // resolved before the desired state decides what to do, and a resolver error ends the session's
  // turn.
  for (const auto& [id, r] : *got.collection.SessionRecords) {
    EXPECT_EQ(r.CurrentState, "FAILED") << id;
    EXPECT_EQ(r.LifecycleDetails, "9000") << id;
  }
  EXPECT_TRUE(got.state_changed);
}

// A session whose id or key cannot make an entry never reaches a file: its user's files are
// not resolved, and the step it stops logs the check's error.
TEST_F(SyncTest, AnEntryThatCannotBeMadeResolvesNoFile) {
  TargetHostSessionSummary grant = Session("xrid1.grant", "ACTIVE");
  grant.KeyDetails.reset();
  TargetHostSessionSummary revoke = Session("xrid1.revoke", "TERMINATE");
  revoke.SessionId = "xrid1.revoke\nssh-rsa EVIL";
  TargetHostSessionSummary paused = Session("xrid1.paused", "PAUSED");
  paused.KeyDetails = "";
  std::vector<std::string> resolved;
  // Notes the session and then resolves as usual, so a session that did get this far would go on
  // to a real file and fail the checks below too.
  const AuthorizedKeysFileResolver resolver = [&](const KeyEntry& e, const std::string& pattern,
                                                  bool check) {
    resolved.push_back(e.session_id());
    return ResolveAuthorizedKeysFilePath(e, pattern, check);
  };
  pluginlogger::ScopedCapture cap;
  SyncResult got = SynchronizeSessions(
      ports_, deny_, pattern_,
      Collection(1, {SessionRecord{grant}, SessionRecord{revoke, "ACTIVE", "0000"},
                     SessionRecord{paused, "ACTIVE", "0000"}}),
      resolver);
  EXPECT_TRUE(resolved.empty());
  // Not even the directory may appear: the id and key are checked before anything is created in
  // the user's home.
  EXPECT_FALSE(fs::exists(host_.Home("ann") + "/.ssh"));
  std::map<std::string, std::pair<std::string, std::string>> states;
  for (const auto& [id, r] : *got.collection.SessionRecords) {
    states[id] = {r.CurrentState, r.LifecycleDetails};
  }
  // The record is stored under the full id, line break included. The paused session has an empty
  // key, yet it keeps "ACTIVE" and "0000", because nothing has to be written or removed for it.
  EXPECT_EQ(states, (std::map<std::string, std::pair<std::string, std::string>>{
                        {"xrid1.grant", {"FAILED", "11001"}},
                        {"xrid1.paused", {"ACTIVE", "0000"}},
                        {*revoke.SessionId, {"FAILED", "11000"}}}));
  // Exactly one line per message also shows that the paused session logs neither. The text for
  // 11000 speaks of a nil id although this one is present with a line break in it: the same error
  // stands for an id that is absent and one that cannot be used.
  for (const auto& [message, want] :
       {std::pair{"Error in AddSSHKey",
                  "unable to create SSHKeyBlock, KeyDetails is nil, error "
                  "code = 11001"},
        std::pair{"Error in RemoveSSHKey",
                  "unable to create SSHKeyBlock, SessionId is nil, error code = 11000"}}) {
    const auto logged = cap.With(message);
    ASSERT_EQ(logged.size(), 1u) << message;
    EXPECT_EQ(*logged[0].Find("error"), want) << message;
  }
}

TEST_F(SyncTest, EmptyCollection) {
  // SessionRecords is left unset here, not merely empty. The pass must accept that and return a
  // map that exists, as the dereference below relies on it.
  SessionsCollection none;
  none.LatestTransactionID = 12;
  SyncResult got =
      SynchronizeSessions(ports_, deny_, pattern_, none, ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(got.collection.LatestTransactionID, 12);
  EXPECT_TRUE(got.collection.SessionRecords->empty());
  EXPECT_FALSE(got.state_changed);
}

// A session that recovers moves from "FAILED" to "ACTIVE" without raising the flag. A caller that
// needs to notice recoveries has to compare the records.
TEST_F(SyncTest, SuccessAfterFailureDoesNotSetTheFlag) {
  SyncResult got =
      SynchronizeSessions(ports_, deny_, pattern_,
                          Collection(1, {SessionRecord{Session("a", "ACTIVE"), "FAILED", "10002"}}),
                          ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(got.collection.SessionRecords->at("a").CurrentState, "ACTIVE");
  EXPECT_FALSE(got.state_changed);
}

TEST_F(SyncTest, AFaultInOneSessionStaysWithThatSession) {
  // The faulty sessions sort first: the pass must go on past them.
  const TargetHostSessionSummary resolve = Session("a-resolve", "ACTIVE");
  const TargetHostSessionSummary add = Session("b-add", "ACTIVE", "bob");
  const TargetHostSessionSummary remove = Session("c-remove", "TERMINATE", "alice");
  const TargetHostSessionSummary grant = Session("d-grant", "ACTIVE");
  const TargetHostSessionSummary revoke = Session("e-revoke", "TERMINATE");
  // Ann's file starts with the entry that is to be revoked. Bob gets no file, so his session fails
  // while a new one is being made, and alice's fails while an entry is being taken out.
  WriteText(host_.KeysFile("ann"), Entry(revoke));
  WriteText(host_.KeysFile("alice"), Entry(remove));
  // An allocation fails while a session's path is resolved, or in the middle of rewriting
  // bob's or alice's file.
  const AuthorizedKeysFileResolver resolver = [](const KeyEntry& e, const std::string& pattern,
                                                 bool check) {
    if (e.session_id() == "a-resolve") throw std::bad_alloc();
    return ResolveAuthorizedKeysFilePath(e, pattern, check);
  };
  // The pass receives a pointer to this object, so it has to live until the call returns.
  journal::testing::StepFileOps ops;
  ops.rewrite = journal::testing::StepFileOps::Midway([&](const std::string& p) -> base::Error {
    // Ann's file is not named, so the two sessions after the faulty ones can finish. Returning an
    // empty error lets the rewrite continue.
    if (p == host_.KeysFile("bob") || p == host_.KeysFile("alice")) throw std::bad_alloc();
    return {};
  });
  pluginlogger::ScopedCapture cap;
  SyncResult got = SynchronizeSessions(
      ports_, {}, pattern_,
      Collection(3, {SessionRecord{resolve}, SessionRecord{add}, SessionRecord{remove},
                     SessionRecord{grant}, SessionRecord{revoke, "ACTIVE", "0000"}}),
      resolver, {}, {.file_ops = &ops});
  // Each code names the step in which the exception surfaced: 9000 for resolving, 10002 for adding
  // and 10005 for removing. An exception is thus reported like an ordinary failure of that step.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"a-resolve", {"FAILED", "9000"}},
      {"b-add", {"FAILED", "10002"}},
      {"c-remove", {"FAILED", "10005"}},
      {"d-grant", {"ACTIVE", "0000"}},
      {"e-revoke", {"DELETED", "0000"}}};
  std::map<std::string, std::pair<std::string, std::string>> states;
  for (const auto& [id, r] : *got.collection.SessionRecords) {
    states[id] = {r.CurrentState, r.LifecycleDetails};
  }
  EXPECT_EQ(states, want);
  EXPECT_TRUE(got.state_changed);
  EXPECT_EQ(got.collection.LatestTransactionID, 3);
  // The grant sorts before the revocation, so for a moment the file holds both entries. At the end
  // just the granted one is left, which shows that each rewrite starts from what the previous
  // session wrote.
  EXPECT_EQ(ReadText(host_.KeysFile("ann")), Entry(grant));
  auto faults = cap.With("Unexpected failure while synchronizing session");
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(*faults[0].Find("sessionId"), "a-resolve");
  // The exception's own text follows a prefix that says what was being done.
  EXPECT_EQ(*faults[0].Find("error"), "synchronizing the session: std::bad_alloc");
}

// A session can be listed again with another key or user while the old entry is still installed.
// The pass must remove the old entry, found through the recorded user and key, before it installs
// the new one. All cases use the id "S", so the id alone does not tell the entries apart.
TEST_F(SyncTest, AChangedSessionLosesTheKeyItHadInstalled) {
  const std::string own = "ssh-rsa OWN\n";
  const auto listed = [](std::string desired, std::string user, std::string key) {
    TargetHostSessionSummary s = Session("S", std::move(desired), std::move(user));
    s.KeyDetails = std::move(key);
    return s;
  };
  // Installed: ann's file holds S with K1, and the record says so.
  const TargetHostSessionSummary k1 = listed("ACTIVE", "ann", "ssh-ed25519 K1");
  struct Case {
    std::string name;
    TargetHostSessionSummary now;                          // as the data plane lists it now
    std::optional<sessionrecord::InstalledKey> installed;  // as recorded
    bool ann_file = true;                                  // ann's file exists
    std::string want_state, want_details;
    std::string want_ann, want_bob;  // "-": no file
    // What the record must say afterwards. It has to match what is in the files, because the next
    // change looks there for the entry to remove.
    std::optional<sessionrecord::InstalledKey> want_installed;
  };
  const sessionrecord::InstalledKey ann_k1{"ann", "ssh-ed25519 K1"};
  // The old key goes even if the new one is then refused (9003), and in that case nothing stays
  // recorded as installed. A recorded user whose file does not exist has nothing left to remove,
  // so the switch to bob goes on. If the old key cannot be located, with no user name or no
  // account, the session fails, keeps its old record and gets no new key: ann's file still holds
  // K1 and not K2.
  const Case kCases[] = {
      {"key changed", listed("ACTIVE", "ann", "ssh-ed25519 K2"), ann_k1, true, "ACTIVE", "0000",
       own + Entry(listed("ACTIVE", "ann", "ssh-ed25519 K2")), "-",
       sessionrecord::InstalledKey{"ann", "ssh-ed25519 K2", false}},
      {"user changed", listed("ACTIVE", "bob", "ssh-ed25519 K1"), ann_k1, true, "ACTIVE", "0000",
       own, Entry(listed("ACTIVE", "bob", "ssh-ed25519 K1")),
       sessionrecord::InstalledKey{"bob", "ssh-ed25519 K1", false}},
      {"key changed and ended", listed("TERMINATE", "ann", "ssh-ed25519 K2"), ann_k1, true,
       "DELETED", "0000", own, "-", std::nullopt},
      {"key changed to one the checks refuse", listed("ACTIVE", "alice", "ssh-ed25519 K2"), ann_k1,
       true, "FAILED", "9003", own, "-", std::nullopt},
      {"unchanged", k1, ann_k1, true, "ACTIVE", "0000", own + Entry(k1), "-", ann_k1},
      {"installed file gone", listed("ACTIVE", "bob", "ssh-ed25519 K1"), ann_k1, false, "ACTIVE",
       "0000", "-", Entry(listed("ACTIVE", "bob", "ssh-ed25519 K1")),
       sessionrecord::InstalledKey{"bob", "ssh-ed25519 K1", false}},
      {"installed key without a user", listed("ACTIVE", "ann", "ssh-ed25519 K2"),
       sessionrecord::InstalledKey{"", "ssh-ed25519 K1"}, true, "FAILED", "9002", own + Entry(k1),
       "-", sessionrecord::InstalledKey{"", "ssh-ed25519 K1"}},
      {"installed user gone from the host", listed("ACTIVE", "ann", "ssh-ed25519 K2"),
       sessionrecord::InstalledKey{"zed", "ssh-ed25519 K1"}, true, "FAILED", "9001",
       own + Entry(k1), "-", sessionrecord::InstalledKey{"zed", "ssh-ed25519 K1"}},
  };
  for (const Case& c : kCases) {
    // Each case gets a host of its own, because both users' files are checked and an entry from an
    // earlier case would show up in either of them.
    TestHost host;
    if (c.ann_file) WriteText(host.KeysFile("ann"), own + Entry(k1));
    SessionRecord record{c.now, "ACTIVE", "0000", c.installed};
    SyncResult got = SynchronizeSessions(ports_, deny_, pattern_, Collection(2, {record}),
                                         ResolveAuthorizedKeysFilePath);
    const SessionRecord& r = got.collection.SessionRecords->at("S");
    EXPECT_EQ(r.CurrentState, c.want_state) << c.name;
    EXPECT_EQ(r.LifecycleDetails, c.want_details) << c.name;
    EXPECT_EQ(r.Installed, c.want_installed) << c.name;
    // Both files are checked in every case, so a key that is written for the wrong user, or stays
    // with the old one, is noticed.
    for (const auto& [user, want] : {std::pair{"ann", c.want_ann}, std::pair{"bob", c.want_bob}}) {
      const std::string file = host.KeysFile(user);
      EXPECT_EQ(fs::exists(file) ? ReadText(file) : "-", want) << c.name << ": " << user;
    }
  }
}

// A session opened with a key that the user already had: the pass that grants it records
// that the key was there before, and the pass that ends it leaves the user's own line and
// reports the session "DELETED".
TEST_F(SyncTest, AKeyTheUserAlreadyHadOutlivesTheSession) {
  const std::string own = std::string(keyfile::testkeys::kEd25519) + "\n";
  TargetHostSessionSummary s = Session("xrid1.own", "ACTIVE");
  // The very same key as the line already in ann's file, so that the text of the key cannot tell
  // the user's line from the session's entry.
  s.KeyDetails = std::string(keyfile::testkeys::kEd25519);
  WriteText(host_.KeysFile("ann"), own);
  SyncResult got =
      SynchronizeSessions(ports_, deny_, pattern_, Collection(1, {SessionRecord{s, "", ""}}),
                          ResolveAuthorizedKeysFilePath);
  // The first round checks the grant and then runs the pass again, and the second checks the
  // result of that. The last field of Installed must still be true then, although the file by now
  // holds the session's own entry too: a second pass must not recompute it.
  for (int pass = 0; pass < 2; ++pass) {  // granted, then confirmed
    // Refers into got.collection, so it must not be used after got is replaced at the end of the
    // first round.
    const SessionRecord& r = got.collection.SessionRecords->at("xrid1.own");
    ASSERT_EQ(r.CurrentState, "ACTIVE") << pass;
    EXPECT_EQ(r.Installed, (sessionrecord::InstalledKey{"ann", *s.KeyDetails, true})) << pass;
    EXPECT_EQ(ReadText(host_.KeysFile("ann")), own + Entry(s)) << pass;
    if (pass == 0) {
      got = SynchronizeSessions(ports_, deny_, pattern_, got.collection,
                                ResolveAuthorizedKeysFilePath);
    }
  }
  // A copy of the granted record, so it still carries the installed key and the mark that the user
  // had it before. Setting the desired state by hand takes the place of a merge with a list that
  // ends the session.
  SessionRecord ended = got.collection.SessionRecords->at("xrid1.own");
  ended.Session.DesiredSessionState = "TERMINATE";
  got = SynchronizeSessions(ports_, deny_, pattern_, Collection(2, {ended}),
                            ResolveAuthorizedKeysFilePath);
  const SessionRecord& r = got.collection.SessionRecords->at("xrid1.own");
  EXPECT_EQ(r.CurrentState, "DELETED");
  EXPECT_EQ(r.LifecycleDetails, "0000");
  EXPECT_FALSE(r.Installed.has_value());
  // The session's entry is gone and the user's own line with the same key remains, so the removal
  // cannot simply drop every line with that key.
  EXPECT_EQ(ReadText(host_.KeysFile("ann")), own);
}

// Two sessions of one user with one key, one ended and one live: the ended one's entry goes
// in the first pass, the live one's stays, and later passes change nothing.
TEST_F(SyncTest, TwoSessionsWithOneKeyLeaveEachOtherAlone) {
  const std::string key(keyfile::testkeys::kEd25519);
  TargetHostSessionSummary ended = Session("xrid1.ended", "TERMINATE");
  TargetHostSessionSummary live = Session("xrid1.live", "ACTIVE");
  ended.KeyDetails = live.KeyDetails = key;
  const std::string own = "ssh-rsa OWN\n";
  // Both entries hold the same key and differ by session. Removing by key alone would take the
  // live session's access away together with the ended one's.
  WriteText(host_.KeysFile("ann"), own + Entry(ended) + Entry(live));
  SessionsCollection c = Collection(
      1, {SessionRecord{ended, "ACTIVE", "0000", sessionrecord::InstalledKey{"ann", key, false}},
          SessionRecord{live, "ACTIVE", "0000", sessionrecord::InstalledKey{"ann", key, false}}});
  // The first pass removes the ended entry. The next two meet a record that is "DELETED" but still
  // wants "TERMINATE", find nothing to remove and must neither report a failure nor touch the live
  // entry.
  for (int pass = 0; pass < 3; ++pass) {
    c = SynchronizeSessions(ports_, deny_, pattern_, c, ResolveAuthorizedKeysFilePath).collection;
    EXPECT_EQ(c.SessionRecords->at("xrid1.ended").CurrentState, "DELETED") << pass;
    EXPECT_EQ(c.SessionRecords->at("xrid1.live").CurrentState, "ACTIVE") << pass;
    EXPECT_EQ(ReadText(host_.KeysFile("ann")), own + Entry(live)) << pass;
  }
}

// Given the time, a pass never grants a session that has run out by then: it ends with no
// key written, whether or not the user has a key file yet, and the flag is set.
TEST_F(SyncTest, AnExpiredSessionIsNeverGranted) {
  TargetHostSessionSummary live = Session("xrid1.live", "ACTIVE");
  // One hour after kNow, 1700003600000 in milliseconds, so this session is granted in the same
  // pass that ends the other.
  live.SessionExpireTime = (1700000000LL + 3600) * 1000;
  TargetHostSessionSummary gone = Session("xrid1.gone", "ACTIVE");
  gone.SessionExpireTime = kPastMs;
  for (const bool file_exists : {false, true}) {
    SCOPED_TRACE(file_exists ? "with a key file" : "without a key file");
    // The first round leaves the live session's entry behind, and the second must start from its
    // own content. Where there is no file, fs::remove does nothing.
    fs::remove(host_.KeysFile("ann"));
    if (file_exists) WriteText(host_.KeysFile("ann"), "ssh-rsa OWN\n");
    // "gone" sorts first: its end is decided before the live grant creates the file.
    SyncResult got = SynchronizeSessions(
        ports_, deny_, pattern_,
        Collection(1, {SessionRecord{gone, "", ""}, SessionRecord{live, "", ""}}),
        ResolveAuthorizedKeysFilePath, {}, {.now = kNow});
    const SessionRecord& ended = got.collection.SessionRecords->at("xrid1.gone");
    EXPECT_EQ(ended.Session.DesiredSessionState, "TERMINATE");
    // Without a key file this is still "DELETED" and not a failure with 10004: the session was
    // never granted, so there is nothing to look for.
    EXPECT_EQ(ended.CurrentState, "DELETED");
    EXPECT_EQ(ended.LifecycleDetails, "0000");
    EXPECT_EQ(ended.Installed, std::nullopt);
    EXPECT_EQ(got.collection.SessionRecords->at("xrid1.live").CurrentState, "ACTIVE");
    // Set although no session failed, because the pass itself changed a desired state to
    // "TERMINATE". This is the exception to what StepTable shows for deletions.
    EXPECT_TRUE(got.state_changed);
    EXPECT_EQ(ReadText(host_.KeysFile("ann")),
              std::string(file_exists ? "ssh-rsa OWN\n" : "") + Entry(live));
  }
}

// A pass limited to some sessions leaves the other records, and their keys, as they are.
TEST_F(SyncTest, APassLimitedToSomeSessionsLeavesTheOthersAlone) {
  // The two sessions outside the limit would both change in a full pass, one losing its entry and
  // one gaining one. Records and a file that stay the same therefore prove that they were skipped.
  const TargetHostSessionSummary ended = Session("xrid1.ended", "TERMINATE");
  const TargetHostSessionSummary other = Session("xrid1.other", "TERMINATE");
  const TargetHostSessionSummary fresh = Session("xrid1.fresh", "ACTIVE");
  WriteText(host_.KeysFile("ann"), Entry(ended) + Entry(other));
  // Passed by pointer, so the set has to outlive the call.
  const std::set<std::string> only = {"xrid1.ended"};
  SessionsCollection c =
      Collection(1, {SessionRecord{ended, "ACTIVE", "0000"}, SessionRecord{other, "ACTIVE", "0000"},
                     SessionRecord{fresh, "", ""}});
  SyncResult got = SynchronizeSessions(ports_, deny_, pattern_, c, ResolveAuthorizedKeysFilePath,
                                       {}, {.only = &only});
  EXPECT_EQ(got.collection.SessionRecords->at("xrid1.ended").CurrentState, "DELETED");
  EXPECT_EQ(got.collection.SessionRecords->at("xrid1.other"), c.SessionRecords->at("xrid1.other"));
  EXPECT_EQ(got.collection.SessionRecords->at("xrid1.fresh"), c.SessionRecords->at("xrid1.fresh"));
  EXPECT_EQ(ReadText(host_.KeysFile("ann")), Entry(other));
}

TEST_F(UpdateTest, ARecordOfAnOlderFileStillHasItsKeyRemovedWhenTheKeyChanges) {
  // Written before records kept the installed key: an "ACTIVE" record says only which
  // session it is.
  WriteText(map_, R"({"latestTransactionID": 1, "existingSessionRecordsMap": {"S": {
      "sessionDetails": {"sessionId": "S", "desiredSessionState": "ACTIVE", "port": 22,
                         "sessionUserName": "ann", "keyDetails": "ssh-ed25519 K1"},
      "sessionState": "ACTIVE", "lifecycleDetails": "0000"}}})");
  TargetHostSessionSummary k1 = Session("S", "ACTIVE");
  k1.KeyDetails = "ssh-ed25519 K1";
  TargetHostSessionSummary k2 = k1;
  k2.KeyDetails = "ssh-ed25519 K2";
  // The file matches the old record: the user's line, then the entry with K1. The merge has to
  // take the installed key from the stored session itself, before the listed K2 replaces it.
  WriteText(host_.KeysFile("ann"), "own\n" + Entry(k1));
  auto merged = UpdateSessionsCollection(map_, {k2}, "2", kNow);
  ASSERT_TRUE(merged.ok()) << merged.error().Text();
  SyncResult got = SynchronizeSessions({22}, {}, ".ssh/authorized_keys", merged->collection,
                                       ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(ReadText(host_.KeysFile("ann")), "own\n" + Entry(k2));
  // Storing the outcome is what lets the next merge see which key was installed. From here on the
  // record names it and no longer relies on the "ACTIVE" state.
  ASSERT_TRUE(sessionrecordwrapper::WriteSessionsCollectionToDisk(map_, got.collection).ok());
  // The next change finds the key it needs in the file.
  auto again = UpdateSessionsCollection(map_, {k1}, "3", kNow);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->collection.SessionRecords->at("S").Installed,
            (sessionrecord::InstalledKey{"ann", "ssh-ed25519 K2", false}));
  // The result is ignored because the file is what counts: K2 must be out and K1 back in, with the
  // user's line still first.
  SynchronizeSessions({22}, {}, ".ssh/authorized_keys", again->collection,
                      ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(ReadText(host_.KeysFile("ann")), "own\n" + Entry(k1));
}

// One pass of the workflow over the collection file: merge the list, apply it, write the
// outcome back.
SyncResult Pass(const std::string& map, const std::vector<TargetHostSessionSummary>& listed,
                const std::string& transaction_id) {
  // Checked with EXPECT_TRUE because the ASSERT macros can be used only in functions that return
  // void. If the merge fails, the lines below still read its result.
  auto merged = UpdateSessionsCollection(map, listed, transaction_id, kNow);
  EXPECT_TRUE(merged.ok()) << merged.error().Text();
  SyncResult got = SynchronizeSessions({22}, {}, ".ssh/authorized_keys", merged->collection,
                                       ResolveAuthorizedKeysFilePath);
  // Either half can find something to report on its own: the merge when the list changes, the pass
  // when a session fails or expires. The caller gets one answer for both.
  got.state_changed = got.state_changed || merged->state_changed;
  // Written after the keys were handled, so the file describes what was done and the next merge
  // can drop sessions that ended as "DELETED".
  EXPECT_TRUE(sessionrecordwrapper::WriteSessionsCollectionToDisk(map, got.collection).ok());
  return got;
}

// A removal fails (the file is above the size limit) and the service then stops listing
// the session: the record stays, every pass and Stop's sweep try again, and once the cause
// is gone the key is removed, reported, and only then forgotten. Records of older files
// do not say which key they installed; a failed removal is enough there.
TEST_F(UpdateTest, AFailedRemovalIsRetriedAfterTheServiceOmitsTheSession) {
  const TargetHostSessionSummary ended = Session("xrid1.ended", "TERMINATE");
  const TargetHostSessionSummary other = Session("xrid1.other", "ACTIVE", "bob");
  for (const bool recorded : {true, false}) {
    const std::string name = recorded ? "installed key recorded" : "older file";
    TestHost host;
    const std::string map = host.Path("state/sessions.json");
    const std::string file = host.KeysFile("ann");
    const std::string content = "own\n" + Entry(ended);
    WriteText(file, content);
    // Grows the file to 2^40 bytes without writing data, so that reading it fails. The off_t
    // operand makes the shift 64 bits wide, since shifting a plain int by 40 is undefined. Cutting
    // the file back to content.size() later restores the original text exactly.
    ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 40), 0);
    SessionRecord failed{ended, "FAILED", "10004"};
    if (recorded) failed.Installed = sessionrecord::InstalledKey{"ann", *ended.KeyDetails};
    ASSERT_TRUE(
        sessionrecordwrapper::WriteSessionsCollectionToDisk(map, Collection(2, {failed})).ok());

    // The list names just bob's session. An omitted session normally ends and is forgotten, but
    // this one failed and its key may still be in the file, so its record has to stay.
    SyncResult got = Pass(map, {other}, "3");
    ASSERT_EQ(got.collection.SessionRecords->count("xrid1.ended"), 1u) << name;
    // The whole record is compared: another failed attempt must give the same state and code, and
    // must not lose the installed key where one is recorded.
    EXPECT_EQ(got.collection.SessionRecords->at("xrid1.ended"), failed) << name;
    EXPECT_TRUE(got.state_changed) << name;
    EXPECT_EQ(CleanupSessionsReportingLeft(got.collection, ".ssh/authorized_keys").Text(),
              "the keys of 1 recorded sessions may still be installed: xrid1.ended")
        << name;
    // The transaction id is again 3 and the list is the same, so the retry cannot depend on the
    // merge finding a difference.
    got = Pass(map, {other}, "3");  // an unchanged list keeps trying too
    EXPECT_EQ(got.collection.SessionRecords->at("xrid1.ended").CurrentState, "FAILED") << name;

    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(content.size())), 0);
    got = Pass(map, {other}, "4");
    const SessionRecord& removed = got.collection.SessionRecords->at("xrid1.ended");
    EXPECT_EQ(removed.CurrentState, "DELETED") << name;
    EXPECT_EQ(removed.LifecycleDetails, "0000") << name;
    EXPECT_FALSE(removed.Installed.has_value()) << name;
    EXPECT_TRUE(got.state_changed) << name;  // reported in the pass that removed it
    EXPECT_EQ(ReadText(file), "own\n") << name;
    // The record survives the pass that removed the key, so that "DELETED" can be reported, and it
    // is gone after the next one.
    got = Pass(map, {other}, "5");
    EXPECT_EQ(got.collection.SessionRecords->count("xrid1.ended"), 0u) << name;
  }
}

// The count of lists whose transaction id went back lives in the collection file, so the
// passes that count it may be apart by a restart; a session such a list ends loses its
// key at the first of them.
TEST_F(UpdateTest, TheCountOfLowerTransactionIdsIsKeptInTheCollectionFile) {
  const TargetHostSessionSummary s = Session("xrid1.s", "ACTIVE");
  TargetHostSessionSummary ended = s;
  ended.DesiredSessionState = "TERMINATE";
  WriteText(host_.KeysFile("ann"), Entry(s));
  // The stored id is the largest an int64_t can hold, so each id that follows is lower and the
  // lists count as having gone back.
  ASSERT_TRUE(sessionrecordwrapper::WriteSessionsCollectionToDisk(
                  map_, Collection(std::numeric_limits<int64_t>::max(),
                                   {SessionRecord{s, "ACTIVE", "0000"}}))
                  .ok());
  // The first lower list already ends the session and removes its key. Just the stored id and the
  // count are treated with care: the id stays at the maximum while the count rises to 1.
  SyncResult got = Pass(map_, {ended}, "5");
  EXPECT_EQ(got.collection.SessionRecords->at("xrid1.s").CurrentState, "DELETED");
  EXPECT_EQ(ReadText(host_.KeysFile("ann")), "");
  // Reads the count from disk, not from a result, since surviving a restart is the point. With
  // want 1 the extra pass raises it to 2, and with want 2 no further pass is run, so that the
  // third lower list is the one below.
  for (const int64_t want : {1, 2}) {
    auto stored = sessionrecordwrapper::ReadSessionsCollectionFromDisk(map_);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->LowerTransactionIDPasses, want);
    EXPECT_EQ(stored->LatestTransactionID, std::numeric_limits<int64_t>::max());
    if (want == 1) Pass(map_, {ended}, "5");
  }
  pluginlogger::ScopedCapture cap;
  // The third lower list in a row is accepted: its id, 6, replaces the maximum and the count
  // returns to 0. The first two had the same id, 5, so repeating a list counts as well.
  got = Pass(map_, {ended}, "6");
  EXPECT_EQ(got.collection.LatestTransactionID, 6);
  EXPECT_EQ(got.collection.LowerTransactionIDPasses, 0);
  EXPECT_TRUE(
      cap.Has("Transaction id went back and stayed back, taking the incoming list as "
              "the service's after a reset"));
}

// Puts a stand-in grep first on the search path for its lifetime: it counts its runs in
// a file beside it and then runs the system's grep; cut is the system's own.
class CountedGrep {
 public:
  explicit CountedGrep(const TestHost& host) : dir_(host.Path("bin")) {
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755));
    // Each run appends one line to the counter file. The script then replaces itself with the real
    // grep, so arguments, output and exit status are those of the system's command and the shell
    // check behaves as usual.
    WriteText(dir_ + "/grep",
              "#!/bin/sh\necho run >>\"" + Counter() + "\"\nexec /bin/grep \"$@\"\n");
    fs::permissions(dir_ + "/grep", fs::perms(0755));
    fs::create_symlink("/bin/cut", dir_ + "/cut");
    // Read before the variable is changed, because the old value has to follow the new directory.
    // getenv returns null when PATH is unset, and an empty text is used then.
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", dir_ + ":" + (path != nullptr ? path : ""));
  }

  // Counts line ends, one for each "run" the script wrote. The number covers the whole life of the
  // object, so a test with several passes has to expect running totals.
  size_t Runs() const {
    const std::string text = ReadText(Counter());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  std::string Counter() const { return dir_ + "/grep-runs"; }
  std::string dir_;
  // Optional because the search path may change only after the directory and the script exist. It
  // is set at the end of the constructor.
  std::optional<testutil::ScopedEnv> path_;
};

TEST_F(SyncTest, LoginShellIsCheckedOncePerUserInAPassWithTheSameLogLines) {
  // Must exist before the first pass, since the check finds grep through the search path.
  CountedGrep grep(host_);
  // ann and bob may log in; nosh's shell is not installed. Revoking checks no shell.
  const SessionsCollection sessions = Collection(
      1,
      {SessionRecord{Session("a1", "ACTIVE", "ann")}, SessionRecord{Session("a2", "ACTIVE")},
       SessionRecord{Session("a3", "ACTIVE")}, SessionRecord{Session("at", "TERMINATE")},
       SessionRecord{Session("b1", "ACTIVE", "bob")}, SessionRecord{Session("b2", "ACTIVE", "bob")},
       SessionRecord{Session("n1", "ACTIVE", "nosh")},
       SessionRecord{Session("n2", "ACTIVE", "nosh")},
       SessionRecord{Session("n3", "ACTIVE", "nosh")}});
  // Hides the helper function of the same name inside this test.
  struct Pass {
    size_t grep_runs_after;
  };
  // A new pass asks again.
  for (const Pass& pass : {Pass{3}, Pass{6}}) {
    pluginlogger::ScopedCapture cap;
    SyncResult got =
        SynchronizeSessions(ports_, deny_, pattern_, sessions, ResolveAuthorizedKeysFilePath);
    EXPECT_EQ(grep.Runs(), pass.grep_runs_after);
    for (const auto& [id, r] : *got.collection.SessionRecords) {
      const bool nosh = id[0] == 'n';
      // Ann has no key file at the start of the first pass, yet "at" ends as "DELETED" and not
      // with 10004. Digits sort before letters, so "a1" to "a3" are granted first and create the
      // file.
      EXPECT_EQ(r.CurrentState, nosh ? "FAILED" : (id == "at" ? "DELETED" : "ACTIVE")) << id;
      EXPECT_EQ(r.LifecycleDetails, nosh ? "9004" : "0000") << id;
    }
    // Every session that the failing check answered logs its lines, as if asked itself.
    for (std::string_view message :
         {"Shell specified for user does not match any specified shells in file",
          "Failed, user's login is disabled'"}) {
      std::vector<logger::Entry> logged = cap.With(message);
      // Three sessions belong to nosh, so each line must appear three times although the check ran
      // just once for that user.
      ASSERT_EQ(logged.size(), 3u) << message;
      for (const logger::Entry& e : logged) {
        EXPECT_EQ(e.source, logged[0].source) << message;
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(e.fields.size(), logged[0].fields.size()) << message;
        for (size_t i = 0; i < e.fields.size(); ++i) {
          EXPECT_EQ(e.fields[i].key, logged[0].fields[i].key) << message;
          EXPECT_EQ(e.fields[i].value, logged[0].fields[i].value) << message;
        }
      }
    }
    EXPECT_EQ(
        *cap.With("Shell specified for user does not match any specified shells in file")[0].Find(
            "userShell"),
        "/sbin/nologin");
  }
}

// ---- CleanupSessions -------------------------------------------------------------

TEST(CleanupTest, RemovesTheKeyInstalledBeforeTheSessionChanged) {
  TestHost host;
  // Same session id as the one for bob below, but another user and key. This is the entry that the
  // record remembers as installed.
  TargetHostSessionSummary k1 = Session("S", "ACTIVE");
  TargetHostSessionSummary k2 = Session("S", "ACTIVE", "bob");
  k2.KeyDetails = "ssh-ed25519 K2";
  WriteText(host.KeysFile("ann"), "own\n" + Entry(k1));
  WriteText(host.KeysFile("bob"), Entry(k2));
  // The switch to bob failed halfway in an earlier pass: ann's entry is still recorded.
  SessionRecord r{k2, "FAILED", "10005", sessionrecord::InstalledKey{"ann", *k1.KeyDetails}};
  // The sweep has to visit two files for one record: ann's through the installed key and bob's
  // through the session itself. Looking at the session alone would leave ann's entry in place.
  EXPECT_TRUE(CleanupSessions(Collection(1, {r}), ".ssh/authorized_keys").ok());
  EXPECT_EQ(ReadText(host.KeysFile("ann")), "own\n");
  EXPECT_EQ(ReadText(host.KeysFile("bob")), "");
}

TEST(CleanupTest, AFaultInOneSessionDoesNotStopTheSweep) {
  using Sweep = std::function<base::Error(const SessionsCollection&, const std::string&,
                                          const AuthorizedKeysFileResolver&)>;
  struct Case {
    std::string name;
    Sweep sweep;
    std::string want_error;  // empty: none
  };
  // The sweep after a run without Stop also names the session whose key may remain.
  const Case kSweeps[] = {
      {"CleanupSessions",
       [](const SessionsCollection& c, const std::string& p, const AuthorizedKeysFileResolver& r) {
         return CleanupSessions(c, p, r);
       },
       ""},
      {"CleanupAllRecordedSessions",
       [](const SessionsCollection& c, const std::string& p, const AuthorizedKeysFileResolver& r) {
         return CleanupAllRecordedSessions(c, p, r);
       },
       "the keys of 1 recorded sessions may still be installed: a"},
  };
  for (const auto& [name, sweep, want_error] : kSweeps) {
    TestHost host;
    const TargetHostSessionSummary faulty = Session("a", "ACTIVE");
    const TargetHostSessionSummary next = Session("b", "ACTIVE", "bob");
    WriteText(host.KeysFile("ann"), Entry(faulty));
    WriteText(host.KeysFile("bob"), "own\n" + Entry(next));
    const AuthorizedKeysFileResolver resolver = [](const KeyEntry& e, const std::string& pattern,
                                                   bool check) {
      // Session "a" sorts before "b", so bob's cleaned file proves that the sweep went on after
      // the exception.
      if (e.session_id() == "a") throw std::runtime_error("injected");
      return ResolveAuthorizedKeysFilePath(e, pattern, check);
    };
    pluginlogger::ScopedCapture cap;
    const base::Error err = sweep(Collection(1, {SessionRecord{faulty, "ACTIVE", "0000"},
                                                 SessionRecord{next, "ACTIVE", "0000"}}),
                                  ".ssh/authorized_keys", resolver);
    // CleanupSessions returns no error even though a key stayed behind and reports it just in the
    // log. The other sweep returns the same failure as an error that names the session.
    EXPECT_EQ(err.ok() ? "" : err.Text(), want_error) << name;
    EXPECT_EQ(ReadText(host.KeysFile("bob")), "own\n") << name;
    EXPECT_EQ(ReadText(host.KeysFile("ann")), Entry(faulty)) << name;
    auto logged = cap.With("Error in removing SSH key with error");
    ASSERT_EQ(logged.size(), 1u) << name;
    EXPECT_EQ(*logged[0].Find("sessionId"), "a") << name;
    EXPECT_EQ(*logged[0].Find("error"), "removing the session's key: injected") << name;
  }
}

// The removal for "a" fails with 10004 because the file cannot be read at that size. The sweep
// still returns no error and empties bob's file, so one oversized file does not keep other users'
// keys installed.
TEST(CleanupTest, AKeysFileAboveTheLimitFailsOnlyItsOwnSession) {
  TestHost host;
  const TargetHostSessionSummary huge = Session("a", "ACTIVE");
  const TargetHostSessionSummary next = Session("b", "ACTIVE", "bob");
  WriteText(host.KeysFile("ann"), Entry(huge));
  ASSERT_EQ(::truncate(host.KeysFile("ann").c_str(), off_t{1} << 40), 0);
  WriteText(host.KeysFile("bob"), Entry(next));
  pluginlogger::ScopedCapture cap;
  EXPECT_TRUE(CleanupSessions(Collection(1, {SessionRecord{huge, "ACTIVE", "0000"},
                                             SessionRecord{next, "ACTIVE", "0000"}}),
                              ".ssh/authorized_keys")
                  .ok());
  EXPECT_EQ(ReadText(host.KeysFile("bob")), "");
  auto logged = cap.With("Error in removing SSH key with error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("error"), "failed to read SSH Key, error code = 10004");
}

TEST(CleanupTest, RemovesKeysOfActiveAndFailedSessionsOnly) {
  TestHost host;
  const TargetHostSessionSummary active = Session("a", "ACTIVE");
  const TargetHostSessionSummary failed = Session("f", "ACTIVE");
  const TargetHostSessionSummary deleted = Session("d", "TERMINATE");
  const TargetHostSessionSummary fresh = Session("n", "ACTIVE");
  const TargetHostSessionSummary other_user = Session("o", "ACTIVE", "nosh");
  const std::string own = "ssh-rsa OWN\n";
  // All four entries are present, so what is left afterwards shows which records were skipped. The
  // choice follows the recorded state and not the desired one: "n" wants "ACTIVE" but was never
  // granted, and its entry stays.
  WriteText(host.KeysFile("ann"),
            own + Entry(active) + Entry(failed) + Entry(deleted) + Entry(fresh));
  WriteText(host.KeysFile("nosh"), own + Entry(other_user));
  const SessionsCollection c = Collection(
      4, {SessionRecord{active, "ACTIVE", "0000"}, SessionRecord{failed, "FAILED", "10002"},
          SessionRecord{deleted, "DELETED", "0000"}, SessionRecord{fresh, "", ""},
          SessionRecord{other_user, "ACTIVE", "0000"}});

  pluginlogger::ScopedCapture cap;
  EXPECT_TRUE(CleanupSessions(c, ".ssh/authorized_keys").ok());
  EXPECT_EQ(ReadText(host.KeysFile("ann")), own + Entry(deleted) + Entry(fresh));
  // A user who may no longer log in still loses the session's key.
  EXPECT_EQ(ReadText(host.KeysFile("nosh")), own);

  std::map<std::string, std::string> said;
  // In these lines the first field's key is the session id and its value the decision, so the map
  // gives one decision for each session, whatever the order of the log.
  for (const auto& e : cap.With("Session ID: ")) said[e.fields.at(0).key] = e.fields.at(0).value;
  EXPECT_EQ(said,
            (std::map<std::string, std::string>{{"a", " is still active, deleting"},
                                                {"d", " is not active, skipping"},
                                                {"f", " has failed, deleting any key it left"},
                                                {"n", " is not active, skipping"},
                                                {"o", " is still active, deleting"}}));
}

TEST(CleanupTest, FailuresAreLoggedAndTheSweepGoesOn) {
  TestHost host;
  const TargetHostSessionSummary gone_user = Session("g", "ACTIVE", "zed");
  const TargetHostSessionSummary no_file = Session("m", "ACTIVE", "bob");
  // Sorts after both failing sessions, so its removal shows that neither of them ended the sweep.
  const TargetHostSessionSummary ok = Session("z", "ACTIVE");
  WriteText(host.KeysFile("ann"), Entry(ok));
  pluginlogger::ScopedCapture cap;
  EXPECT_TRUE(CleanupSessions(Collection(1, {SessionRecord{gone_user, "ACTIVE", "0000"},
                                             SessionRecord{no_file, "ACTIVE", "0000"},
                                             SessionRecord{ok, "ACTIVE", "0000"}}),
                              ".ssh/authorized_keys")
                  .ok());
  EXPECT_EQ(ReadText(host.KeysFile("ann")), "");
  auto resolve = cap.With("Error encountered during resolving authorized keys");
  ASSERT_EQ(resolve.size(), 1u);
  EXPECT_EQ(*resolve[0].Find("path"), ".ssh/authorized_keys");
  EXPECT_EQ(*resolve[0].Find("error"), "username not present in the system, error code = 9001");
  // Just one line is expected: the session without an account stops at resolving and never gets to
  // the removal. Bob's account resolves, and it is the absent file that gives 10004.
  auto remove = cap.With("Error in removing SSH key with error");
  ASSERT_EQ(remove.size(), 1u);
  EXPECT_EQ(*remove[0].Find("error"), "failed to read SSH Key, error code = 10004");
}

// After a run that ended without Stop the sweep must say which keys may remain, so that
// their record is kept: only a key that was removed, or could never have been installed,
// or whose file does not exist, counts as gone.
TEST(CleanupTest, AllRecordedSweepNamesTheSessionsWhoseKeysMayRemain) {
  TestHost host;
  TargetHostSessionSummary no_user = Session("xrid1.nouser", "ACTIVE");
  no_user.SessionUserName.reset();
  TargetHostSessionSummary no_key = Session("xrid1.nokey", "ACTIVE");
  no_key.KeyDetails.reset();
  const TargetHostSessionSummary gone_user = Session("xrid1.goneuser", "ACTIVE", "zed");
  const TargetHostSessionSummary no_file = Session("xrid1.nofile", "ACTIVE", "bob");
  const TargetHostSessionSummary unreadable = Session("xrid1.unreadable", "ACTIVE", "nosh");
  const TargetHostSessionSummary removed = Session("xrid1.removed", "ACTIVE");
  WriteText(host.KeysFile("ann"), Entry(removed));
  fs::create_directories(host.KeysFile("nosh"));  // a directory cannot be read as a file
  pluginlogger::ScopedCapture cap;
  // The recorded state does not matter to this sweep: it goes through empty, "FAILED" and
  // "DELETED" records as well, since a run that ended early may not have stored its last outcome.
  base::Error err = CleanupAllRecordedSessions(
      Collection(1, {SessionRecord{no_user, "", ""}, SessionRecord{no_key, "FAILED", "11001"},
                     SessionRecord{gone_user, "DELETED", "0000"}, SessionRecord{no_file, "", ""},
                     SessionRecord{unreadable, "ACTIVE", "0000"},
                     SessionRecord{removed, "ACTIVE", "0000"}}),
      ".ssh/authorized_keys");
  // Two of the six are named. A user without an account is counted even in a "DELETED" record,
  // because the key could not be looked for. The sessions without a user name or a key could never
  // have been installed, and bob has no file.
  EXPECT_EQ(err.Text(),
            "the keys of 2 recorded sessions may still be installed: xrid1.goneuser, "
            "xrid1.unreadable");
  EXPECT_EQ(ReadText(host.KeysFile("ann")), "");
  // The entry was taken out by the sweep above, so this one finds a file without it. That counts
  // as gone and no error is returned.
  EXPECT_TRUE(CleanupAllRecordedSessions(Collection(1, {SessionRecord{removed, "", ""}}),
                                         ".ssh/authorized_keys")
                  .ok());
}

// Stop's sweep keeps a record only for a key it found and could not remove: a session
// whose user has no account (refused before any key was added) does not keep the
// collection aside for ever.
TEST(CleanupTest, StopSweepNamesOnlyTheKeysItFoundAndCouldNotRemove) {
  TestHost host;
  const TargetHostSessionSummary gone_user = Session("xrid1.goneuser", "ACTIVE", "zed");
  const TargetHostSessionSummary no_home = Session("xrid1.nohome", "ACTIVE", "nohome");
  const TargetHostSessionSummary unreadable = Session("xrid1.unreadable", "ACTIVE", "nosh");
  const TargetHostSessionSummary removed = Session("xrid1.removed", "ACTIVE");
  WriteText(host.KeysFile("ann"), Entry(removed));
  fs::create_directories(host.KeysFile("nosh"));  // a directory cannot be read as a file
  pluginlogger::ScopedCapture cap;
  const SessionsCollection c = Collection(
      1, {SessionRecord{gone_user, "FAILED", "9001"}, SessionRecord{no_home, "FAILED", "9005"},
          SessionRecord{unreadable, "ACTIVE", "0000"}, SessionRecord{removed, "ACTIVE", "0000"}});
  base::Error err = CleanupSessionsReportingLeft(c, ".ssh/authorized_keys");
  EXPECT_EQ(err.Text(), "the keys of 1 recorded sessions may still be installed: xrid1.unreadable");
  EXPECT_EQ(ReadText(host.KeysFile("ann")), "");
  // The sweep of a run that ended without Stop counts the unlocated keys too.
  EXPECT_EQ(CleanupAllRecordedSessions(c, ".ssh/authorized_keys").Text(),
            "the keys of 3 recorded sessions may still be installed: xrid1.goneuser, "
            "xrid1.nohome, xrid1.unreadable");
}

// A recorded installed key without a user names no file: Stop's sweep does not keep the
// record for it, and goes on to remove the session's own key.
TEST(CleanupTest, AnInstalledKeyWithoutAUserIsNotCountedAsLeft) {
  TestHost host;
  TargetHostSessionSummary s = Session("xrid1.s", "ACTIVE", "bob");
  WriteText(host.KeysFile("bob"), "own\n" + Entry(s));
  // The recorded installed key and the session's own key are two separate removals. The first has
  // no user and so no file to look in, while the second is in bob's file.
  const SessionRecord r{s, "ACTIVE", "0000", sessionrecord::InstalledKey{"", "ssh-ed25519 K1"}};
  pluginlogger::ScopedCapture cap;
  EXPECT_TRUE(CleanupSessionsReportingLeft(Collection(1, {r}), ".ssh/authorized_keys").ok());
  EXPECT_EQ(ReadText(host.KeysFile("bob")), "own\n");
  // The stricter sweep still names the session although bob's file is already clean: a recorded
  // key that cannot be located is not known to be gone.
  EXPECT_EQ(CleanupAllRecordedSessions(Collection(1, {r}), ".ssh/authorized_keys").Text(),
            "the keys of 1 recorded sessions may still be installed: xrid1.s");
}

TEST(CleanupTest, NothingToCleanUp) {
  pluginlogger::ScopedCapture cap;
  // A default collection has no records map at all. The sweep must notice that before it iterates,
  // log it and report success.
  EXPECT_TRUE(CleanupSessions(SessionsCollection{}, ".ssh/authorized_keys").ok());
  EXPECT_TRUE(cap.Has("No session records"));
}

}  // namespace
}  // namespace vezevodu::sessionsmanager
