/*
 * Exercises the life of a session key on a test host: building its entry, resolving the keys
 * file's path, adding the entry and removing it again. The tests of the file operations prepare a
 * file, run the operation, and compare the returned code and the exact bytes left behind, often
 * with the logged fields too. Whether the key let the user in before the grant runs through many
 * of them: AddSSHKey reports it, and RemoveSSHKey needs it to choose which lines to cut and
 * whether the removal succeeded. Disk failures and changes by other programs are simulated through
 * the file operations handed over in the KeyContext.
 */
#include "plugins/bastions/internal/sessionsmanager/authorized_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/journal/tests/step_file_ops.h"
#include "plugins/bastions/internal/keyfile/tests/test_keys.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionsmanager/tests/test_host.h"

namespace vezevodu::sessionsmanager {
namespace {

namespace fs = std::filesystem;
using testhost::TestHost;
using testutil::ReadText;
using testutil::WriteText;

// The entry of session `id` with `key` for `user`, which must be valid.
KeyEntry Session(std::string id, std::string key, std::string user = "ann") {
  // Make takes the user before the key, while this helper takes the user last so that it can
  // default to "ann".
  base::Result<KeyEntry> e = KeyEntry::Make(std::move(id), std::move(user), std::move(key));
  EXPECT_TRUE(e.ok()) << e.error().Text();
  return *e;
}

// Uses lstat, so a symbolic link would be described itself and not its target. A failed call marks
// the test as failed and returns a zeroed struct.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The entry starts with a line feed and has none at its end. It therefore begins on a line of its
// own even when the file's last line is unterminated, and it can be cut again without touching the
// bytes before it.
TEST(SessionEntryTest, Bytes) {
  EXPECT_EQ(BuildSessionEntry(Session("S1", "ssh-ed25519 AAAA k")), "\n#S1\nssh-ed25519 AAAA k");
  // The checks run in this order: the user, the id, the key.
  struct Case {
    // Optional, so that an absent value and an empty one are separate rows; both must give the
    // same error.
    std::optional<std::string> id, key;
    const base::Error& want;
    // Defaulted so that only the rows about the user have to name one.
    std::optional<std::string> user = "ann";
  };
  // A line break in the id or the key is refused because the entry is made of lines: the id
  // "a\nssh-rsa EVIL" would put a second key line into the file. The rows with several bad values
  // fix the order of the checks: with id and key both absent the id's error wins, and with the
  // user absent too, the user's.
  const Case kCases[] = {
      {std::nullopt, "k", customerror::ErrSessionIdNil()},
      {"", "k", customerror::ErrSessionIdNil()},
      {"a\nssh-rsa EVIL", "k", customerror::ErrSessionIdNil()},
      {"a\r", "k", customerror::ErrSessionIdNil()},
      {"S", std::nullopt, customerror::ErrKeyDetailsNil()},
      {"S", "", customerror::ErrKeyDetailsNil()},
      {"S", "ssh-rsa A\nssh-rsa EVIL", customerror::ErrKeyDetailsNil()},
      {"S", "ssh-rsa A\r", customerror::ErrKeyDetailsNil()},
      {std::nullopt, std::nullopt, customerror::ErrSessionIdNil()},
      {"S", "k", customerror::ErrUserNameNil(), std::nullopt},
      {"S", "k", customerror::ErrUserNameNil(), ""},
      {std::nullopt, std::nullopt, customerror::ErrUserNameNil(), std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(KeyEntry::Make(c.id, c.user, c.key).error(), c.want)
        << c.id.value_or("<nil>") << " / " << c.key.value_or("<nil>") << " / "
        << c.user.value_or("<nil>");
  }
}

// The join works on the text of the path, since these directories need not exist. ".." steps may
// leave the home directory, so the result is normalised but not confined to it.
TEST(JoinAndCleanTest, Table) {
  struct Case {
    std::string dir, rel, want;
  };
  // At the root, surplus ".." steps vanish: "/home/ann" with "../../../../etc/k" uses two to reach
  // "/" and drops the other two, giving "/etc/k". Without a root they are kept: "a/../../b"
  // becomes "../b". Two empty parts give "." and not an empty path.
  const Case kCases[] = {
      {"/home/ann", ".ssh/authorized_keys", "/home/ann/.ssh/authorized_keys"},
      {"/home/ann/", "./.ssh//authorized_keys/", "/home/ann/.ssh/authorized_keys"},
      {"/home/ann", "../bob/.ssh/k", "/home/bob/.ssh/k"},
      {"/home/ann", "../../../../etc/k", "/etc/k"},
      {"/home//ann/.", "x/../y", "/home/ann/y"},
      {"", "a/../../b", "../b"},
      {"", "", "."},
      {"/", ".", "/"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(JoinAndClean(c.dir, c.rel), c.want) << c.dir << " + " << c.rel;
}

TEST(ResolveTest, Table) {
  TestHost host;
  const std::string ann_keys = host.Home("ann") + "/.ssh/authorized_keys";
  struct Case {
    std::string_view name;
    std::string user;
    std::string pattern;
    // Decides about "nosh", whose shell is not installed: refused when true, resolved when false,
    // so that a key can still be removed from a user who can no longer log in. The unknown user
    // "zed" fails either way.
    bool check_user;
    std::string want_path;          // when no error
    const base::Error* want_error;  // or this error
  };
  // Tokens are replaced first, and only a result that is still relative is joined to the home
  // directory and normalised. So "%h/../%u//keys" for bob keeps its ".." and double slash. "%%u"
  // yields a literal "%u" that is not expanded a second time. With an empty home, "%h/.ssh/k"
  // turns into the absolute "/.ssh/k" and passes, while "%h" alone turns into nothing and fails.
  const Case kCases[] = {
      {"home token", "ann", "%h/.ssh/authorized_keys", true, ann_keys, nullptr},
      {"relative to home", "ann", ".ssh/authorized_keys", true, ann_keys, nullptr},
      {"relative, normalised", "ann", "./x/..//.ssh/authorized_keys/", true, ann_keys, nullptr},
      {"user token", "ann", "/etc/ssh/keys/%u", true, "/etc/ssh/keys/ann", nullptr},
      {"both tokens, absolute left as it is", "bob", "%h/../%u//keys", false,
       host.Home("bob") + "/../bob//keys", nullptr},
      {"uid and percent tokens", "ann", "/k/%U/%%u", true,
       "/k/" + std::to_string(testutil::FakeUserUid()) + "/%u", nullptr},
      {"a token the daemon does not know", "ann", "/k/%d", true, "",
       &customerror::ErrResolveAuthorizedKeysFile()},
      {"empty pattern", "ann", "", true, "", &customerror::ErrResolveAuthorizedKeysFile()},
      {"unknown user, checked", "zed", ".ssh/k", true, "", &customerror::ErrUserNotPresent()},
      {"unknown user, unchecked", "zed", ".ssh/k", false, "", &customerror::ErrUserNotPresent()},
      {"shell not installed, checked", "nosh", ".ssh/k", true, "",
       &customerror::ErrUserLoginDisabled()},
      {"shell not installed, unchecked", "nosh", ".ssh/k", false, host.Home("nosh") + "/.ssh/k",
       nullptr},
      {"empty home, relative pattern", "nohome", ".ssh/k", true, "",
       &customerror::ErrHomeDirAbsent()},
      {"empty home, pattern only the home token", "nohome", "%h", true, "",
       &customerror::ErrHomeDirAbsent()},
      {"empty home, absolute after substitution", "nohome", "%h/.ssh/k", true, "/.ssh/k", nullptr},
      // A relative home would put the file below the plugin's working directory.
      {"relative home, relative pattern", "relhome", ".ssh/k", true, "",
       &customerror::ErrHomeDirAbsent()},
      {"relative home, home token", "relhome", "%h/.ssh/k", true, "",
       &customerror::ErrHomeDirAbsent()},
      {"relative home, absolute pattern", "relhome", "/etc/ssh/keys/%u", true,
       "/etc/ssh/keys/relhome", nullptr},
  };
  for (const Case& c : kCases) {
    pluginlogger::ScopedCapture cap;
    // The id and key are fillers that merely have to make a valid entry; the expected paths and
    // errors depend on the user, the pattern and the check.
    const KeyEntry s = Session("S", "k", c.user);
    base::Result<std::string> got = ResolveAuthorizedKeysFilePath(s, c.pattern, c.check_user);
    if (c.want_error != nullptr) {
      EXPECT_EQ(got.error(), *c.want_error) << c.name << ": " << got.error().Text();
    } else {
      // Stops the test here on a failure, because the next line reads the result's value.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want_path) << c.name;
    }
  }
}

TEST(ResolveTest, Logs) {
  TestHost host;
  {
    // The pattern holds no token, so the text before and after the replacement is the same, and
    // the third message alone shows the joined path.
    pluginlogger::ScopedCapture cap;
    ASSERT_TRUE(
        ResolveAuthorizedKeysFilePath(Session("S", "k"), ".ssh/authorized_keys", true).ok());
    EXPECT_EQ(*cap.With("Path before override token")[0].Find("authKeyFilePath"),
              ".ssh/authorized_keys");
    EXPECT_EQ(*cap.With("Path after override token")[0].Find("pathReplaceAuthKeyFileToken"),
              ".ssh/authorized_keys");
    EXPECT_EQ(
        *cap.With("Path is relative so append homeDir and get")[0].Find("absoluteAuthKeyFilePath"),
        host.Home("ann") + "/.ssh/authorized_keys");
  }
  {
    // An empty pattern is reported with the user and the empty text itself, so the log shows which
    // setting could not be used.
    pluginlogger::ScopedCapture cap;
    EXPECT_FALSE(ResolveAuthorizedKeysFilePath(Session("S", "k"), "", true).ok());
    auto e = cap.With("Failed to resolve authorized keys file for");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(*e[0].Find("username"), "ann");
    EXPECT_EQ(*e[0].Find("authorizedKeyFile"), "");
  }
  {
    // The logged file is the pattern after replacement: "%h/k" with the home "relhome/rel" gives
    // "relhome/rel/k", still relative and therefore refused.
    pluginlogger::ScopedCapture cap;
    EXPECT_FALSE(ResolveAuthorizedKeysFilePath(Session("S", "k", "relhome"), "%h/k", true).ok());
    auto e = cap.With(
        "Failed, user's home directory is empty or relative and the authorized keys file path "
        "is not absolute");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(*e[0].Find("homeDir"), "relhome/rel");
    EXPECT_EQ(*e[0].Find("authorizedKeyFile"), "relhome/rel/k");
  }
  {
    // A disabled login leaves two messages, the specific one with code 9004 and the general one
    // about the user name; both are expected.
    pluginlogger::ScopedCapture cap;
    EXPECT_FALSE(ResolveAuthorizedKeysFilePath(Session("S", "k", "nosh"), "p", true).ok());
    auto e = cap.With("Failed, user's login is disabled'");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(*e[0].Find("Error"), "user's login is disabled, error code = 9004");
    EXPECT_TRUE(cap.Has("Failed, username is not present on system"));
  }
}

// Gives each test its own host and the path of ann's keys file. The file does not exist until a
// test writes it or AddSSHKey creates it.
class AuthorizedKeysTest : public ::testing::Test {
 protected:
  // Must stay the first member: path_ is computed from it, and members are initialised in the
  // order of their declaration.
  TestHost host_;
  const std::string path_ = host_.KeysFile("ann");
  // "K1" and "K2" are short stand-alone texts that do not decode as key data, so the tests using
  // these entries also show that matching works for keys that cannot be decoded. Tests that need a
  // real key build their own entry.
  const KeyEntry s1_ = Session("S1", "ssh-ed25519 K1 one");
  const KeyEntry s2_ = Session("S2", "ssh-ed25519 K2 two");
};

// The file's final line feed followed by the entry's leading one makes the blank line above "#S1".
// The backup must hold the bytes from before the change, and the temporary copy must be gone after
// a successful update.
TEST_F(AuthorizedKeysTest, AddToAFileEndingInALineFeed) {
  const std::string before = "ssh-rsa OWN user@laptop\n";
  WriteText(path_, before);
  ASSERT_TRUE(AddSSHKey(s1_, path_).ok());
  EXPECT_EQ(ReadText(path_), before + "\n#S1\nssh-ed25519 K1 one");
  EXPECT_EQ(ReadText(path_ + "_backup"), before);
  EXPECT_FALSE(fs::exists(path_ + "_temp"));
}

// The workflow grants live sessions again on later passes, so a repeated add must succeed without
// growing the file.
TEST_F(AuthorizedKeysTest, AddTwiceKeepsOneEntry) {
  WriteText(path_, "ssh-rsa OWN\n");
  ASSERT_TRUE(AddSSHKey(s1_, path_).ok());
  const std::string once = ReadText(path_);
  const struct stat st = Stat(path_);
  pluginlogger::ScopedCapture cap;
  ASSERT_TRUE(AddSSHKey(s1_, path_).ok());
  EXPECT_EQ(ReadText(path_), once);
  // An unchanged modification time shows that the file was not written at all; equal bytes alone
  // would also result from rewriting the same content.
  EXPECT_EQ(Stat(path_).st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  auto logged =
      cap.With("authorizedKeysFile already contains SSH key for session, No action taken");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("sessionId"), "S1");
  EXPECT_EQ(*logged[0].Find("authorizedKeysFile"), path_);
}

// Where a key enters or leaves the file, the log names the user, the key's type and its
// fingerprint as sshd's log of a login gives them, so that a login can be traced to its
// session.
TEST_F(AuthorizedKeysTest, AddedAndRemovedKeysAreLoggedAsSshdLogsThem) {
  constexpr std::string_view kAdded = "Public Key for session added to authorizedKeysFile";
  constexpr std::string_view kRemoved = "Public Key for sessionId removed from file";
  constexpr std::string_view kLinesRemoved =
      "Lines holding the session's key removed from authorizedKeysFile";
  const std::string id = "xrid1.bastionsession.zc1.traced";
  // Turns each line feed into CRLF. The entry's exact bytes are then no longer in the file, so the
  // removal has to recognise its lines one by one and logs the other message.
  const auto crlf = [](const std::string& content) {
    std::string out;
    for (char ch : content) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  struct Case {
    std::string name;
    std::string key;
    // Applied to the file between the grant and the removal, when set.
    std::function<std::string(const std::string&)> edit;
    std::string_view removal_message;
    std::string_view key_type;
    std::string_view fingerprint;
  };
  // For a key that decodes, the logged type is the short name, such as "ED25519", along with a
  // fingerprint. For "ssh-ed25519 K1 one" the type falls back to the first field of the text and
  // the fingerprint is "<nil>"; the add and the removal still succeed.
  const Case kCases[] = {
      {"ed25519", std::string(keyfile::testkeys::kEd25519), nullptr, kRemoved, "ED25519",
       "SHA256:NjjGaR97wdiiL7VNSPZOeP6UQ6M9DmV8kWNNQpk1Bu8"},
      {"rsa, the entry's line ends turned into CRLF", std::string(keyfile::testkeys::kRSA), crlf,
       kLinesRemoved, "RSA", "SHA256:o6qRA6KcoifTTKVCafnoFtIUKA8RQBvfZFsbWf0IFEw"},
      {"key details that do not decode", "ssh-ed25519 K1 one", nullptr, kRemoved, "ssh-ed25519",
       "<nil>"},
  };
  for (const Case& c : kCases) {
    WriteText(path_, "ssh-rsa OWN\n");
    const KeyEntry s = Session(id, c.key);
    pluginlogger::ScopedCapture cap;
    ASSERT_TRUE(AddSSHKey(s, path_).ok()) << c.name;
    if (c.edit) WriteText(path_, c.edit(ReadText(path_)));
    // False matches the setup: before the grant the file held just another key, so the session's
    // key let nobody in.
    ASSERT_TRUE(RemoveSSHKey(s, path_, {}, /*granted_before=*/false).ok()) << c.name;
    EXPECT_EQ(ReadText(path_).find(id), std::string::npos) << c.name;
    for (std::string_view message : {kAdded, c.removal_message}) {
      const auto logged = cap.With(message);
      ASSERT_EQ(logged.size(), 1u) << c.name << ": " << message;
      const logger::Entry& e = logged[0];
      EXPECT_EQ(*e.Find("sessionId"), id) << c.name << ": " << message;
      EXPECT_EQ(*e.Find("authorizedKeysFile"), path_) << c.name << ": " << message;
      // Find returns a pointer that is null for an absent field, so the fields are checked before
      // the lines below dereference them.
      ASSERT_TRUE(e.Find("username") && e.Find("keyType") && e.Find("fingerprint"))
          << c.name << ": " << message;
      EXPECT_EQ(*e.Find("username"), "ann") << c.name << ": " << message;
      EXPECT_EQ(*e.Find("keyType"), c.key_type) << c.name << ": " << message;
      EXPECT_EQ(*e.Find("fingerprint"), c.fingerprint) << c.name << ": " << message;
    }
  }
}

TEST_F(AuthorizedKeysTest, RemoveRestoresTheExactPreviousBytes) {
  const std::string before = "ssh-rsa OWN\n# a comment\n";
  WriteText(path_, before);
  // Kept to show later that the file is rewritten in place: replacing it by a renamed copy would
  // give it another inode.
  const ino_t inode = Stat(path_).st_ino;
  ASSERT_TRUE(AddSSHKey(s1_, path_).ok());
  ASSERT_TRUE(AddSSHKey(s2_, path_).ok());
  // The first entry has no line feed at its end; the leading one of the second entry is what
  // separates the two.
  EXPECT_EQ(ReadText(path_), before + "\n#S1\nssh-ed25519 K1 one\n#S2\nssh-ed25519 K2 two");
  pluginlogger::ScopedCapture cap;
  // No context and no word on an earlier grant are passed. An exact entry, marker included, is
  // recognisably the plugin's and is cut even so.
  ASSERT_TRUE(RemoveSSHKey(s2_, path_).ok());
  EXPECT_EQ(ReadText(path_), before + "\n#S1\nssh-ed25519 K1 one");
  ASSERT_TRUE(RemoveSSHKey(s1_, path_).ok());
  EXPECT_EQ(ReadText(path_), before);
  EXPECT_EQ(Stat(path_).st_ino, inode);  // rewritten in place
  EXPECT_EQ(cap.With("Public Key for sessionId removed from file").size(), 2u);
}

// The file holds three exact entries and one bare key line. Cutting the entries, each with its
// leading line feed, leaves "a", the key line, an empty line and "z"; cutting the key line with
// its line end then gives "a\n\nz".
TEST_F(AuthorizedKeysTest, RemoveCutsEveryCopyAndNothingElse) {
  const std::string entry = "\n#S1\nssh-ed25519 K1 one";
  // A line that is the session's key goes too when the key was not there before the
  // session: it would still let the key log in.
  WriteText(path_, "a" + entry + "\nssh-ed25519 K1 one\n" + entry + entry + "\nz");
  ASSERT_TRUE(RemoveSSHKey(s1_, path_, {}, /*granted_before=*/false).ok());
  EXPECT_EQ(ReadText(path_), "a\n\nz");
}

// Revocation of s1_ ("S1", key "ssh-ed25519 K1 one") from files as users and their tools
// leave them, and the verdict of reading the file again.
TEST_F(AuthorizedKeysTest, RemovalTable) {
  const std::string k = "ssh-ed25519 K1 one";
  const std::string entry = "\n#S1\n" + k;
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    const base::Error* err;  // null: revoked
    // Whether the key let the user in before the session; unknown: treated as so.
    std::optional<bool> granted_before = false;
  };
  // A line goes when it is the plugin's: the exact entry, the key below its "#S1" marker even with
  // an edited comment, or a bare line equal to the key's text if the key was not there before. The
  // marker alone is no reason to cut: above another key, "K9", both lines stay. Lines behind
  // options are kept as the user's, but they still let the key in, so the removal reports a
  // failure although it may have cut the entry.
  const Case kCases[] = {
      {"exact entry", "own\n" + entry, "own\n", nullptr},
      {"exact entry among others", "own\n" + entry + "\n#S2\nK2", "own\n\n#S2\nK2", nullptr},
      {"tidied: blank lines removed, entry first", "#S1\n" + k + "\nown\n", "own\n", nullptr},
      {"tidied: entry between lines, line end added", "own\n#S1\n" + k + "\nmore\n", "own\nmore\n",
       nullptr},
      {"tidied: comment line dropped", k + "\nown\n", "own\n", nullptr},
      {"CRLF line ends, key last", "own\r\n\r\n#S1\r\n" + k, "own\r\n\r\n", nullptr},
      {"CRLF line ends, key inside", "own\r\n\r\n#S1\r\n" + k + "\r\nmore\r\n",
       "own\r\n\r\nmore\r\n", nullptr},
      {"key present twice: entry and a copy", "own\n" + entry + "\n" + k + "\n", "own\n\n",
       nullptr},
      {"key present twice: two tidied entries", "#S1\n" + k + "\n#S1\n" + k + "\nown\n", "own\n",
       nullptr},
      {"another session's comment above the key stays", "#S9\n" + k + "\n", "#S9\n", nullptr},
      {"key absent", "own\n#S1\nssh-ed25519 K9 nine\n", "own\n#S1\nssh-ed25519 K9 nine\n", nullptr},
      {"comment edited", "own\n#S1\nssh-ed25519 K1 edited\n", "own\n", nullptr},
      // Not the text the plugin wrote, and no marker above it: the user's line.
      {"comment dropped, fields apart by spaces and a tab", "own\nssh-ed25519  \tK1\nmore\n",
       "own\nssh-ed25519  \tK1\nmore\n", &customerror::ErrSafeUpdateOnRemove()},
      {"comment dropped, there before", "own\nssh-ed25519 K1\n", "own\nssh-ed25519 K1\n", nullptr,
       true},
      // sshd takes a key only under its own type.
      {"same body under another type stays", "own\nssh-rsa K1 one\n", "own\nssh-rsa K1 one\n",
       nullptr},
      {"a copy without the marker, there before", "own\n" + k + "\n", "own\n" + k + "\n", nullptr,
       true},
      {"a copy without the marker, not known whether there before", "own\n" + k + "\n",
       "own\n" + k + "\n", nullptr, std::nullopt},
      {"exact entry cut, the user's own copy stays", k + "\n" + entry, k + "\n", nullptr, true},
      {"another key whose body holds this one's", "own\nssh-ed25519 K1K1 one\n",
       "own\nssh-ed25519 K1K1 one\n", nullptr},
      {"key behind options under another comment: still there",
       "own\nrestrict ssh-ed25519 K1 mine\n", "own\nrestrict ssh-ed25519 K1 mine\n",
       &customerror::ErrSafeUpdateOnRemove()},
      {"key behind options: still there", "own\ncommand=\"true\" " + k + "\n",
       "own\ncommand=\"true\" " + k + "\n", &customerror::ErrSafeUpdateOnRemove()},
      {"exact entry cut, a copy behind options left", "own\n" + entry + "\nrestrict " + k,
       "own\n\nrestrict " + k, &customerror::ErrSafeUpdateOnRemove()},
  };
  for (const Case& c : kCases) {
    WriteText(path_, c.before);
    // Cleared for each row, since a backup left by the row before would make the check at the end
    // of the loop meaningless.
    fs::remove(path_ + "_backup");
    pluginlogger::ScopedCapture cap;
    base::Error err = RemoveSSHKey(s1_, path_, {}, c.granted_before);
    if (c.err == nullptr) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err, *c.err) << c.name << ": " << err.Text();
      EXPECT_TRUE(cap.Has("Session's key is still in authorizedKeysFile after its removal"))
          << c.name;
    }
    // Compared for failing rows too: in the last one the entry has been cut and the copy behind
    // "restrict" is left, while the call returns an error. A failure does not bring the entry
    // back.
    EXPECT_EQ(ReadText(path_), c.after) << c.name;
    // A file that needed no change is not rewritten.
    EXPECT_EQ(fs::exists(path_ + "_backup"), c.before != c.after) << c.name;
  }
}

// A session with a real key, from its grant to its end: the user's file as it was before
// the session, what the user did to it while the session was installed, and what the
// removal leaves and says. The removal cuts only what the plugin added, and says "DELETED"
// only when the key lets the user in no more than before the session, as sshd reads the
// user's files (here authorized_keys and authorized_keys2).
TEST_F(AuthorizedKeysTest, RemovalTakesOnlyWhatThePluginAdded) {
  using namespace std::string_literals;
  using Edit = std::function<std::string(const std::string&)>;
  const std::string k(keyfile::testkeys::kEd25519);
  // The key without its comment, from which the rows build lines that are the same key to sshd but
  // differ in text from what the plugin wrote.
  const std::string kb = keyfile::testkeys::TypeAndBase64(k);
  // Only the base64 part after the type, so that a row can split it with a vertical tab.
  const std::string blob = kb.substr(kb.find(' ') + 1);
  const std::string rsa(keyfile::testkeys::kRSA);
  const std::string keys2 = host_.Home("ann") + "/.ssh/authorized_keys2";
  const auto append = [](std::string text) -> Edit {
    return [text](const std::string& content) { return content + text; };
  };
  // Searches from the start after each replacement, so `to` must not contain `from`, or the loop
  // would not end.
  const auto replace = [](std::string from, std::string to) -> Edit {
    return [from, to](const std::string& content) {
      std::string out = content;
      for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), to);
      return out;
    };
  };
  const Edit tidy = [](const std::string& content) {  // blank lines dropped, CRLF line ends
    std::string out;
    // Walks the content line by line. A last line without a line feed ends at the end of the
    // content and gains a CRLF like the others: "x\n\n#S1\nK" becomes "x\r\n#S1\r\nK\r\n".
    for (size_t pos = 0; pos < content.size();) {
      size_t nl = content.find('\n', pos);
      if (nl == std::string::npos) nl = content.size();
      if (nl > pos) out += content.substr(pos, nl - pos) + "\r\n";
      pos = nl + 1;
    }
    return out;
  };
  const std::string entry1 = "\n#S1\n" + k;
  const std::string entry2 = "\n#S2\n" + k;
  struct Case {
    std::string name;
    std::string own;         // the user's file before the session
    Edit edit;               // the user's change while the session is installed; null: none
    std::string want;        // the file after the removal
    bool revoked;            // "DELETED"; otherwise "FAILED" with 10005
    std::string key = "";    // the session's key; "" for k
    std::string keys2 = "";  // authorized_keys2, written with the edit; "": none
    bool shared = false;     // a second session, S2, with the same key stays granted
  };
  // With "x\n" as the user's file, the grant gives "x\n\n#S1\n" and the key. Without the marker
  // line that is "x\n\n" and the key, and cutting the key line leaves "x\n\n"; the blank line
  // remains because the exact entry was no longer there to cut. Own lines from before the session
  // stay and still count as revoked, whereas equivalent lines added afterwards stay and make the
  // removal fail.
  const Case kCases[] = {
      {"the user's own identical line", k + "\n", nullptr, k + "\n", true},
      {"own line with another comment", kb + " mine@laptop\n", nullptr, kb + " mine@laptop\n",
       true},
      {"own line behind options", "restrict " + k + "\n", nullptr, "restrict " + k + "\n", true},
      {"a line with another comment added after the session", "x\n", append("\n" + kb + " mine"),
       "x\n\n" + kb + " mine", false},
      {"a line behind options added after the session", "x\n", append("\nrestrict " + k),
       "x\n\nrestrict " + k, false},
      {"a cert-authority line added after the session", "x\n", append("\ncert-authority " + kb),
       "x\n\ncert-authority " + kb, false},
      {"marker tidied away", "x\n", replace("#S1\n", ""), "x\n\n", true},
      {"blank lines dropped and CRLF line ends", "x\n", tidy, "x\r\n", true},
      {"a copy with a NUL suffix", "x\n", append("\n" + kb + "\0hidden"s),
       "x\n\n" + kb + "\0hidden"s, false},
      {"a vertical tab inside the blob", "x\n",
       append("\nssh-ed25519 " + blob.substr(0, 9) + "\v" + blob.substr(9)),
       "x\n\nssh-ed25519 " + blob.substr(0, 9) + "\v" + blob.substr(9), false},
      {"RSA re-encoded with a leading zero", "x\n",
       append("\n" + keyfile::testkeys::RSAWithLeadingZero()),
       "x\n\n" + keyfile::testkeys::RSAWithLeadingZero(), false, rsa},
      {"a copy in authorized_keys2", "x\n", nullptr, "x\n", false, "", kb + "\n"},
      // Key details with options: the key is the one after them, the text is the whole.
      {"key details with options, marker tidied away", "x\n", replace("#S1\n", ""), "x\n\n", true,
       "no-pty " + k},
      {"key details with options, a plain copy added after", "x\n", append("\n" + kb), "x\n\n" + kb,
       false, "no-pty " + k},
      {"key details with options, another key of the same type added after", "x\n",
       append("\n" + std::string(keyfile::testkeys::kOtherEd25519)),
       "x\n\n" + std::string(keyfile::testkeys::kOtherEd25519), true, "no-pty " + k},
      {"two sessions sharing a key", "x\n", nullptr, "x\n" + entry2, true, "", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(path_, c.own);
    fs::remove(keys2);
    const std::string key = c.key.empty() ? k : c.key;
    const KeyEntry s1 = Session("S1", key);
    const KeyEntry s2 = Session("S2", key);
    const std::set<std::string> ids = {"S1", "S2"};
    // Both files are named because a key in either one lets the user in. The context points to the
    // set of ids, which therefore has to outlive it; knowing "S2" there keeps that session's entry
    // from being cut or counted when S1 is removed.
    const KeyContext context{.sshd_files = {path_, keys2}, .sessions = &ids};
    std::optional<bool> before1;
    std::optional<bool> before2;
    ASSERT_TRUE(AddSSHKey(s1, path_, context, &before1).ok());
    ASSERT_TRUE(before1.has_value());
    // In this table "x\n" is the one starting content without the session's key; the others hold
    // it plainly, under another comment or behind options, and each must be reported as an earlier
    // grant.
    EXPECT_EQ(*before1, c.own != "x\n");
    if (c.shared) {
      ASSERT_TRUE(AddSSHKey(s2, path_, context, &before2).ok());
      // The first session's entry is the plugin's, not the user's.
      EXPECT_EQ(before2, false);
    }
    // The edit comes after the grant, so a line that it adds is not covered by the value noted in
    // before1.
    if (c.edit) WriteText(path_, c.edit(ReadText(path_)));
    // Written after the grant as well. The removal from the first file then succeeds in cutting
    // the entry, yet must report a failure because this second file still admits the key.
    if (!c.keys2.empty()) WriteText(keys2, c.keys2);
    // Passes of the workflow: the ended session removed, the live one granted again.
    std::string first;
    // The shared key gets three passes, because later ones meet a file where S1 is already gone
    // and S2 holds the same key. The removal must not cut S2's entry, and adding S2 again must
    // change nothing.
    for (int pass = 0; pass < (c.shared ? 3 : 1); ++pass) {
      pluginlogger::ScopedCapture cap;
      // Passes on the value noted at the grant. Without it, the row whose marker was tidied away
      // would look like the user's own line and the key would stay.
      base::Error err = RemoveSSHKey(s1, path_, context, before1);
      if (c.shared) {
        ASSERT_TRUE(AddSSHKey(s2, path_, context, &before2).ok());
      }
      if (c.revoked) {
        EXPECT_TRUE(err.ok()) << err.Text();
      } else {
        EXPECT_EQ(err, customerror::ErrSafeUpdateOnRemove()) << err.Text();
        const auto logged =
            cap.With("Session's key is still in authorizedKeysFile after its removal");
        ASSERT_EQ(logged.size(), 1u);
        // The log must point to the file that still holds the key, which in the authorized_keys2
        // row is not the one being rewritten.
        EXPECT_EQ(*logged[0].Find("authorizedKeysFile"), c.keys2.empty() ? path_ : keys2);
        // The field gives the position of the line: after the cut the file reads "x", an empty
        // line, then the added line as the third. In authorized_keys2 the copy is the first line.
        EXPECT_EQ(*logged[0].Find("lines"), c.keys2.empty() ? "3" : "1");
      }
      // A success that leaves the user's own line in place is not silent: the log names that line,
      // here the first, so a later login with the key can be explained.
      if (c.revoked && c.own != "x\n") {
        const auto logged = cap.With(
            "Session's key still lets the user in through lines that were there before the "
            "session");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(*logged[0].Find("lines"), "1");
      }
      // Later passes are compared with the outcome of the first, which shows that repeating the
      // work does not keep changing the file.
      if (pass == 0) first = ReadText(path_);
      EXPECT_EQ(ReadText(path_), first) << "pass " << pass;
    }
    EXPECT_EQ(ReadText(path_), c.want);
  }
}

// With nothing to cut, the removal succeeds without writing: bytes and modification time stay, and
// no backup is made.
TEST_F(AuthorizedKeysTest, RemoveAbsentEntryLeavesTheFileAlone) {
  WriteText(path_, "ssh-rsa OWN\n");
  const struct stat st = Stat(path_);
  pluginlogger::ScopedCapture cap;
  ASSERT_TRUE(RemoveSSHKey(s1_, path_).ok());
  EXPECT_EQ(ReadText(path_), "ssh-rsa OWN\n");
  EXPECT_EQ(Stat(path_).st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(path_ + "_backup"));
  auto logged =
      cap.With("AuthorizedKeysFile does not contain SSH key for session, No action taken");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("authKeysFilePath"), path_);
}

// A missing file is an error here and not an absent key. Callers that accept a missing file, such
// as the sweep, have to treat that case themselves.
TEST_F(AuthorizedKeysTest, RemoveFromAMissingFileIsCode10004) {
  pluginlogger::ScopedCapture cap;
  EXPECT_EQ(RemoveSSHKey(s1_, path_), customerror::ErrReadKey());
  EXPECT_TRUE(cap.Has("Error encountered during SSH key presence check in authorizedKeysFile"));
  EXPECT_EQ(isSSHKeyPresent(s1_, path_).error(), customerror::ErrReadKey());
}

TEST_F(AuthorizedKeysTest, AddCreatesDirectoryAndFileForTheUser) {
  ASSERT_FALSE(fs::exists(host_.Home("ann") + "/.ssh"));
  ASSERT_TRUE(AddSSHKey(s1_, path_).ok());
  EXPECT_EQ(ReadText(path_), "\n#S1\nssh-ed25519 K1 one");
  // The directory and the file are both new, and both must be handed to the user.
  for (const std::string& p : {host_.Home("ann") + "/.ssh", path_}) {
    const struct stat st = Stat(p);
    EXPECT_EQ(st.st_uid, testutil::FakeUserUid()) << p;
    EXPECT_EQ(st.st_gid, testutil::FakeUserGid()) << p;
  }
  // The home directory above keeps its owner.
  EXPECT_EQ(Stat(host_.Home("ann")).st_uid, geteuid());
}

TEST_F(AuthorizedKeysTest, CreateFailureIsCode10000) {
  // A home directory that anyone can write to is no place to create a key file in.
  fs::permissions(host_.Home("ann"), fs::perms(0777));
  pluginlogger::ScopedCapture cap;
  EXPECT_EQ(AddSSHKey(s1_, path_), customerror::ErrCreateKeyFile());
  auto logged = cap.With("Error encountered during (non-override) creating file");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("sessionId"), "S1");
  // The refusal comes before anything is made, so not even the directory is left behind.
  EXPECT_FALSE(fs::exists(host_.Home("ann") + "/.ssh"));
}

TEST_F(AuthorizedKeysTest, PlantedLinkIsNotFollowed) {
  const std::string victim = host_.Path("victim");
  WriteText(victim, "root's own\n");
  fs::create_directories(host_.Home("ann") + "/.ssh");
  // The keys file's name leads to a file outside the home directory. Following it would write the
  // entry into that other file, with the plugin's rights.
  fs::create_symlink(victim, path_);
  EXPECT_TRUE(AddSSHKey(s1_, path_));
  EXPECT_EQ(ReadText(victim), "root's own\n");
}

TEST_F(AuthorizedKeysTest, FailedRewritesAreCoded) {
  WriteText(path_, "ssh-rsa OWN\n");
  // The rewrite is replaced by one that fails partway with "disk full", which tests that the
  // update puts the old bytes back.
  journal::testing::StepFileOps disk_full;
  disk_full.rewrite = journal::testing::StepFileOps::Midway(
      [](const std::string&) { return base::Error::New("disk full"); });
  {
    pluginlogger::ScopedCapture cap;
    EXPECT_EQ(AddSSHKey(s1_, path_, {.file_ops = &disk_full}), customerror::ErrSafeUpdateOnAdd());
    EXPECT_TRUE(cap.Has("Error encountered during safe update of File "));
  }
  EXPECT_EQ(ReadText(path_), "ssh-rsa OWN\n");
  // Added with the default operations, so that there is an entry whose removal can fail next.
  ASSERT_TRUE(AddSSHKey(s1_, path_).ok());
  {
    pluginlogger::ScopedCapture cap;
    // The same disk failure has its own code for a removal. The entry must still be there in full
    // afterwards, so that a later attempt can find and cut it.
    EXPECT_EQ(RemoveSSHKey(s1_, path_, {.file_ops = &disk_full}),
              customerror::ErrSafeUpdateOnRemove());
    EXPECT_TRUE(cap.Has("Error encountered during safe update of File"));
  }
  EXPECT_EQ(ReadText(path_), "ssh-rsa OWN\n\n#S1\nssh-ed25519 K1 one");
}

TEST_F(AuthorizedKeysTest, RemoveFromAnEmptiedFile) {
  // The entry is seen by the presence check, then another program empties the file before
  // the rewrite.
  WriteText(path_, "x\n#S1\nssh-ed25519 K1 one");
  journal::testing::StepFileOps ops;
  bool emptied = false;
  // Runs between the presence check and the rewrite, which is the moment the test needs. The flag
  // limits the change to the first call, so a repeated check sees the file as it was left.
  ops.before_recheck = [&](const std::string& p) {
    if (!emptied) WriteText(p, "");
    emptied = true;
  };
  pluginlogger::ScopedCapture cap;
  // Counts as a success: an empty file lets nobody in, so there is nothing left to revoke.
  ASSERT_TRUE(RemoveSSHKey(s1_, path_, {.file_ops = &ops}).ok());
  EXPECT_EQ(ReadText(path_), "");
  EXPECT_TRUE(cap.Has(
      "AuthorizedKeysFile is empty, unable to remove SSH key for session, No action taken"));
}

TEST_F(AuthorizedKeysTest, FilesAboveTheLimitAreReadFailures) {
  // A sparse file as large as the user likes: refused before it is read or copied.
  WriteText(path_, "own\n" + BuildSessionEntry(s1_));
  // Extends the file to 2^40 bytes without filling the disk. The shift is done in off_t because it
  // would not fit in an int.
  ASSERT_EQ(::truncate(path_.c_str(), off_t{1} << 40), 0);
  pluginlogger::ScopedCapture cap;
  EXPECT_EQ(isSSHKeyPresent(s1_, path_).error(), customerror::ErrReadKey());
  // Adds the second session's key, since the first one's entry is already in the file and a
  // repeated add might pass as done.
  EXPECT_EQ(AddSSHKey(s2_, path_), customerror::ErrReadKey());
  EXPECT_EQ(RemoveSSHKey(s1_, path_), customerror::ErrReadKey());
  EXPECT_FALSE(fs::exists(path_ + "_backup"));
  EXPECT_FALSE(fs::exists(path_ + "_temp"));
  // The size is as set above, so none of the three refused calls has shortened or rewritten the
  // file.
  EXPECT_EQ(fs::file_size(path_), uint64_t{1} << 40);
  // Several read failures are logged; at least one has to give the path and the limit of 8388608
  // bytes, which is 8 MiB. An entry without an "error" field is passed over.
  bool named = false;
  for (const auto& e : cap.With("Failed to read the file")) {
    const std::string* text = e.Find("error");
    named = named || (text != nullptr &&
                      *text == "file " + path_ + " is larger than the limit of 8388608 bytes");
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace vezevodu::sessionsmanager
