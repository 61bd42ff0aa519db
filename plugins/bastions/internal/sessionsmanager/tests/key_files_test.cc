/*
 * Checks how the files that may hold a user's session keys are derived from a parsed SSH daemon
 * configuration, and how grants and removals then act on them. Apart from the table of token
 * expansions, a test plants key files below a temporary host, builds a collection of session
 * records and runs one synchronization pass over it. Both results are then checked: the state and
 * lifecycle details in the returned records, and what the key files on disk hold. Log capture
 * starts before the pass, since refusals with the same lifecycle details differ only in their
 * message.
 */
#include "plugins/bastions/internal/sessionsmanager/key_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionsmanager/sessions.h"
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

// The key is derived from the id, so two sessions with one id share a key: Session("g1",
// "TERMINATE") ends exactly what Session("g1", "ACTIVE") granted. That is also why `id` is copied
// into the summary and not moved; it is read again for the key.
TargetHostSessionSummary Session(std::string id, std::string desired, std::string user = "ann") {
  TargetHostSessionSummary s;
  s.SessionId = id;
  s.DesiredSessionState = std::move(desired);
  s.Port = 22;
  s.SessionUserName = std::move(user);
  s.KeyDetails = "ssh-ed25519 KEY-" + id;
  return s;
}

KeyEntry Valid(const TargetHostSessionSummary& s) {
  base::Result<KeyEntry> e = KeyEntryOf(s);
  EXPECT_TRUE(e.ok()) << e.error().Text();
  return *e;
}

// The exact text a grant adds to a keys file, so a test can plant an installed key without running
// a grant first.
std::string Entry(const TargetHostSessionSummary& s) { return BuildSessionEntry(Valid(s)); }

// Keys the map by each record's own session id; a repeated id would replace the earlier record.
// The map is optional, so it is emplaced even when `records` is empty.
SessionsCollection Collection(std::vector<SessionRecord> records) {
  SessionsCollection c;
  c.LatestTransactionID = 7;
  c.SessionRecords.emplace();
  for (auto& r : records) (*c.SessionRecords)[*r.Session.SessionId] = std::move(r);
  return c;
}

// Throws because gtest's ASSERT macros need a void function; the exception ends the test before it
// can run with a configuration that did not parse.
validator::AuthorizedKeysFiles Parse(const std::string& config) {
  base::Result<validator::AuthorizedKeysFiles> files = validator::parseAuthorizedKeysFiles(config);
  if (!files.ok()) throw std::runtime_error(files.error().Text());
  return *files;
}

// A missing file counts as not holding the key. The match is a plain substring search, so the ids
// in one test must not be prefixes of each other: "KEY-g1" would also be found in "KEY-g10".
bool Holds(const std::string& path, const TargetHostSessionSummary& s) {
  return fs::exists(path) && ReadText(path).find(*s.KeyDetails) != std::string::npos;
}

class KeyFilesTest : public ::testing::Test {
 protected:
  TestHost host_;
  // Matches the port Session() sets. A grant for a port outside this set fails, which would hide
  // the file handling under test.
  const std::set<int64_t> ports_ = {22};
};

TEST_F(KeyFilesTest, TokensAreExpandedAsTheDaemonDoes) {
  struct Case {
    std::string value;
    std::string want;  // empty: an error
  };
  const std::string home = host_.Home("ann");
  const std::string uid = std::to_string(testutil::FakeUserUid());
  // Expansion is a single pass: in "/k/%%u%%h" each "%%" yields a literal "%" that is not read
  // again with the letter after it, giving "/k/%u%h". An unknown token, a lone "%" at the end and
  // an unknown user after "~" are errors. "~bob//k" loses its doubled slash, while "Keys/%u" stays
  // relative, as joining it to the home directory is not part of this step.
  const Case kCases[] = {
      {"%h/.ssh/authorized_keys", home + "/.ssh/authorized_keys"},
      {"/etc/ssh/keys/%u", "/etc/ssh/keys/ann"},
      {"/etc/ssh/keys/%U", "/etc/ssh/keys/" + uid},
      {"/k/%%u%%h", "/k/%u%h"},
      {"/k/%H", ""},
      {"/k/%", ""},
      // "~" is the daemon's (root's) home, whoever logs in; "~name" that user's.
      {"~", "/root/"},
      {"~/keys/%u", "/root/keys/ann"},
      {"~bob//k", host_.Home("bob") + "/k"},
      {"~nobody-here/k", ""},
      {"Keys/%u", "Keys/ann"},
  };
  for (const Case& c : kCases) {
    base::Result<std::string> got = ExpandKeysFileTokens(c.value, "ann", home);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.value << " gave " << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
  pluginlogger::ScopedCapture cap;
  // The resolver replaces the expansion error with the one that carries the lifecycle details; the
  // failure itself is only visible in the log.
  EXPECT_EQ(ResolveAuthorizedKeysFilePath(Valid(Session("s", "ACTIVE")), "/k/%H", true).error(),
            customerror::ErrResolveAuthorizedKeysFile());
  EXPECT_TRUE(cap.Has("Failed to resolve authorized keys file for"));
}

// A block for another user at the end of the configuration never sends a grant into that
// user's file.
TEST_F(KeyFilesTest, AnotherUsersMatchBlockKeepsTheGrantInTheUsersOwnFile) {
  // Lies outside bob's home, so his configured file and his default one can be told apart below.
  const std::string bobs = host_.Path("keys/bob");
  const validator::AuthorizedKeysFiles files =
      Parse("AuthorizedKeysFile .ssh/authorized_keys\nMatch User bob\n  AuthorizedKeysFile " +
            bobs + "\n");
  const TargetHostSessionSummary ann = Session("a1", "ACTIVE", "ann");
  const TargetHostSessionSummary bob = Session("b1", "ACTIVE", "bob");
  SyncResult got = SynchronizeSessions(
      ports_, {}, files, Collection({SessionRecord{ann, "", ""}, SessionRecord{bob, "", ""}}),
      ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(got.collection.SessionRecords->at("a1").CurrentState, "ACTIVE");
  EXPECT_EQ(got.collection.SessionRecords->at("b1").CurrentState, "ACTIVE");
  EXPECT_TRUE(Holds(host_.KeysFile("ann"), ann));
  EXPECT_FALSE(Holds(bobs, ann));
  EXPECT_TRUE(Holds(bobs, bob));
  // Bob's block replaces the global value for him, so his default file gets no copy.
  EXPECT_FALSE(Holds(host_.KeysFile("bob"), bob));
}

// Several files: the grant goes into the first, the removal cuts from all of them (a file
// that is missing beyond the first holds nothing).
TEST_F(KeyFilesTest, GrantsGoToTheFirstFileAndRemovalsCoverEveryFile) {
  const validator::AuthorizedKeysFiles files;  // the default: authorized_keys, then _keys2
  const std::string second = host_.Home("ann") + "/.ssh/authorized_keys2";
  const TargetHostSessionSummary grant = Session("g1", "ACTIVE");
  SyncResult got = SynchronizeSessions(
      ports_, {}, files, Collection({SessionRecord{grant, "", ""}}), ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(got.collection.SessionRecords->at("g1").CurrentState, "ACTIVE");
  EXPECT_TRUE(Holds(host_.KeysFile("ann"), grant));
  EXPECT_FALSE(fs::exists(second));

  // A copy of the entry in the second file (an earlier configuration's) goes too.
  WriteText(second, "ssh-ed25519 USERS-OWN ann\n" + Entry(grant));
  // Same id, hence the same key as the grant, now in the first file through the pass above and in
  // the second through the planted copy.
  const TargetHostSessionSummary end = Session("g1", "TERMINATE");
  got = SynchronizeSessions(ports_, {}, files, Collection({SessionRecord{end, "ACTIVE", "0000"}}),
                            ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(got.collection.SessionRecords->at("g1").CurrentState, "DELETED");
  EXPECT_FALSE(Holds(host_.KeysFile("ann"), end));
  // Compares the whole content: the entry goes together with its marker and separators, and the
  // user's line stays byte for byte.
  EXPECT_EQ(ReadText(second), "ssh-ed25519 USERS-OWN ann\n");
}

// "none": the daemon reads no file for the user, so there is nowhere to grant and nothing a
// key could grant.
TEST_F(KeyFilesTest, NoFileRefusesTheGrant) {
  const TargetHostSessionSummary grant = Session("g1", "ACTIVE");
  const TargetHostSessionSummary end = Session("e1", "TERMINATE");
  pluginlogger::ScopedCapture cap;
  SyncResult got = SynchronizeSessions(
      ports_, {}, Parse("AuthorizedKeysFile none\n"),
      Collection({SessionRecord{grant, "", ""}, SessionRecord{end, "ACTIVE", "0000"}}),
      ResolveAuthorizedKeysFilePath);
  EXPECT_EQ(got.collection.SessionRecords->at("g1").LifecycleDetails, "9000");
  EXPECT_TRUE(
      cap.Has("Refusing the grant: the SSH daemon reads no authorized keys file for this "
              "user (AuthorizedKeysFile none)"));
  EXPECT_FALSE(fs::exists(host_.KeysFile("ann")));
  // With no file to search, the removal still completes, so the session does not linger waiting
  // for one.
  EXPECT_EQ(got.collection.SessionRecords->at("e1").CurrentState, "DELETED");
}

// A block whose match depends on the connection: no grant for a user it may apply to, and a
// removal sweeps the files of every candidate.
TEST_F(KeyFilesTest, ABlockKnownOnlyPerConnectionRefusesTheGrantAndWidensTheRemoval) {
  // What "netkeys/%u" in the block below expands to for ann.
  const std::string net = host_.Path("netkeys/ann");
  const validator::AuthorizedKeysFiles files = Parse(
      "AuthorizedKeysFile .ssh/authorized_keys\nMatch Address 10.0.0.0/8\n"
      "  AuthorizedKeysFile " +
      host_.Path("netkeys/%u") + "\n");
  const TargetHostSessionSummary grant = Session("g1", "ACTIVE");
  const TargetHostSessionSummary end = Session("e1", "TERMINATE");
  // The ended session's entry is planted in both candidates, since either could be the file the
  // daemon reads for a given connection.
  WriteText(host_.KeysFile("ann"), Entry(end));
  WriteText(net, Entry(end));
  pluginlogger::ScopedCapture cap;
  SyncResult got = SynchronizeSessions(
      ports_, {}, files,
      Collection({SessionRecord{grant, "", ""}, SessionRecord{end, "ACTIVE", "0000"}}),
      ResolveAuthorizedKeysFilePath);
  const SessionRecord& refused = got.collection.SessionRecords->at("g1");
  EXPECT_EQ(refused.CurrentState, "FAILED");
  EXPECT_EQ(refused.LifecycleDetails, "9000");
  EXPECT_FALSE(Holds(host_.KeysFile("ann"), grant));
  auto logged = cap.With(
      "Refusing the grant: the SSH daemon may read another AuthorizedKeysFile for this user, "
      "depending on the connection");
  // Must hold before `logged[0]` is read.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("username"), "ann");
  // The log names the criterion that made the block undecidable, so an operator can find it in the
  // configuration.
  EXPECT_NE(logged[0].Find("error")->find("Address 10.0.0.0/8"), std::string::npos);

  EXPECT_EQ(got.collection.SessionRecords->at("e1").CurrentState, "DELETED");
  EXPECT_FALSE(Holds(host_.KeysFile("ann"), end));
  EXPECT_FALSE(Holds(net, end));

  // The sweeps of Stop and Start cover the same files.
  WriteText(net, Entry(grant));
  // The record says the grant was refused, yet its key is swept as well: the cleanup does not rely
  // on the recorded state to decide that there is nothing to remove.
  EXPECT_TRUE(CleanupSessions(Collection({SessionRecord{grant, "FAILED", "9000"}}), files).ok());
  EXPECT_FALSE(Holds(net, grant));
}

// A configuration that failed validation (a listen address, a stopped daemon, ...) refuses
// new grants only: ended sessions' keys are still removed, installed keys stay.
TEST_F(KeyFilesTest, ARefusedConfigurationBlocksGrantsOnly) {
  const base::Error refusal = base::Error::New("10.0.0.5 for key listenaddress is not allowed");
  // The only session of ann's, so the absence of her keys file later proves that the refused grant
  // wrote nothing.
  const TargetHostSessionSummary fresh = Session("new", "ACTIVE");
  const TargetHostSessionSummary kept = Session("kept", "ACTIVE", "bob");
  const TargetHostSessionSummary ended = Session("ended", "TERMINATE", "bob");
  SessionRecord kept_record{kept, "ACTIVE", "0000"};
  // Describes the key as already in place for bob, matching the entry planted below, so the pass
  // has nothing to change in this record.
  kept_record.Installed = sessionrecord::InstalledKey{"bob", *kept.KeyDetails};
  // Both entries share one file: cutting the ended one must leave its neighbour intact.
  WriteText(host_.KeysFile("bob"), Entry(kept) + Entry(ended));
  pluginlogger::ScopedCapture cap;
  // The refused parse gathered no ports: a grant would otherwise fail for its port.
  SyncResult got = SynchronizeSessions({}, {}, ".ssh/authorized_keys",
                                       Collection({SessionRecord{fresh, "", ""}, kept_record,
                                                   SessionRecord{ended, "ACTIVE", "0000"}}),
                                       ResolveAuthorizedKeysFilePath, refusal);
  const SessionRecord& refused = got.collection.SessionRecords->at("new");
  EXPECT_EQ(refused.CurrentState, "FAILED");
  EXPECT_EQ(refused.LifecycleDetails, "8002");
  EXPECT_FALSE(fs::exists(host_.KeysFile("ann")));
  EXPECT_TRUE(got.state_changed);
  auto logged = cap.With("Refusing the grant: the SSHD configuration failed validation");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("reason"), refusal.Text());

  // Compares the full record, so a refusal that touched the state, the details or the installed
  // key of a running session would show.
  EXPECT_EQ(got.collection.SessionRecords->at("kept"), kept_record);
  EXPECT_TRUE(Holds(host_.KeysFile("bob"), kept));

  const SessionRecord& removed = got.collection.SessionRecords->at("ended");
  EXPECT_EQ(removed.CurrentState, "DELETED");
  EXPECT_EQ(removed.LifecycleDetails, "0000");
  EXPECT_FALSE(Holds(host_.KeysFile("bob"), ended));
}

}  // namespace
}  // namespace vezevodu::sessionsmanager
