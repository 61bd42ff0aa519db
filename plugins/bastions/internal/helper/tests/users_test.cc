/*
 * Covers account lookups and the login check against passwd and shells files in a temporary
 * directory. A marker file decides whether lookups go to the ordinary passwd file or to the
 * host's. The two differ in strictness: the ordinary file skips malformed lines and takes the
 * first entry of a name, while one bad line in the host file fails every lookup. The login check
 * gets the user's shell with the external grep and cut programs and then looks for it among the
 * lines of the shells file.
 */
#include "plugins/bastions/internal/helper/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "agent/common/base/host_paths.h"
#include "plugins/bastions/internal/helper/files.h"
#include "plugins/bastions/internal/helper/tests/test_util.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::helper {
namespace {

using testutil::MakeDir;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteText;

// The text names /etc/passwd even when the line came from the host file or a stream.
constexpr std::string_view kFieldCount = "Unexpected number of fields in /etc/passwd";

TEST(ParseLineTest, ExactlySevenFields) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
    UserAccount want;
  };
  // Seven fields are required but only five are kept, since the password and the shell have no
  // place in the account. Nothing is validated or trimmed: "uid" passes as a user id and a single
  // blank as a home directory. A colon inside the full name splits it, which makes eight fields
  // and an error.
  const Case kCases[] = {
      {"ann:x:1000:1001:Ann Smith,,,:/home/ann:/bin/bash",
       "",
       {"ann", "1000", "1001", "Ann Smith,,,", "/home/ann"}},
      {"svc:x:999:999:::/usr/sbin/nologin", "", {"svc", "999", "999", "", ""}},
      {"odd:x:uid:gid:: :", "", {"odd", "uid", "gid", "", " "}},
      {"", std::string(kFieldCount), {}},
      {"# a comment", std::string(kFieldCount), {}},
      {"ann:x:1000:1001:Ann:/home/ann", std::string(kFieldCount), {}},
      {"ann:x:1000:1001:Smith: Ann:/home/ann:/bin/bash", std::string(kFieldCount), {}},
  };
  for (const Case& c : kCases) {
    base::Result<UserAccount> r = parseLine(c.line);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.line;
      // A failed result holds no account, so the field checks must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line;
    EXPECT_EQ(r->username, c.want.username) << c.line;
    EXPECT_EQ(r->uid, c.want.uid) << c.line;
    EXPECT_EQ(r->gid, c.want.gid) << c.line;
    EXPECT_EQ(r->name, c.want.name) << c.line;
    EXPECT_EQ(r->home_dir, c.want.home_dir) << c.line;
  }
}

TEST(ParseUserTest, LinesEndsAndDuplicates) {
  pluginlogger::ScopedCapture cap;
  std::istringstream in(
      "ann:x:1:1::/home/ann:/bin/sh\r\n"
      "bob:x:2:2::/home/bob:/bin/sh\n"
      "ann:x:3:3::/home/ann2:/bin/sh");  // no line end; a later line wins
  base::Result<HostAccountTable> table = ParseUser(in);
  ASSERT_TRUE(table.ok()) << table.error().Text();
  // Three lines leave two entries because the second "ann" replaces the first, yet "Found user" is
  // logged for each line, the replaced one included.
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("ann").uid, "3");
  EXPECT_EQ(table->at("ann").home_dir, "/home/ann2");
  EXPECT_EQ(table->at("bob").home_dir, "/home/bob");
  auto found = cap.With("Found user");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(*found[1].Find("username"), "bob");
}

TEST(ParseUserTest, OneBadLineFailsTheWholeParse) {
  // An empty line and a comment each count as one field instead of seven. The valid lines around
  // them do not save the result.
  for (const std::string content :
       {"ann:x:1:1::/home/ann:/bin/sh\n\nbob:x:2:2::/home/bob:/bin/sh\n",
        "ann:x:1:1::/home/ann:/bin/sh\n#comment\n"}) {
    std::istringstream in(content);
    EXPECT_EQ(ParseUser(in).error().Text(), kFieldCount) << content;
  }
  // A line longer than the 4096-byte buffer arrives in pieces, each read as a line.
  std::istringstream in("ann:x:1:1:" + std::string(5000, 'n') + ":/home/ann:/bin/sh\n");
  // Read whole, this line would have seven fields and be accepted. The first 4096 bytes hold only
  // four colons, thus five fields, and that piece is refused.
  EXPECT_EQ(ParseUser(in).error().Text(), kFieldCount);
  std::istringstream empty("");
  // No input at all is an empty table, not an error.
  EXPECT_TRUE(ParseUser(empty)->empty());
}

// Account files in a temp dir; the ostree marker is absent unless a test creates it.
class AccountsTest : public ::testing::Test {
 protected:
  // The marker path is set but no file is made there, so tests start with the ordinary passwd file
  // in use. The override is built last, once all paths are known.
  AccountsTest() {
    paths_.passwd = dir_ / "passwd";
    paths_.host_passwd = dir_ / "host_passwd";
    paths_.shells = dir_ / "shells";
    paths_.ostree_booted = dir_ / "ostree-booted";
    // Many entries are bait for one mistake: axb would match an unescaped "a.b", dup has two homes
    // to show which line wins, and bad has a user id that is not a number. The last two shells end
    // in or consist of Unicode white space in UTF-8. The comment and the empty line would make the
    // strict parser reject this file.
    WriteText(paths_.passwd,
              "# system accounts\n"
              "root:x:0:0:root:/root:/bin/bash\n"
              "ann:x:1000:1000:Ann:/home/ann:/bin/bash\n"
              "\n"
              "axb:x:1001:1001::/home/axb:/bin/bash\n"
              "nolog:x:1002:1002::/home/nolog:/sbin/nologin\n"
              "blank:x:1003:1003::/home/blank:\n"
              "spaced:x:1004:1004::/home/spaced:/bin/zsh\n"
              "-e:x:1005:1005::/home/dash-e:/bin/bash\n"
              "-v:x:1006:1006::/home/dash-v:/bin/bash\n"
              "a*b:x:1007:1007::/home/astar:/bin/sh\n"
              "a[b]:x:1008:1008::/home/brackets:/bin/sh\n"
              "a\\b:x:1009:1009::/home/backslash:/bin/sh\n"
              "nohome:x:1010:1010:::/bin/bash\n"
              "dup:x:1011:1011::/home/dup1:/bin/bash\n"
              "dup:x:1012:1012::/home/dup2:/bin/bash\n"
              "bad:x:notanumber:1::/home/bad:/bin/bash\n"
              "nbsp:x:1013:1013::/home/nbsp:/bin/bash\xC2\xA0\n"
              "nbsponly:x:1014:1014::/home/nbsponly:\xE3\x80\x80\xC2\x85\n");
    // These names do not occur in the other file, so a lookup shows by its result which file was
    // read.
    WriteText(paths_.host_passwd,
              "host:x:2000:2000:Host User:/var/home/host:/bin/bash\n"
              "hostempty:x:2001:2001:::/bin/bash\n");
    // The blank after /bin/zsh is deliberate, because the spaced user depends on it.
    WriteText(paths_.shells, "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n/bin/zsh \n");
    scoped_ = std::make_unique<base::ScopedHostPathsForTesting>(paths_);
  }

  TempDir dir_;
  base::HostPaths paths_;
  std::unique_ptr<base::ScopedHostPathsForTesting> scoped_;
};

TEST_F(AccountsTest, WithoutTheMarkerOnlyPasswdIsRead) {
  EXPECT_TRUE(IsExistingUser("ann"));
  EXPECT_FALSE(IsExistingUser("host"));
  // User names are case-sensitive.
  EXPECT_FALSE(IsExistingUser("Ann"));
  EXPECT_EQ(*GetUserHomeDir("ann"), "/home/ann");
  EXPECT_EQ(GetUserUidAndGid("ann")->uid, "1000");
  // The first line of a name wins; comment, empty and malformed lines are skipped.
  EXPECT_EQ(*GetUserHomeDir("dup"), "/home/dup1");
  // Here a user id that is not a number disqualifies the line, although parseLine accepts such
  // text.
  EXPECT_FALSE(IsExistingUser("bad"));
  EXPECT_FALSE(IsExistingUser("#"));
}

TEST_F(AccountsTest, TheMarkerFileSwitchesToHostPasswdButAMarkerDirectoryDoesNot) {
  // The marker is empty because only its existence as a file counts, not its content.
  WriteText(paths_.ostree_booted, "");
  EXPECT_TRUE(IsExistingUser("host"));
  EXPECT_FALSE(IsExistingUser("ann"));
  EXPECT_EQ(*GetUserHomeDir("host"), "/var/home/host");
  EXPECT_EQ(GetUserUidAndGid("host")->gid, "2000");
  ::unlink(paths_.ostree_booted.c_str());
  MakeDir(paths_.ostree_booted);
  EXPECT_FALSE(IsExistingUser("host"));
  EXPECT_TRUE(IsExistingUser("ann"));
}

TEST_F(AccountsTest, LookupErrorsOnAnOstreeHost) {
  WriteText(paths_.ostree_booted, "");
  {
    pluginlogger::ScopedCapture cap;
    base::Result<std::string> home = GetUserHomeDir("nobody");
    EXPECT_EQ(home.error().Text(),
              "error getting user : userName=nobody : Error=Cannot find user from host");
    // The returned error is logged with the same text, so a caller need not log it again to leave
    // a trace.
    EXPECT_TRUE(cap.Has(home.error().Text()));
  }
  // An empty line between two valid lines makes every lookup fail.
  WriteText(paths_.host_passwd,
            "host:x:2000:2000::/var/home/host:/bin/bash\n\nother:x:2002:2002::/h:/bin/bash\n");
  {
    pluginlogger::ScopedCapture cap;
    EXPECT_FALSE(IsExistingUser("host"));
    EXPECT_EQ(LookupUserFromHostPasswd("host").error().Text(), kFieldCount);
    // The direct lookup returns the bare parse error, while GetUserHomeDir wraps it with the user
    // name.
    EXPECT_EQ(
        GetUserHomeDir("host").error().Text(),
        "error getting user : userName=host : Error=Unexpected number of fields in /etc/passwd");
    auto logged = cap.With("Unable to get user information");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(*logged[0].Find("Error"), kFieldCount);
  }
  // A colon in the full name gives eight fields.
  WriteText(paths_.host_passwd, "host:x:2000:2000:Smith: Ann:/var/home/host:/bin/bash\n");
  EXPECT_EQ(LookupUserFromHostPasswd("host").error().Text(), kFieldCount);
  // A missing account file.
  ::unlink(paths_.host_passwd.c_str());
  pluginlogger::ScopedCapture cap;
  // An unreadable account file looks the same as an unknown user to the caller. Only the log entry
  // tells them apart.
  EXPECT_FALSE(IsExistingUser("host"));
  auto logged = cap.With("Unable to read password file");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("File"), paths_.host_passwd);
}

TEST_F(AccountsTest, AnEmptyHomeIsNoError) {
  // Both sources return success with an empty string, so a caller that needs a directory has to
  // test for empty itself.
  EXPECT_EQ(*GetUserHomeDir("nohome"), "");
  WriteText(paths_.ostree_booted, "");
  base::Result<std::string> home = GetUserHomeDir("hostempty");
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*home, "");
}

TEST_F(AccountsTest, InstalledShellsAreTheLinesAsTheyStand) {
  base::Result<std::set<std::string>> shells = GetInstalledShells();
  ASSERT_TRUE(shells.ok());
  // The text is split at line feeds with no trimming or filtering. The final line feed leaves an
  // empty last piece, so "" is a member of the set. An empty shell would therefore pass a plain
  // membership test, which is why the login check has to refuse it separately.
  EXPECT_EQ(*shells, (std::set<std::string>{"# /etc/shells: valid login shells", "/bin/sh",
                                            "/bin/bash", "/bin/zsh ", ""}));
  ::unlink(paths_.shells.c_str());
  pluginlogger::ScopedCapture cap;
  EXPECT_TRUE(GetInstalledShells().error().Is(ErrFileNotFound()));
}

TEST_F(AccountsTest, LoginIsEnabledOnlyForAListedShellOfExactlyTheNamedUser) {
  struct Case {
    std::string user;
    bool enabled;
    std::string logged;  // the message logged for a refusal
  };
  // The names probe how a user name reaches grep. "a" must not match ann or axb, which the colon
  // after the name in the pattern ensures. "dup" yields two lines of /bin/bash, and that joined
  // text is not in the set although each line is. The last name is five bytes long with a NUL
  // after "ann": cut short there, it would log in as ann.
  const Case kCases[] = {
      {"ann", true, ""},
      {"nolog", false, "Shell specified for user does not match any specified shells in file"},
      {"blank", false, "Shell specified for user is empty"},
      // The shell is trimmed of Unicode white space, a no-break space too.
      {"nbsp", true, ""},
      {"nbsponly", false, "Shell specified for user is empty"},
      // "/bin/zsh " (with a blank) in /etc/shells does not admit /bin/zsh.
      {"spaced", false, "Shell specified for user does not match any specified shells in file"},
      // The name is a literal: a.b must not select axb's line.
      {"a.b", false, "Error getting user from "},
      {"axb", true, ""},
      {"a", false, "Error getting user from "},
      // Names that look like options select their own lines.
      {"-e", true, ""},
      {"-v", true, ""},
      {"--", false, "Error getting user from "},
      // Regular expression characters stand for themselves.
      {"a*b", true, ""},
      {"aab", false, "Error getting user from "},
      {"a[b]", true, ""},
      {"a\\b", true, ""},
      {".*", false, "Error getting user from "},
      {"^ann", false, "Error getting user from "},
      // Two matching lines give two shells, which is never a member.
      {"dup", false, "Shell specified for user does not match any specified shells in file"},
      // A line feed would start a second pattern.
      {"nobody\nann", false, "Error getting user from "},
      {std::string("ann\0x", 5), false, "Error getting user from "},
  };
  for (const Case& c : kCases) {
    pluginlogger::ScopedCapture cap;
    EXPECT_EQ(IsUserLoginEnabled(c.user), c.enabled) << c.user;
    if (!c.logged.empty()) {
      EXPECT_TRUE(cap.Has(c.logged)) << c.user;
    }
  }
}

TEST_F(AccountsTest, LoginCheckLogsWhatItRefused) {
  pluginlogger::ScopedCapture cap;
  EXPECT_FALSE(IsUserLoginEnabled("nolog"));
  auto logged = cap.With("Shell specified for user does not match any specified shells in file");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("userShell"), "/sbin/nologin");
  EXPECT_EQ(*logged[0].Find("shellsFile"), paths_.shells);
  // Clears the first refusal, so the entries found below belong to the unknown user alone.
  cap.clear();
  EXPECT_FALSE(IsUserLoginEnabled("nosuchuser"));
  auto failed = cap.With("Error getting user from ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].Find("file"), paths_.passwd);
  // grep found nothing: its status 1 is the failure.
  EXPECT_EQ(*cap.With("Shell ")[0].Find("error"), "exit status 1");
}

TEST_F(AccountsTest, LoginCheckReadsHostPasswdOnOstreeHosts) {
  WriteText(paths_.ostree_booted, "");
  EXPECT_TRUE(IsUserLoginEnabled("host"));
  // This user has a valid shell in the ordinary file, so the refusal shows that the file is no
  // longer consulted.
  EXPECT_FALSE(IsUserLoginEnabled("ann"));
}

TEST_F(AccountsTest, LoginCheckWithoutItsProgramsOrShells) {
  // The needs of the check are removed one at a time: first both programs are missing, then only
  // cut, and finally the programs are back but the shells file is gone.
  TempDir bin;
  {
    ScopedEnv path("PATH", bin.path());
    pluginlogger::ScopedCapture cap;
    EXPECT_FALSE(IsUserLoginEnabled("ann"));
    ASSERT_EQ(cap.With("Unable to find grep command").size(), 1u);
    EXPECT_EQ(*cap.With("Unable to find grep command")[0].Find("Error"),
              "executable file \"grep\" not found in $PATH");
  }
  // Linking grep into the otherwise empty directory gets the check past its first lookup, so the
  // failure moves on to cut.
  ASSERT_EQ(::symlink("/usr/bin/grep", (bin / "grep").c_str()), 0);
  {
    ScopedEnv path("PATH", bin.path());
    pluginlogger::ScopedCapture cap;
    EXPECT_FALSE(IsUserLoginEnabled("ann"));
    EXPECT_TRUE(cap.Has("Unable to find cut command"));
  }
  ::unlink(paths_.shells.c_str());
  pluginlogger::ScopedCapture cap;
  EXPECT_FALSE(IsUserLoginEnabled("ann"));
  // One failure gives two messages, one about reading the file and one about the shell list the
  // check could not obtain.
  EXPECT_TRUE(cap.Has("Unable to read shells file"));
  EXPECT_TRUE(cap.Has("Unable to read installed shells command"));
}

TEST(UserLinePatternTest, SpecialCharactersAreMadeLiteral) {
  EXPECT_EQ(userLinePattern("ann"), "^ann:");
  EXPECT_EQ(userLinePattern("a.b"), "^a[.]b:");
  EXPECT_EQ(userLinePattern("a*[\\^$"), "^a[*][[][\\]\\^\\$:");
  EXPECT_EQ(userLinePattern("a+b?c|d{1}(e)"), "^a+b?c|d{1}(e):");
}

TEST(FileExistsTest, TrueOnlyForExistingNonDirectories) {
  TempDir dir;
  WriteText(dir / "f", "");
  EXPECT_TRUE(fileExists(dir / "f"));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir / "missing"));
  // Going through a regular file fails with "not a directory" rather than "no such file", and that
  // must count as missing too.
  EXPECT_FALSE(fileExists(dir / "f/child"));
}

}  // namespace
}  // namespace vezevodu::helper
