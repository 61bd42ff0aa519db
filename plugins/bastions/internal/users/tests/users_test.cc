/*
 * Checks who may log in by running the real lookup against scratch account files: the shells file
 * is read into a set, grep and cut pull the user's shell field from the passwd file, and the
 * trimmed result must be in that set. Refusals return false and differ only in what is logged, so
 * the tests capture log entries to tell one cause from another. Cases change the fixture's files
 * or PATH first, then call the check. The grep pattern builder is also tested alone, with no
 * files.
 */
#include "plugins/bastions/internal/users/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "core/base/host_paths.h"
#include "plugins/bastions/internal/accounts/tests/account_files.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::users {
namespace {

using accounts::testing::AccountsTest;
using fileutil::ErrFileNotFound;
using testutil::MakeDir;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteText;

TEST_F(AccountsTest, InstalledShellsAreTheLinesAsTheyStand) {
  base::Result<std::set<std::string>> shells = GetInstalledShells();
  ASSERT_TRUE(shells.ok());
  // Splitting at line feeds drops nothing: the comment line and the trailing blank stay, and text
  // ending in a line feed leaves "" as its last piece. That "" admits nobody, since an empty shell
  // is refused before the set is consulted.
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
  // The pattern ends in a colon, so "a" becomes "^a:" and cannot pick ann's line. For "dup",
  // trimming strips the ends but leaves the line feed between the two shells, so the joined text
  // equals no single line of the shells file.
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
    // A new capture for each row keeps one user's message from satisfying the next row's
    // expectation.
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
  // The first refusal also starts with "Shell " and carries no "error" field, so left in place it
  // could be entry 0 of the last lookup below.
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
  // ann is accepted from the ordinary passwd file, so this refusal shows that the host file
  // replaces it and the two are not merged.
  EXPECT_FALSE(IsUserLoginEnabled("ann"));
}

TEST_F(AccountsTest, LoginCheckWithoutItsProgramsOrShells) {
  // The check reads the shells, then looks up grep, then cut, and stops at the first failure. The
  // empty directory as PATH therefore fails at grep, and linking grep alone moves the failure on
  // to cut.
  TempDir bin;
  {
    ScopedEnv path("PATH", bin.path());
    pluginlogger::ScopedCapture cap;
    EXPECT_FALSE(IsUserLoginEnabled("ann"));
    ASSERT_EQ(cap.With("Unable to find grep command").size(), 1u);
    EXPECT_EQ(*cap.With("Unable to find grep command")[0].Find("Error"),
              "executable file \"grep\" not found in $PATH");
  }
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
  // One failed read logs twice: GetInstalledShells reports the file, then the login check reports
  // that it has no shells.
  EXPECT_TRUE(cap.Has("Unable to read shells file"));
  EXPECT_TRUE(cap.Has("Unable to read installed shells command"));
}

TEST(UserLinePatternTest, SpecialCharactersAreMadeLiteral) {
  EXPECT_EQ(userLinePattern("ann"), "^ann:");
  EXPECT_EQ(userLinePattern("a.b"), "^a[.]b:");
  EXPECT_EQ(userLinePattern("a*[\\^$"), "^a[*][[][\\]\\^\\$:");
  // These stay bare because grep reads a basic expression, where a backslash would turn characters
  // such as "(" and "{" into operators.
  EXPECT_EQ(userLinePattern("a+b?c|d{1}(e)"), "^a+b?c|d{1}(e):");
}

}  // namespace
}  // namespace vezevodu::users
