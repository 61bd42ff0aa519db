/*
 * Turns the AuthorizedKeysFile setting into concrete paths for one user's keys. The grant and the
 * removal ask the same ForUser lookup but read different halves of its answer: a grant needs the
 * decided list in `used` and stops without it, while a removal walks `candidates` and goes on when
 * nothing could be decided. Each value then passes through the caller's resolver, which makes the
 * path. The token expansion stands apart from both: it works on the text of one value and takes
 * the user's home directory from its caller.
 */
#include "plugins/bastions/internal/sessionsmanager/key_files.h"

#include <algorithm>

#include "plugins/bastions/internal/accounts/accounts.h"
#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::sessionsmanager {

namespace {

// The account whose home a bare "~" names: the daemon's own, root.
constexpr std::string_view kDaemonUser = "root";

constexpr std::string_view kMsgUndecidable =
    "Refusing the grant: the SSH daemon may read another AuthorizedKeysFile for this user, "
    "depending on the connection";
constexpr std::string_view kMsgNoFile =
    "Refusing the grant: the SSH daemon reads no authorized keys file for this user "
    "(AuthorizedKeysFile none)";
constexpr std::string_view kMsgSweepingCandidates =
    "The SSH daemon may read one of several AuthorizedKeysFile values for this user, "
    "depending on the connection: removing from every one of them";
constexpr std::string_view kErrUnknownToken = "unknown token %{} in AuthorizedKeysFile {}";
constexpr std::string_view kErrTrailingPercent = "a lone % at the end of AuthorizedKeysFile {}";

// The lookup holds its own copy of the name and queries the groups only when it is called.
validator::GroupNamesLookup GroupsOf(const std::string& user) {
  return [user] { return accounts::GetUserGroupNames(user); };
}

}  // namespace

base::Result<std::string> ResolveGrantFile(const KeyEntry& entry,
                                           const validator::AuthorizedKeysFiles& files,
                                           const AuthorizedKeysFileResolver& resolver) {
  logger::Logger& log = pluginlogger::Get();
  const std::string& user = entry.user();
  const validator::UserKeysFiles f = files.ForUser(user, GroupsOf(user));
  if (!f.used.ok()) {
    log.Error(kMsgUndecidable, "username", user, "sessionId", entry.session_id(), "error",
              f.used.error());
    return customerror::ErrResolveAuthorizedKeysFile();
  }
  // Must come before front() below, which is undefined on an empty list.
  if (f.used->empty()) {
    log.Error(kMsgNoFile, "username", user, "sessionId", entry.session_id());
    return customerror::ErrResolveAuthorizedKeysFile();
  }
  return resolver(entry, f.used->front(), /*check_user=*/true);
}

base::Result<std::vector<std::string>> ResolveRemovalFiles(
    const KeyEntry& entry, const validator::AuthorizedKeysFiles& files,
    const AuthorizedKeysFileResolver& resolver) {
  const std::string& user = entry.user();
  const validator::UserKeysFiles f = files.ForUser(user, GroupsOf(user));
  // Unlike in a grant, an undecided answer is no failure here: stopping would leave the key in
  // place.
  if (!f.used.ok()) {
    pluginlogger::Get().Warn(kMsgSweepingCandidates, "username", user, "sessionId",
                             entry.session_id(), "error", f.used.error());
  }
  std::vector<std::string> paths;
  for (const std::string& value : f.candidates) {
    base::Result<std::string> path = resolver(entry, value, /*check_user=*/false);
    // One unresolved value drops the paths gathered so far, so a caller never takes a partial list
    // for the full one.
    if (!path.ok()) return path.error();
    // Different values can resolve to one path. The linear search keeps the order, which matters
    // because RemoveFromKeyFiles can treat a missing first file differently.
    if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
  }
  return paths;
}

base::Result<std::string> ExpandKeysFileTokens(const std::string& value, const std::string& user,
                                               const std::string& home) {
  std::string text = value;
  if (!text.empty() && text.front() == '~') {
    // The daemon expands "~" when it reads its configuration, as root.
    const size_t slash = text.find('/');
    // For "~bob/keys" the slash is at 4, so 3 characters give "bob"; for "~/keys" the length is 0
    // and the name stays empty.
    std::string name = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (name.empty()) name = kDaemonUser;
    base::Result<std::string> dir = accounts::GetUserHomeDir(name);
    if (!dir.ok()) return dir.error();
    std::string rest = slash == std::string::npos ? "" : text.substr(slash);
    // With nothing but slashes, or nothing at all, the search gives npos; min turns that into
    // erasing the whole rest.
    rest.erase(0, std::min(rest.find_first_not_of('/'), rest.size()));
    const bool needs_slash = dir->empty() || dir->back() != '/';
    text = *dir + (needs_slash ? "/" : "") + rest;
  }
  std::string out;
  out.reserve(text.size());
  // Inserted text is not scanned again: "%%h" yields "%h", and a "%" inside the home directory or
  // user name stays as it is.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return base::Errorf(kErrTrailingPercent, value);
    switch (text[i]) {
      case '%':
        out += '%';
        break;
      case 'h':
        out += home;
        break;
      case 'u':
        out += user;
        break;
      case 'U': {
        base::Result<accounts::UidGid> ids = accounts::GetUserUidAndGid(user);
        if (!ids.ok()) return ids.error();
        out += ids->uid;
        break;
      }
      default:
        return base::Errorf(kErrUnknownToken, text[i], value);
    }
  }
  return out;
}

}  // namespace vezevodu::sessionsmanager
