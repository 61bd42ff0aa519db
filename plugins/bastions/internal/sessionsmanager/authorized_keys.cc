#include "plugins/bastions/internal/sessionsmanager/authorized_keys.h"

#include <optional>
#include <vector>

#include "agent/common/base/path.h"
#include "agent/common/base/utf8.h"
#include "plugins/bastions/internal/accounts/accounts.h"
#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/journal/journal.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionsmanager/key_files.h"
#include "plugins/bastions/internal/users/users.h"

namespace vezevodu::sessionsmanager {

namespace {

using bastionsdpsdk::TargetHostSessionSummary;

// CheckUser and ResolveAuthorizedKeysFilePath.
constexpr std::string_view kMsgUserMissing = "Failed, username is not present on system";
constexpr std::string_view kMsgLoginDisabled = "Failed, user's login is disabled'";
constexpr std::string_view kMsgResolveFailed = "Failed to resolve authorized keys file for";
constexpr std::string_view kMsgHomeAbsent =
    "Failed, user's home directory is absent in passwd file";
constexpr std::string_view kMsgHomeNotAbsolute =
    "Failed, user's home directory is empty or relative and the authorized keys file path is "
    "not absolute";
constexpr std::string_view kMsgPathBefore = "Path before override token";
constexpr std::string_view kMsgPathAfter = "Path after override token";
constexpr std::string_view kMsgPathAbsolute = "Path is absolute";
constexpr std::string_view kMsgPathRelative = "Path is relative so append homeDir and get";

// AddSSHKey.
constexpr std::string_view kMsgCreateFailed =
    "Error encountered during (non-override) creating file";
constexpr std::string_view kMsgAddPresenceFailed =
    "Error encountered during SSH key presence check in ";
constexpr std::string_view kMsgAlreadyPresent =
    "authorizedKeysFile already contains SSH key for session, No action taken";
constexpr std::string_view kMsgAddReadFailed = "Error encountered during reading ";
constexpr std::string_view kMsgAddUpdateFailed = "Error encountered during safe update of File ";
constexpr std::string_view kMsgAdded = "Public Key for session added to authorizedKeysFile";

// RemoveSSHKey.
constexpr std::string_view kMsgRemovePresenceFailed =
    "Error encountered during SSH key presence check in authorizedKeysFile";
constexpr std::string_view kMsgAbsent =
    "AuthorizedKeysFile does not contain SSH key for session, No action taken";
constexpr std::string_view kMsgRemoveReadFailed =
    "Error encountered during reading authorizedKeysFile";
constexpr std::string_view kMsgFileEmpty =
    "AuthorizedKeysFile is empty, unable to remove SSH key for session, No action taken";
constexpr std::string_view kMsgRemoveUpdateFailed = "Error encountered during safe update of File";
constexpr std::string_view kMsgRemoved = "Public Key for sessionId removed from file";
constexpr std::string_view kMsgKeyLinesRemoved =
    "Lines holding the session's key removed from authorizedKeysFile";
constexpr std::string_view kMsgStillPresent =
    "Session's key is still in authorizedKeysFile after its removal";

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Every occurrence of `entry`, found left to right without overlap, cut out of `content`.
std::string CutEntries(std::string_view content, std::string_view entry, bool* found) {
  std::string out;
  out.reserve(content.size());
  size_t from = 0;
  *found = false;
  for (size_t at; (at = content.find(entry, from)) != std::string_view::npos;
       from = at + entry.size()) {
    out.append(content.substr(from, at - from));
    *found = true;
  }
  out.append(content.substr(from));
  return out;
}

// One line of a file: its bytes from `begin` up to `end` (its line feed included), and
// its text without the line end (a carriage return before the line feed, or at the end
// of the file, left out).
struct Line {
  size_t begin = 0;
  size_t end = 0;
  std::string_view text;
};

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> out;
  for (size_t pos = 0; pos < content.size();) {
    const size_t nl = content.find('\n', pos);
    const size_t stop = nl == std::string_view::npos ? content.size() : nl;
    std::string_view text = content.substr(pos, stop - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    out.push_back(Line{pos, end, text});
    pos = end;
  }
  return out;
}

// A session's key as lines of the file may hold it: its whole text, and its type and body
// (the first two fields), which stay the same whatever comment or spacing the line has.
// sshd splits fields at spaces and tabs; splitting at other white space too only makes a
// line that sshd would not accept count as holding the key.
struct SessionKey {
  explicit SessionKey(std::string_view key) : text(key) {
    const std::vector<std::string_view> f = base::SplitFieldsUnicode(key);
    if (f.size() >= 2) {
      type = f[0];
      body = f[1];
    }
  }
  // The line is this key with no options in front: the whole text, or the same type and
  // body with a comment or spacing of its own.
  bool IsKeyLine(std::string_view line) const {
    if (line == text) return true;
    if (body.empty()) return false;
    const std::vector<std::string_view> f = base::SplitFieldsUnicode(line);
    return f.size() >= 2 && f[0] == type && f[1] == body;
  }
  // The key is somewhere in `content`: on a key line, or behind key options.
  bool In(std::string_view content) const {
    if (body.empty()) return content.find(text) != std::string_view::npos;
    for (const Line& l : SplitLines(content)) {
      for (std::string_view f : base::SplitFieldsUnicode(l.text)) {
        if (f == body) return true;
      }
    }
    return false;
  }

  std::string_view text;
  std::string_view type;
  std::string_view body;
};

// Removes every line that is `key` (see SessionKey::IsKeyLine), and the line "#<id>"
// directly above each, as whole lines (line ends included); every other byte stays. A file
// that was tidied (blank lines dropped, comments edited) or converted to CRLF line ends no
// longer holds the exact entry, but still holds these lines.
std::string CutKeyLines(std::string_view content, const SessionKey& key, std::string_view id,
                        bool* found) {
  const std::vector<Line> lines = SplitLines(content);
  const std::string comment = "#" + std::string(id);
  std::vector<bool> drop(lines.size(), false);
  *found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!key.IsKeyLine(lines[i].text)) continue;
    drop[i] = true;
    *found = true;
    if (i > 0 && !drop[i - 1] && lines[i - 1].text == comment) drop[i - 1] = true;
  }
  if (!*found) return std::string(content);
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) out.append(content.substr(lines[i].begin, lines[i].end - lines[i].begin));
  }
  return out;
}

}  // namespace

base::Result<std::string> BuildSessionEntry(const TargetHostSessionSummary& s) {
  // A line break would end the comment line early or split the key line, and would let
  // text of the session's choosing become a line of its own in the user's file.
  if (!s.SessionId || s.SessionId->empty() || HasLineBreak(*s.SessionId)) {
    return customerror::ErrSessionIdNil();
  }
  if (!s.KeyDetails || s.KeyDetails->empty() || HasLineBreak(*s.KeyDetails)) {
    return customerror::ErrKeyDetailsNil();
  }
  std::string entry;
  entry.reserve(s.SessionId->size() + s.KeyDetails->size() + 3);
  entry.append("\n#").append(*s.SessionId).append("\n").append(*s.KeyDetails);
  return entry;
}

base::Error CheckUser(const std::string& user_name) {
  logger::Logger& log = pluginlogger::Get();
  if (!accounts::IsExistingUser(user_name)) {
    const base::Error& err = customerror::ErrUserNotPresent();
    log.Error(kMsgUserMissing, "username", user_name, "Error", err);
    return err;
  }
  if (!users::IsUserLoginEnabled(user_name)) {
    const base::Error& err = customerror::ErrUserLoginDisabled();
    log.Error(kMsgLoginDisabled, "username", user_name, "Error", err);
    return err;
  }
  return {};
}

std::string JoinAndClean(const std::string& dir, const std::string& rel) {
  return base::CleanPath(dir.empty() ? rel : dir + "/" + rel);
}

base::Result<std::string> ResolveAuthorizedKeysFilePath(const TargetHostSessionSummary& session,
                                                        const std::string& pattern,
                                                        bool check_user) {
  logger::Logger& log = pluginlogger::Get();
  const std::string user = session.SessionUserName.value_or("");
  if (user.empty() || pattern.empty()) {
    log.Error(kMsgResolveFailed, "username", user, "authorizedKeyFile", pattern);
    return customerror::ErrResolveAuthorizedKeysFile();
  }
  if (check_user) {
    if (base::Error err = CheckUser(user)) {
      log.Error(kMsgUserMissing, "username", user);
      return err;
    }
  }
  base::Result<std::string> home = accounts::GetUserHomeDir(user);
  if (!home.ok()) {
    log.Error(kMsgHomeAbsent, "username", user);
    return customerror::ErrHomeDirAbsent();
  }
  log.Info(kMsgPathBefore, "authKeyFilePath", pattern);
  base::Result<std::string> expanded = ExpandKeysFileTokens(pattern, user, *home);
  if (!expanded.ok()) {
    log.Error(kMsgResolveFailed, "username", user, "authorizedKeyFile", pattern, "error",
              expanded.error());
    return customerror::ErrResolveAuthorizedKeysFile();
  }
  std::string path = std::move(*expanded);
  log.Info(kMsgPathAfter, "pathReplaceAuthKeyFileToken", path);
  if (!path.empty() && path.front() == '/') {
    log.Info(kMsgPathAbsolute, "absoluteAuthKeyFilePath", path);
    return path;
  }
  // Without an absolute home directory ("" or "relhome/rel" in passwd) a relative pattern
  // would name a file relative to the plugin's working directory (or nothing at all), which
  // root would then create and hand to the user: refuse it as a failed home lookup.
  if (home->empty() || home->front() != '/') {
    log.Error(kMsgHomeNotAbsolute, "username", user, "homeDir", *home, "authorizedKeyFile", path);
    return customerror::ErrHomeDirAbsent();
  }
  path = JoinAndClean(*home, path);
  log.Info(kMsgPathRelative, "absoluteAuthKeyFilePath", path);
  return path;
}

base::Result<bool> isSSHKeyPresent(const TargetHostSessionSummary& session,
                                   const std::string& path) {
  base::Result<std::string> entry = BuildSessionEntry(session);
  if (!entry.ok()) return entry.error();
  // An interrupted rewrite of the file is completed first, so the answer is about the
  // content the file is meant to have.
  base::Result<std::string> content = journal::ReadJournaledFile(path);
  if (!content.ok()) return customerror::ErrReadKey();
  return content->find(*entry) != std::string::npos;
}

base::Error AddSSHKey(const TargetHostSessionSummary& session, const std::string& path,
                      const std::string& user_name) {
  logger::Logger& log = pluginlogger::Get();
  // A line break in the id or the key would let text of the session's choosing become a
  // line of its own in the user's file: refused before anything is created. An absent or
  // empty id or key is found by the presence check, after the file was created.
  if (session.SessionId && HasLineBreak(*session.SessionId)) {
    return customerror::ErrSessionIdNil();
  }
  if (session.KeyDetails && HasLineBreak(*session.KeyDetails)) {
    return customerror::ErrKeyDetailsNil();
  }
  if (base::Error err = fileutil::CreateFileForUser(path, false, user_name)) {
    log.Error(kMsgCreateFailed, "authorizedKeysFile", path, "sessionId", session.SessionId, "error",
              err);
    return customerror::ErrCreateKeyFile();
  }
  base::Result<bool> present = isSSHKeyPresent(session, path);
  if (!present.ok()) {
    log.Error(kMsgAddPresenceFailed, "authorizedKeysFile", path, "sessionId", session.SessionId,
              "error", present.error());
    return present.error();
  }
  if (*present) {
    log.Info(kMsgAlreadyPresent, "authorizedKeysFile", path, "sessionId", session.SessionId);
    return {};
  }
  const std::string entry = *BuildSessionEntry(session);
  // The edit is applied to the content as it is at the moment of the rewrite: if another
  // program changed the file since, its change is kept and the entry appended after it.
  bool appended = false;
  base::Error err = journal::SafeEditFile(
      path, [&](const std::string& content) -> base::Result<std::optional<std::string>> {
        appended = content.find(entry) == std::string::npos;
        if (!appended) return std::optional<std::string>();
        return std::optional<std::string>(content + entry);
      });
  if (err) {
    if (err.Is(fileutil::ErrFileNotFound())) {
      log.Error(kMsgAddReadFailed, "authorizedKeysFile", path, "sessionId", session.SessionId,
                "error", err);
      return customerror::ErrReadKey();
    }
    log.Error(kMsgAddUpdateFailed, "authorizedKeysFile", path, "sessionId", session.SessionId,
              "error", err);
    return customerror::ErrSafeUpdateOnAdd();
  }
  if (!appended) {
    log.Info(kMsgAlreadyPresent, "authorizedKeysFile", path, "sessionId", session.SessionId);
    return {};
  }
  log.Info(kMsgAdded, "sessionId", session.SessionId, "authorizedKeysFile", path);
  return {};
}

base::Error RemoveSSHKey(const TargetHostSessionSummary& session, const std::string& path) {
  logger::Logger& log = pluginlogger::Get();
  base::Result<bool> present = isSSHKeyPresent(session, path);
  if (!present.ok()) {
    log.Error(kMsgRemovePresenceFailed, "authorizedKeysFile path", path, "sessionId",
              session.SessionId, "error", present.error());
    return present.error();
  }
  const std::string entry = *BuildSessionEntry(session);
  const SessionKey key(*session.KeyDetails);
  // First the exact entry; then any line that still holds the key (the file may have been
  // edited since the entry was added), with its comment line.
  enum class Outcome { kRemoved, kEmpty, kAbsent } outcome = Outcome::kRemoved;
  bool cut_entry = false;
  bool cut_lines = false;
  base::Error err = journal::SafeEditFile(
      path, [&](const std::string& content) -> base::Result<std::optional<std::string>> {
        cut_entry = cut_lines = false;
        if (content.empty()) {
          outcome = Outcome::kEmpty;
          return std::optional<std::string>();
        }
        std::string cut = CutEntries(content, entry, &cut_entry);
        cut = CutKeyLines(cut, key, *session.SessionId, &cut_lines);
        outcome = cut_entry || cut_lines ? Outcome::kRemoved : Outcome::kAbsent;
        if (outcome == Outcome::kAbsent) return std::optional<std::string>();
        return std::optional<std::string>(std::move(cut));
      });
  if (err) {
    if (err.Is(fileutil::ErrFileNotFound())) {
      log.Error(kMsgRemoveReadFailed, "authKeysFilePath", path, "sessionId", session.SessionId,
                "error", err);
      return customerror::ErrReadKey();
    }
    log.Error(kMsgRemoveUpdateFailed, "authorizedKeysFile", path, "sessionId", session.SessionId,
              "error", err);
    return customerror::ErrSafeUpdateOnRemove();
  }
  switch (outcome) {
    case Outcome::kEmpty:
      log.Info(kMsgFileEmpty, "authorizedKeysFilePath", path, "sessionId", session.SessionId);
      break;
    case Outcome::kAbsent:
      log.Info(kMsgAbsent, "authKeysFilePath", path, "sessionId", session.SessionId);
      break;
    case Outcome::kRemoved:
      if (cut_lines) {
        log.Info(kMsgKeyLinesRemoved, "sessionId", session.SessionId, "authorizedKeysFile", path);
      }
      if (cut_entry)
        log.Info(kMsgRemoved, "sessionId", session.SessionId, "authorizedKeysFile", path);
      break;
  }
  // A revocation counts only once the file is read again without the key's body: it may
  // still be there in a form that no cut above matches (behind key options, say).
  base::Result<std::string> after = journal::ReadJournaledFile(path);
  if (!after.ok()) {
    log.Error(kMsgRemoveReadFailed, "authKeysFilePath", path, "sessionId", session.SessionId,
              "error", after.error());
    return customerror::ErrReadKey();
  }
  if (key.In(*after)) {
    log.Error(kMsgStillPresent, "authorizedKeysFile", path, "sessionId", session.SessionId);
    return customerror::ErrSafeUpdateOnRemove();
  }
  return {};
}

}  // namespace vezevodu::sessionsmanager
