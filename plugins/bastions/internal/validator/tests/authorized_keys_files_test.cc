/*
 * Runs small daemon configurations through parseAuthorizedKeysFiles and checks which key files
 * ForUser then gives for one user. A table pairs each configuration with a user, and a stub group
 * lookup keyed by that user's name stands in for the host's groups. The rows check both results of
 * ForUser: the files known to be used, and the wider list a removal must cover when the choice
 * depends on the connection. Separate tests pin the error and log texts, how often groups are
 * asked for, and the return values of MatchPatternList.
 */
#include "plugins/bastions/internal/validator/authorized_keys_files.h"

#include <gtest/gtest.h>

#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::validator {
namespace {

using Files = std::vector<std::string>;

// Written out instead of taken from DefaultAuthorizedKeysFiles(), so that a change to the built-in
// list or its order makes the rows that fall back to it fail.
const Files kDefault = {".ssh/authorized_keys", ".ssh/authorized_keys2"};

// The groups of the users of the table: demo is in demo and wheel, victim in victim; anyone
// else's groups cannot be looked up.
GroupNamesLookup GroupsOf(const std::string& user) {
  // Captures the name by value, because the lookup outlives the argument it was made from: ForUser
  // calls it later, when it reaches a Group criterion.
  return [user]() -> base::Result<std::vector<std::string>> {
    if (user == "demo") return std::vector<std::string>{"demo", "wheel"};
    if (user == "victim") return std::vector<std::string>{"victim"};
    // A failed lookup must not count as "not in the group": it turns a Group criterion into one
    // that may apply, which the "nobody" row relies on.
    return base::Error::New("unknown user");
  };
}

// A configuration, a user, and the files the daemon reads for the user: `used` when it
// knows which (and a grant goes to the first), or none and the `candidates` a removal must
// sweep when a block that depends on the connection may apply.
struct MatchCase {
  std::string name;
  std::string config;
  std::string user;
  // An empty list and no value differ here: "AuthorizedKeysFile none" expects a known, empty list,
  // while nullopt expects `used` to hold an error.
  std::optional<Files> used;
  // Order counts, since the vectors are compared whole: values of blocks that may apply come
  // first, in file order, then those of the first block that surely applies, or else the global or
  // default ones.
  Files candidates;
};

const std::vector<MatchCase>& MatchCases() {
  // Built on the first call, from inside a running test, so kDefault above is already initialized
  // when the rows copy it. In the "host block before the user's" row, Host may apply and adds /h,
  // then User demo surely applies, adds /d and ends the search; the default files are therefore
  // not among the candidates.
  static const std::vector<MatchCase> kCases = {
      {"unset: both default files", "Port 22\n", "demo", kDefault, kDefault},
      {"several files on one line", "AuthorizedKeysFile /etc/k/%u .ssh/k2\n", "demo",
       Files{"/etc/k/%u", ".ssh/k2"}, Files{"/etc/k/%u", ".ssh/k2"}},
      {"the first line wins", "AuthorizedKeysFile /a\nAuthorizedKeysFile /b\n", "demo", Files{"/a"},
       Files{"/a"}},
      {"keyword in any case, with =", "AUTHORIZEDKEYSFILE=/x/Y\n", "demo", Files{"/x/Y"},
       Files{"/x/Y"}},
      {"none: no file", "AuthorizedKeysFile none\n", "demo", Files{}, Files{}},
      {"none in any case, beside a file", "AuthorizedKeysFile NONE /x\n", "demo", Files{"/x"},
       Files{"/x"}},
      {"a trailing comment", "AuthorizedKeysFile /a #/b\n", "demo", Files{"/a"}, Files{"/a"}},
      {"only a comment sets nothing", "AuthorizedKeysFile # none yet\nAuthorizedKeysFile /a\n",
       "demo", Files{"/a"}, Files{"/a"}},
      {"quotes and escapes", "AuthorizedKeysFile \"/a b\" '/c d' /e\\ f\n", "demo",
       Files{"/a b", "/c d", "/e f"}, Files{"/a b", "/c d", "/e f"}},
      {"commented Match line", "#Match User demo\nAuthorizedKeysFile /a\n", "demo", Files{"/a"},
       Files{"/a"}},
      // Another user's block at the end does not apply to demo, whatever comes first.
      {"another user's block, for demo",
       "AuthorizedKeysFile .ssh/authorized_keys\nMatch User victim\n"
       "  AuthorizedKeysFile /run/sshkeys/victim\n",
       "demo", Files{".ssh/authorized_keys"}, Files{".ssh/authorized_keys"}},
      {"another user's block, for that user",
       "AuthorizedKeysFile .ssh/authorized_keys\nMatch User victim\n"
       "  AuthorizedKeysFile /run/sshkeys/victim\n",
       "victim", Files{"/run/sshkeys/victim"}, Files{"/run/sshkeys/victim"}},
      {"a block without a global line", "Match User victim\n  AuthorizedKeysFile /v\n", "demo",
       kDefault, kDefault},
      {"user names keep their case", "Match User Demo\n  AuthorizedKeysFile /Run/K\n", "demo",
       kDefault, kDefault},
      {"user names keep their case, matching", "Match User Demo\n  AuthorizedKeysFile /Run/K\n",
       "Demo", Files{"/Run/K"}, Files{"/Run/K"}},
      {"Match written in any case, with =", "MATCH user=demo # mine\n  AuthorizedKeysFile /m\n",
       "demo", Files{"/m"}, Files{"/m"}},
      {"a quoted Match keyword", "\"Match\" User victim\n  AuthorizedKeysFile /v\n", "demo",
       kDefault, kDefault},
      {"a quoted keyword inside a block",
       "Match User victim\n\"AuthorizedKeysFile\" /v\nMatch All\n", "victim", Files{"/v"},
       Files{"/v"}},
      {"patterns", "Match User v*,!vic,d?mo\n  AuthorizedKeysFile /p\n", "demo", Files{"/p"},
       Files{"/p"}},
      {"a negated pattern wins", "Match User v*,!vic\n  AuthorizedKeysFile /p\n", "vic", kDefault,
       kDefault},
      {"negated patterns alone match nobody", "Match User !victim\n  AuthorizedKeysFile /p\n",
       "demo", kDefault, kDefault},
      {"first value among matching blocks",
       "AuthorizedKeysFile /g\nMatch User demo\n  AuthorizedKeysFile /m1\n"
       "  AuthorizedKeysFile /m2\nMatch All\n  AuthorizedKeysFile /m3\n",
       "demo", Files{"/m1"}, Files{"/m1"}},
      {"Match All replaces the global value",
       "AuthorizedKeysFile /g\nMatch User demo\n  AuthorizedKeysFile /m1\n"
       "Match All\n  AuthorizedKeysFile /m3\n",
       "victim", Files{"/m3"}, Files{"/m3"}},
      {"a group of the user", "Match Group wheel,adm\n  AuthorizedKeysFile /w\n", "demo",
       Files{"/w"}, Files{"/w"}},
      {"not a group of the user", "Match Group wheel\n  AuthorizedKeysFile /w\n", "victim",
       kDefault, kDefault},
      {"a negated group excludes", "Match Group *,!wheel\n  AuthorizedKeysFile /w\n", "demo",
       kDefault, kDefault},
      {"user and group both needed", "Match User demo Group victim\n  AuthorizedKeysFile /w\n",
       "demo", kDefault, kDefault},
      // Which block applies depends on the connection: no grant, removals sweep them all.
      {"an address block", "Match Address 10.0.0.0/8\n  AuthorizedKeysFile /net/%u\n", "demo",
       std::nullopt, Files{"/net/%u", ".ssh/authorized_keys", ".ssh/authorized_keys2"}},
      {"a host block before the user's",
       "Match Host jump*\n  AuthorizedKeysFile /h\nMatch User demo\n  AuthorizedKeysFile /d\n",
       "demo", std::nullopt, Files{"/h", "/d"}},
      {"a known criterion that fails decides",
       "Match User victim Address 10.0.0.0/8\n  AuthorizedKeysFile /v\n", "demo", kDefault,
       kDefault},
      {"a known criterion that holds leaves the address open",
       "AuthorizedKeysFile /g\nMatch User victim LocalPort 2222\n  AuthorizedKeysFile /v\n",
       "victim", std::nullopt, Files{"/v", "/g"}},
      {"an unknown attribute", "Match Colour blue\n  AuthorizedKeysFile /c\n", "demo", std::nullopt,
       Files{"/c", ".ssh/authorized_keys", ".ssh/authorized_keys2"}},
      {"All with another criterion", "Match All User demo\n  AuthorizedKeysFile /c\n", "demo",
       std::nullopt, Files{"/c", ".ssh/authorized_keys", ".ssh/authorized_keys2"}},
      {"a criterion without a pattern", "Match User\n  AuthorizedKeysFile /c\n", "demo",
       std::nullopt, Files{"/c", ".ssh/authorized_keys", ".ssh/authorized_keys2"}},
      {"groups that cannot be looked up", "Match Group wheel\n  AuthorizedKeysFile /w\n", "nobody",
       std::nullopt, Files{"/w", ".ssh/authorized_keys", ".ssh/authorized_keys2"}},
      {"a block that sets no file does not matter",
       "AuthorizedKeysFile /g\nMatch Address 10.0.0.0/8\n  X11Forwarding no\n", "demo", Files{"/g"},
       Files{"/g"}},
  };
  return kCases;
}

TEST(AuthorizedKeysFilesTest, MatchTable) {
  for (const MatchCase& c : MatchCases()) {
    base::Result<AuthorizedKeysFiles> files = parseAuthorizedKeysFiles(c.config);
    // A fatal check, because the next line dereferences the result; a row that fails to parse ends
    // the whole table, and the name tells which one.
    ASSERT_TRUE(files.ok()) << c.name << ": " << files.error().Text();
    const UserKeysFiles got = files->ForUser(c.user, GroupsOf(c.user));
    if (c.used) {
      ASSERT_TRUE(got.used.ok()) << c.name << ": " << got.used.error().Text();
      EXPECT_EQ(*got.used, *c.used) << c.name;
    } else {
      EXPECT_FALSE(got.used.ok()) << c.name;
    }
    // Checked for both outcomes: when the files are known, the candidates must be that same list.
    EXPECT_EQ(got.candidates, c.candidates) << c.name;
  }
}

TEST(AuthorizedKeysFilesTest, AnOpenChoiceNamesTheBlockAndTheUser) {
  base::Result<AuthorizedKeysFiles> files =
      parseAuthorizedKeysFiles("Port 22\nMatch Address 10.0.0.0/8\n  AuthorizedKeysFile /n\n");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->ForUser("demo", GroupsOf("demo")).used.error().Text(),
            "the Match block at line 2 (Address 10.0.0.0/8) may apply to user demo: which "
            "AuthorizedKeysFile the SSH daemon uses for the user depends on the connection");
  // With no global line, the text starts with the default files instead of an empty value.
  EXPECT_EQ(files->Text(),
            ".ssh/authorized_keys .ssh/authorized_keys2; Match Address 10.0.0.0/8 (line 2): /n");
}

TEST(AuthorizedKeysFilesTest, GroupsAreLookedUpOnlyWhenABlockNamesThem) {
  int lookups = 0;
  // Counts calls through a reference, so the total carries over from the first configuration to
  // the second.
  const GroupNamesLookup counting = [&]() -> base::Result<std::vector<std::string>> {
    ++lookups;
    return std::vector<std::string>{"wheel"};
  };
  base::Result<AuthorizedKeysFiles> users =
      parseAuthorizedKeysFiles("Match User victim\n  AuthorizedKeysFile /v\n");
  ASSERT_TRUE(users.ok());
  (void)users->ForUser("demo", counting);
  // A block with only a User criterion is decided by the name alone, so the lookup stays
  // untouched.
  EXPECT_EQ(lookups, 0);
  // Two Group blocks, the first not matching: the answer fetched for "adm" must be reused for
  // "wheel", which makes one lookup in total and not two.
  base::Result<AuthorizedKeysFiles> groups = parseAuthorizedKeysFiles(
      "Match Group adm\n  AuthorizedKeysFile /a\nMatch Group wheel\n  AuthorizedKeysFile /w\n");
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(*groups->ForUser("demo", counting).used, Files{"/w"});
  EXPECT_EQ(lookups, 1);
}

TEST(AuthorizedKeysFilesTest, LinesTheDaemonRefusesLeaveTheFilesUnknown) {
  struct Bad {
    std::string config;
    std::string error;
  };
  // The second case has its open quote inside a block for one user, yet the whole parse fails, not
  // just that block. The first case differs from a line holding only a comment, which is accepted
  // and sets nothing.
  const Bad kCases[] = {
      {"AuthorizedKeysFile\n", "authorizedkeysfile has no value"},
      {"Match User demo\n  AuthorizedKeysFile '/a\n",
       "authorizedkeysfile has an unterminated quote"},
      {"AuthorizedKeysFile /a \"\"\n", "authorizedkeysfile has an empty value"},
  };
  for (const Bad& c : kCases) {
    // Declared inside the loop and before the parse, so that each case is checked against its own
    // capture.
    pluginlogger::ScopedCapture cap;
    EXPECT_EQ(parseAuthorizedKeysFiles(c.config).error().Text(), c.error) << c.config;
    EXPECT_TRUE(cap.Has("Error obtaining AuthorizedKeysFile value")) << c.config;
  }
}

TEST(AuthorizedKeysFilesTest, PatternLists) {
  struct List {
    std::string name;
    std::string list;
    // -1 and 0 are kept apart because ForUser treats them differently for groups: -1 excludes the
    // user at once, while 0 lets the next group be tried.
    int want;
  };
  // In "*,!demo" the star matches first, but the scan goes on and the negated pattern turns the
  // answer into -1. The last row's pattern would match anything by its form; at 1023 characters it
  // reaches the length limit, and the list gives 0.
  const List kCases[] = {
      {"demo", "demo", 1},
      {"demo", "Demo", 0},
      {"demo", "d*", 1},
      {"demo", "d?mo", 1},
      {"demo", "de", 0},
      {"demo", "*,!demo", -1},
      {"demo", "!demo,*", -1},
      {"demo", "!victim", 0},
      {"demo", "victim,demo", 1},
      {"demo", "", 0},
      {"demo", "**o", 1},
      {"demo", "*e*m*", 1},
      {"", "*", 1},
      {"demo", std::string(1023, '*'), 0},
  };
  for (const List& c : kCases) {
    EXPECT_EQ(MatchPatternList(c.name, c.list), c.want) << c.name << " in " << c.list;
  }
}

}  // namespace
}  // namespace vezevodu::validator
