// Where the SSH daemon reads a user's authorized keys: its AuthorizedKeysFile setting with
// the Match blocks that change it, read the way the daemon reads them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::validator {

// The names of a user's groups (primary and supplementary). Asked only when a Match block
// names groups.
using GroupNamesLookup = std::function<base::Result<std::vector<std::string>>()>;

// The AuthorizedKeysFile values that apply to one user, as written (tokens not expanded).
struct UserKeysFiles {
  // The values the daemon uses for the user, in order, "none" left out: it reads every
  // one of them, and a grant goes into the first. An error when a Match block whose
  // criteria are known only once a connection arrives (Host, Address, ...) or cannot be
  // read may apply to the user: which value the daemon uses then depends on the
  // connection.
  base::Result<std::vector<std::string>> used = std::vector<std::string>{};
  // Every value the daemon may use for the user: `used` when it is known; otherwise those of
  // every Match block that may apply and of the setting beneath them. A removal cuts and
  // verifies in all of them.
  std::vector<std::string> candidates;
};

// The setting. The first value obtained wins: the first AuthorizedKeysFile line outside any
// Match block (or inside a "Match All" block) gives the value for every user; for a user
// whom Match blocks match, the first line inside those blocks replaces it. One line may give
// several files; unset, the daemon reads ".ssh/authorized_keys .ssh/authorized_keys2".
class AuthorizedKeysFiles {
 public:
  // One criterion of a Match line: the attribute lower-cased ("user", "group", "address",
  // ...), and its pattern list as written.
  struct Criterion {
    std::string attribute;
    std::string patterns;
  };
  // A Match block that sets the value.
  struct MatchBlock {
    int line = 0;           // of the Match line
    std::string condition;  // the Match line's criteria as written, for the log
    std::vector<Criterion> criteria;
    // The Match line is one the daemon refuses (unknown attribute, a missing pattern, "All"
    // with other criteria, a quote left open): whom it matches cannot be known.
    bool unreadable = false;
    bool all = false;                 // "Match All"
    std::vector<std::string> values;  // of its first AuthorizedKeysFile line
  };

  // No line sets it: the default for every user.
  AuthorizedKeysFiles() = default;
  // A configuration whose only AuthorizedKeysFile line gives the single value `pattern`, and
  // no Match block sets one (for callers that know one pattern).
  AuthorizedKeysFiles(std::string pattern);  // NOLINT: a pattern is such a setting
  AuthorizedKeysFiles(const char* pattern);  // NOLINT: likewise
  AuthorizedKeysFiles(std::vector<std::string> global, std::vector<MatchBlock> blocks);

  // The values for `user` (compared exactly, as the daemon compares user names). `groups`
  // is asked at most once, and only when a block names groups; a failed lookup makes such a
  // block one that may apply.
  UserKeysFiles ForUser(const std::string& user, const GroupNamesLookup& groups) const;

  // The setting for the log: the global values (or the default), then each Match block
  // that sets a value ("Match User victim (line 12): /run/keys/victim").
  std::string Text() const;

  // The values of the global line; empty when none sets it (the default applies).
  const std::vector<std::string>& global() const { return global_; }
  const std::vector<MatchBlock>& blocks() const { return blocks_; }

 private:
  std::vector<std::string> global_;
  std::vector<MatchBlock> blocks_;
};

// The value read when no line sets it.
const std::vector<std::string>& DefaultAuthorizedKeysFiles();

// Reads the AuthorizedKeysFile lines and the Match lines of the configuration content as it
// stands (not lower-cased: keywords and attributes are compared without case, user names,
// group names and paths are not). Lines are split as the daemon splits them: fields at spaces
// and tabs, double or single quotes group, a backslash escapes a quote, a field starting with
// "#" ends the line, and "Keyword=value" counts as "Keyword value". Include lines are not
// followed. Errors, when the daemon would refuse the line and the files therefore cannot be
// known (logged "Error obtaining AuthorizedKeysFile value" with "error"): "authorizedkeysfile
// has no value", "authorizedkeysfile has an empty value", "authorizedkeysfile has an
// unterminated quote".
base::Result<AuthorizedKeysFiles> parseAuthorizedKeysFiles(std::string_view content);

// The daemon's pattern lists: comma-separated patterns with "*" and "?", each possibly
// negated by a leading "!". 1 when a pattern matches `name` and no negated one does; -1 when
// a negated one matches; 0 otherwise (a list of negated patterns alone matches nobody).
int MatchPatternList(std::string_view name, std::string_view list);

}  // namespace vezevodu::validator
