/*
 * Checks account lookups from single lines up to the public functions. The parser tests feed
 * strings straight to parseLine and ParseUser, while the AccountsTest cases read temp files
 * through the redirected host paths and choose between passwd and host_passwd by creating or
 * removing the marker. The two readers follow different rules, and the tests pin both: the passwd
 * lookup skips malformed lines and takes the first line of a name, whereas the host_passwd parse
 * fails on a malformed line and lets the last one win. Logs are captured where a test checks what
 * was logged.
 */
#include "plugins/bastions/internal/accounts/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "core/base/host_paths.h"
#include "plugins/bastions/internal/accounts/tests/account_files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::accounts {
namespace {

using testing::AccountsTest;
using testutil::MakeDir;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteText;

// The text names /etc/passwd whichever file the line came from, so the host_passwd tests below
// expect it too.
constexpr std::string_view kFieldCount = "Unexpected number of fields in /etc/passwd";

TEST(ParseLineTest, ExactlySevenFields) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
    UserAccount want;
  };
  // Six colons make seven fields, and a field may be empty: the svc line has neither full name nor
  // home. Values are not checked or trimmed, so "uid" passes as a uid and a single space as a
  // home. The colon in "Smith: Ann" adds an eighth field, and the line is rejected.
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
    // A rejected line has no account to compare, so the case ends after the error text.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.line;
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
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("ann").uid, "3");
  EXPECT_EQ(table->at("ann").home_dir, "/home/ann2");
  EXPECT_EQ(table->at("bob").home_dir, "/home/bob");
  auto found = cap.With("Found user");
  // Three records for a table of two entries: each parsed line is logged, including the one that
  // replaces an earlier ann. Records follow file order, which puts bob second.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(*found[1].Find("username"), "bob");
}

TEST(ParseUserTest, OneBadLineFailsTheWholeParse) {
  // In both inputs ann's line is valid and comes first, yet the result is an error and not a
  // partial table. A blank line and a comment each count as one field.
  for (const std::string content :
       {"ann:x:1:1::/home/ann:/bin/sh\n\nbob:x:2:2::/home/bob:/bin/sh\n",
        "ann:x:1:1::/home/ann:/bin/sh\n#comment\n"}) {
    std::istringstream in(content);
    EXPECT_EQ(ParseUser(in).error().Text(), kFieldCount) << content;
  }
  // A line longer than the 4096-byte buffer arrives in pieces, each read as a line.
  std::istringstream in("ann:x:1:1:" + std::string(5000, 'n') + ":/home/ann:/bin/sh\n");
  // The first 4096 bytes hold "ann:x:1:1:" and 4086 of the n's. That is four colons, so five
  // fields, and the first piece is already rejected.
  EXPECT_EQ(ParseUser(in).error().Text(), kFieldCount);
  std::istringstream empty("");
  // No lines at all is a success with an empty table, unlike an empty line.
  EXPECT_TRUE(ParseUser(empty)->empty());
}

TEST_F(AccountsTest, WithoutTheMarkerOnlyPasswdIsRead) {
  EXPECT_TRUE(IsExistingUser("ann"));
  // This name is in host_passwd alone, so finding it would mean the wrong file was read. The next
  // check shows that names are case-sensitive.
  EXPECT_FALSE(IsExistingUser("host"));
  EXPECT_FALSE(IsExistingUser("Ann"));
  EXPECT_EQ(*GetUserHomeDir("ann"), "/home/ann");
  EXPECT_EQ(GetUserUidAndGid("ann")->uid, "1000");
  // The first line of a name wins; comment, empty and malformed lines are skipped.
  EXPECT_EQ(*GetUserHomeDir("dup"), "/home/dup1");
  // The uid "notanumber" makes this reader skip the line, although parseLine would accept its
  // seven fields.
  EXPECT_FALSE(IsExistingUser("bad"));
  EXPECT_FALSE(IsExistingUser("#"));
}

// The groups a Match Group line of the SSH daemon sees: the primary group's name, then
// every group listing the user as a member (exact names).
TEST_F(AccountsTest, GroupNamesArePrimaryThenMemberships) {
  // The user ann has gid 1000, so the group ann comes first although its member list is empty. The
  // wheel line ends in "\r\n", which must not stick to the last member. Neither "annie" nor "Ann"
  // matches. The broken line has a non-numeric gid and the short one lacks a field. The again line
  // repeats the primary gid and is expected to add nothing, even though it lists ann.
  WriteText(paths_.group,
            "# groups\n"
            "root:x:0:\n"
            "ann:x:1000:\n"
            "wheel:x:10:root,ann\r\n"
            "adm:x:4:annie,Ann\n"
            "staff:x:50:axb,ann\n"
            "broken:x:notanumber:ann\n"
            "short:x:60\n"
            "again:x:1000:ann\n");
  EXPECT_EQ(*GetUserGroupNames("ann"), (std::vector<std::string>{"ann", "wheel", "staff"}));
  // A primary gid without a group line has no name; membership still counts.
  EXPECT_EQ(*GetUserGroupNames("axb"), (std::vector<std::string>{"staff"}));
  EXPECT_FALSE(GetUserGroupNames("nobody-here").ok());
  ::unlink(paths_.group.c_str());
  // The account is still found here; a missing group file is an error, not an empty list.
  EXPECT_FALSE(GetUserGroupNames("ann").ok());
}

TEST_F(AccountsTest, TheMarkerFileSwitchesToHostPasswdButAMarkerDirectoryDoesNot) {
  // The marker is empty because its existence alone decides, not its content.
  WriteText(paths_.ostree_booted, "");
  EXPECT_TRUE(IsExistingUser("host"));
  EXPECT_FALSE(IsExistingUser("ann"));
  EXPECT_EQ(*GetUserHomeDir("host"), "/var/home/host");
  EXPECT_EQ(GetUserUidAndGid("host")->gid, "2000");
  ::unlink(paths_.ostree_booted.c_str());
  // The same path now holds a directory, which is why the file had to be unlinked first. A
  // directory does not count as the marker, so lookups go back to passwd.
  MakeDir(paths_.ostree_booted);
  EXPECT_FALSE(IsExistingUser("host"));
  EXPECT_TRUE(IsExistingUser("ann"));
}

TEST_F(AccountsTest, LookupErrorsOnAnOstreeHost) {
  WriteText(paths_.ostree_booted, "");
  {
    pluginlogger::ScopedCapture cap;
    base::Result<std::string> home = GetUserHomeDir("nobody");
    // The inner lookup error is embedded in the outer text, and that whole text is also what gets
    // logged.
    EXPECT_EQ(home.error().Text(),
              "error getting user : userName=nobody : Error=Cannot find user from host");
    EXPECT_TRUE(cap.Has(home.error().Text()));
  }
  // An empty line between two valid lines makes every lookup fail.
  WriteText(paths_.host_passwd,
            "host:x:2000:2000::/var/home/host:/bin/bash\n\nother:x:2002:2002::/h:/bin/bash\n");
  {
    pluginlogger::ScopedCapture cap;
    // The host line is valid and comes first, but the whole file is parsed before the name is
    // looked up. IsExistingUser has no way to report the error and answers false.
    EXPECT_FALSE(IsExistingUser("host"));
    EXPECT_EQ(LookupUserFromHostPasswd("host").error().Text(), kFieldCount);
    EXPECT_EQ(
        GetUserHomeDir("host").error().Text(),
        "error getting user : userName=host : Error=Unexpected number of fields in /etc/passwd");
    auto logged = cap.With("Unable to get user information");
    // Several lookups ran under this capture, so the test asks for at least one record rather than
    // an exact count.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(*logged[0].Find("Error"), kFieldCount);
  }
  // A colon in the full name gives eight fields.
  WriteText(paths_.host_passwd, "host:x:2000:2000:Smith: Ann:/var/home/host:/bin/bash\n");
  EXPECT_EQ(LookupUserFromHostPasswd("host").error().Text(), kFieldCount);
  // A missing account file.
  ::unlink(paths_.host_passwd.c_str());
  // Capturing starts after the file is gone, so the single lookup below accounts for the one
  // expected record.
  pluginlogger::ScopedCapture cap;
  EXPECT_FALSE(IsExistingUser("host"));
  auto logged = cap.With("Unable to read password file");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("File"), paths_.host_passwd);
}

// An empty home field is a success with an empty string, so callers must handle that value
// themselves. Both readers are tried, first passwd and then host_passwd.
TEST_F(AccountsTest, AnEmptyHomeIsNoError) {
  EXPECT_EQ(*GetUserHomeDir("nohome"), "");
  WriteText(paths_.ostree_booted, "");
  base::Result<std::string> home = GetUserHomeDir("hostempty");
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*home, "");
}

TEST(FileExistsTest, TrueOnlyForExistingNonDirectories) {
  TempDir dir;
  WriteText(dir / "f", "");
  EXPECT_TRUE(fileExists(dir / "f"));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_FALSE(fileExists(dir / "missing"));
  // Here a regular file stands where a directory is needed, so the path cannot be examined; that
  // gives false just as a missing name does.
  EXPECT_FALSE(fileExists(dir / "f/child"));
}

}  // namespace
}  // namespace vezevodu::accounts
