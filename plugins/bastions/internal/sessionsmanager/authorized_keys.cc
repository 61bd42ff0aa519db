#include "plugins/bastions/internal/sessionsmanager/authorized_keys.h"

#include <optional>
#include <vector>

#include "core/base/path.h"
#include "plugins/bastions/internal/accounts/accounts.h"
#include "plugins/bastions/internal/customerror/lifecycle_details_error.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/journal/journal.h"
#include "plugins/bastions/internal/keyfile/keyfile.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/sessionsmanager/disabled_entries.h"
#include "plugins/bastions/internal/sessionsmanager/key_files.h"
#include "plugins/bastions/internal/users/users.h"

namespace vezevodu::sessionsmanager {

namespace {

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
constexpr std::string_view kMsgDisabledInPlace =
    "No space to rewrite authorizedKeysFile: the session's key line disabled in place, to be "
    "tidied by a later edit of the file";
constexpr std::string_view kMsgThereBefore =
    "Session's key still lets the user in through lines that were there before the session";
constexpr std::string_view kMsgBeforeUnknown =
    "Not known whether the session's key was in the user's files before the session; lines "
    "without the session's marker are kept as the user's";
constexpr std::string_view kMsgOtherFileReadFailed =
    "Error encountered during reading a file that sshd reads for the user";

// The keys that tell, where a key enters or leaves a file, whose key it is: with them sshd's
// log of a login ("Accepted publickey for ann from ... ssh2: ED25519 SHA256:...") is joined
// with the session.
constexpr std::string_view kKeyUsername = "username";
constexpr std::string_view kKeyKeyType = "keyType";
constexpr std::string_view kKeyFingerprint = "fingerprint";

// Whether `entry` occurs at `at` as whole lines: its key line ends there too (at the end
// of the content or of a line), not inside a longer line that begins with the same text.
bool EntryAt(std::string_view content, std::string_view entry, size_t at) {
  const size_t end = at + entry.size();
  return end == content.size() || content[end] == '\n' || content[end] == '\r';
}

// Every occurrence of `entry` as whole lines, found left to right without overlap, cut out
// of `content`.
std::string CutEntries(std::string_view content, std::string_view entry, bool* found) {
  std::string out;
  out.reserve(content.size());
  size_t from = 0;
  *found = false;
  for (size_t at = content.find(entry); at != std::string_view::npos;
       at = content.find(entry, at + 1)) {
    if (at < from || !EntryAt(content, entry, at)) continue;
    out.append(content.substr(from, at - from));
    from = at + entry.size();
    *found = true;
  }
  out.append(content.substr(from));
  return out;
}

// Whether `entry` occurs in `content` as whole lines.
bool HasEntry(std::string_view content, std::string_view entry) {
  for (size_t at = content.find(entry); at != std::string_view::npos;
       at = content.find(entry, at + 1)) {
    if (EntryAt(content, entry, at)) return true;
  }
  return false;
}

using keyfile::Line;

// A line's text without what tidying tools add or take away at its end: a carriage return
// and trailing spaces and tabs.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The session id that a line names as the first line of a session entry ("#<id>"), or "".
std::string_view MarkerId(std::string_view text) {
  text = Trimmed(text);
  if (text.size() < 2 || text.front() != '#') return {};
  return text.substr(1);
}

// The session's key as its entry writes it (the key details) and as sshd reads it.
struct SessionKey {
  explicit SessionKey(std::string_view details)
      : text(Trimmed(details)), key(keyfile::ParseKeyText(details)) {}

  // The line is the entry's key line as the plugin wrote it, a carriage return or
  // trailing blanks aside.
  bool IsText(std::string_view line) const { return Trimmed(line) == text; }
  // The line lets this key in as sshd reads it (or, for a key that does not decode, holds
  // its type word and base64 text).
  bool Holds(std::string_view line) const {
    return IsText(line) || (key && keyfile::LineGrants(keyfile::ReadLine(line), *key));
  }
  // The key's type as sshd's log of a login names it ("ED25519"), else (a key that does
  // not decode) its type word as written; nothing without one.
  std::optional<std::string> TypeName() const {
    if (!key) return std::nullopt;
    std::optional<std::string_view> logged = keyfile::LoggedTypeName(*key);
    return logged ? std::string(*logged) : key->type_word;
  }
  // The key's fingerprint as sshd logs it; nothing for a key that does not decode.
  std::optional<std::string> Fingerprint() const {
    return key ? keyfile::Fingerprint(*key) : std::nullopt;
  }

  std::string_view text;
  std::optional<keyfile::PublicKey> key;
};

// The index of the first line after `i` that is not blank (nothing but spaces, tabs and
// carriage returns), or lines.size().
size_t NextNonBlank(const std::vector<Line>& lines, size_t i) {
  for (++i; i < lines.size(); ++i) {
    if (!Trimmed(lines[i].text).empty()) break;
  }
  return i;
}

// For each line: whether it is the key line of an entry of a session among `sessions`
// other than `own_id`, i.e. the first line that is not blank after that session's "#<id>"
// line, holding the key.
std::vector<bool> OtherEntriesKeyLines(const std::vector<Line>& lines, const SessionKey& key,
                                       std::string_view own_id,
                                       const std::set<std::string>* sessions) {
  std::vector<bool> out(lines.size(), false);
  if (sessions == nullptr) return out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view id = MarkerId(lines[i].text);
    if (id.empty() || id == own_id || sessions->count(std::string(id)) == 0) continue;
    const size_t j = NextNonBlank(lines, i);
    if (j < lines.size() && key.Holds(lines[j].text)) out[j] = true;
  }
  return out;
}

// Whether the content holds the session's "#<id>" line followed by a line holding the key.
bool HasTidiedEntry(const std::vector<Line>& lines, const SessionKey& key, std::string_view id) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (MarkerId(lines[i].text) != id) continue;
    const size_t j = NextNonBlank(lines, i);
    if (j < lines.size() && key.Holds(lines[j].text)) return true;
  }
  return false;
}

// Cuts, as whole lines (line ends included), the session's "#<id>" lines with the key
// line that follows each and, with `cut_bare_text`, every line that is exactly the key
// details and does not belong to another session's entry. Every other byte stays.
std::string CutOwnLines(std::string_view content, const SessionKey& key, std::string_view id,
                        bool cut_bare_text, const std::set<std::string>* sessions, bool* found) {
  const std::vector<Line> lines = keyfile::SplitLines(content);
  std::vector<bool> drop(lines.size(), false);
  *found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (MarkerId(lines[i].text) != id) continue;
    const size_t j = NextNonBlank(lines, i);
    if (j < lines.size() && !drop[j] && key.Holds(lines[j].text)) {
      drop[i] = drop[j] = true;
      *found = true;
    }
  }
  if (cut_bare_text) {
    const std::vector<bool> others = OtherEntriesKeyLines(lines, key, id, sessions);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!drop[i] && !others[i] && key.IsText(lines[i].text)) {
        drop[i] = true;
        *found = true;
      }
    }
  }
  if (!*found) return std::string(content);
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) out.append(content.substr(lines[i].begin, lines[i].end - lines[i].begin));
  }
  return out;
}

// A removal that the journal could not make for want of space: the session's key lines are
// disabled where they lie instead. True once they read back disabled.
bool DisableEntryInPlace(const KeyEntry& e, const std::string& path, journal::FileOps& ops) {
  base::Result<size_t> n = journal::DisableLinesInPlace(
      path,
      [&](const std::string& content) { return SessionKeyLines(content, e.session_id(), e.key()); },
      ops);
  if (!n.ok() || *n == 0) return false;
  const SessionKey key(e.key());
  pluginlogger::Get().Info(kMsgDisabledInPlace, "sessionId", e.session_id(), "authorizedKeysFile",
                           path, kKeyUsername, e.user(), kKeyKeyType, key.TypeName(),
                           kKeyFingerprint, key.Fingerprint());
  return true;
}

// The numbers (from 1) of the lines of `content` that let the key in, the key lines of
// other sessions' entries aside.
std::vector<size_t> GrantingLines(std::string_view content, const SessionKey& key,
                                  std::string_view id, const std::set<std::string>* sessions) {
  std::vector<size_t> out;
  const std::vector<Line> lines = keyfile::SplitLines(content);
  const std::vector<bool> others = OtherEntriesKeyLines(lines, key, id, sessions);
  if (!key.key) {
    // Key details without even a type word and a base64 text: looked for by their text.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!others[i] && key.IsText(lines[i].text)) out.push_back(i + 1);
    }
    return out;
  }
  for (const keyfile::GrantingLine& g : keyfile::LinesGranting(content, *key.key)) {
    if (!others[g.number - 1]) out.push_back(g.number);
  }
  return out;
}

std::string JoinNumbers(const std::vector<size_t>& numbers) {
  std::string out;
  for (size_t n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

// The files of the verdicts: the session's file first, then the other files sshd reads.
std::vector<std::string> VerdictFiles(const std::string& path, const KeyContext& context) {
  std::vector<std::string> out = {path};
  for (const std::string& f : context.sshd_files) {
    if (f != path) out.push_back(f);
  }
  return out;
}

// Reads another file that sshd reads for the user (not one the plugin edits, so no
// interrupted rewrite of it is completed): its content, "" when it does not exist.
base::Result<std::string> ReadOtherFile(const std::string& path) {
  base::Result<std::string> content = fileutil::ReadFileWithin(path, fileutil::kMaxUserFileBytes);
  if (content.error().Is(fileutil::ErrFileNotFound())) return std::string();
  return content;
}

}  // namespace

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

base::Result<std::string> ResolveAuthorizedKeysFilePath(const KeyEntry& entry,
                                                        const std::string& pattern,
                                                        bool check_user) {
  logger::Logger& log = pluginlogger::Get();
  const std::string& user = entry.user();
  if (pattern.empty()) {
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
    // A user who is gone (the removal resolves without the check) is told apart from a
    // home directory that cannot be looked up: sshd lets no key in for a missing user.
    if (!check_user && !accounts::IsExistingUser(user)) {
      const base::Error& err = customerror::ErrUserNotPresent();
      log.Error(kMsgUserMissing, "username", user, "Error", err);
      return err;
    }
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

namespace {

// isSSHKeyPresent, reading through `ops`.
base::Result<bool> KeyPresent(const KeyEntry& e, const std::string& path, journal::FileOps& ops) {
  // An interrupted rewrite of the file is completed first, so the answer is about the
  // content the file is meant to have.
  base::Result<std::string> content = journal::ReadJournaledFile(path, ops);
  if (!content.ok()) return customerror::ErrReadKey();
  return HasEntry(*content, BuildSessionEntry(e)) ||
         HasTidiedEntry(keyfile::SplitLines(*content), SessionKey(e.key()), e.session_id());
}

}  // namespace

base::Result<bool> isSSHKeyPresent(const KeyEntry& entry, const std::string& path) {
  return KeyPresent(entry, path, journal::DefaultFileOps());
}

base::Error AddSSHKey(const KeyEntry& e, const std::string& path, const KeyContext& context,
                      std::optional<bool>* granted_before) {
  logger::Logger& log = pluginlogger::Get();
  const std::string& id = e.session_id();
  const std::string& user_name = e.user();
  if (base::Error err = fileutil::CreateFileForUser(path, false, user_name)) {
    log.Error(kMsgCreateFailed, "authorizedKeysFile", path, "sessionId", id, "error", err);
    return customerror::ErrCreateKeyFile();
  }
  base::Result<bool> present = KeyPresent(e, path, *context.file_ops);
  if (!present.ok()) {
    log.Error(kMsgAddPresenceFailed, "authorizedKeysFile", path, "sessionId", id, "error",
              present.error());
    return present.error();
  }
  if (*present) {
    log.Info(kMsgAlreadyPresent, "authorizedKeysFile", path, "sessionId", id);
    return {};
  }
  const std::string entry = BuildSessionEntry(e);
  const SessionKey key(e.key());
  // Whether the key lets the user in already, through the user's other files (read once;
  // one that cannot be read counts as letting nothing in: the session's own file decides
  // what is cut later) or the session's file as it is when the entry is appended.
  bool other_files_grant = false;
  for (const std::string& f : VerdictFiles(path, context)) {
    if (f == path) continue;
    base::Result<std::string> content = ReadOtherFile(f);
    if (content.ok() && !GrantingLines(*content, key, id, context.sessions).empty()) {
      other_files_grant = true;
    }
  }
  // The edit is applied to the content as it is at the moment of the rewrite: if another
  // program changed the file since, its change is kept and the entry appended after it.
  bool appended = false;
  bool before = false;
  base::Error err = journal::SafeEditFile(
      path,
      [&](const std::string& content) -> base::Result<std::optional<std::string>> {
        bool tidied = false;
        const std::string tidy = CutDisabledEntries(content, "", "", &tidied);
        appended = !HasEntry(tidy, entry) && !HasTidiedEntry(keyfile::SplitLines(tidy), key, id);
        if (!appended) return tidied ? std::optional<std::string>(tidy) : std::nullopt;
        before = other_files_grant || !GrantingLines(tidy, key, id, context.sessions).empty();
        return std::optional<std::string>(tidy + entry);
      },
      *context.file_ops);
  if (err) {
    if (err.Is(fileutil::ErrFileNotFound())) {
      log.Error(kMsgAddReadFailed, "authorizedKeysFile", path, "sessionId", id, "error", err);
      return customerror::ErrReadKey();
    }
    log.Error(kMsgAddUpdateFailed, "authorizedKeysFile", path, "sessionId", id, "error", err);
    return customerror::ErrSafeUpdateOnAdd();
  }
  if (!appended) {
    log.Info(kMsgAlreadyPresent, "authorizedKeysFile", path, "sessionId", id);
    return {};
  }
  if (granted_before != nullptr) *granted_before = before;
  log.Info(kMsgAdded, "sessionId", id, "authorizedKeysFile", path, kKeyUsername, user_name,
           kKeyKeyType, key.TypeName(), kKeyFingerprint, key.Fingerprint());
  return {};
}

base::Error RemoveSSHKey(const KeyEntry& e, const std::string& path, const KeyContext& context,
                         std::optional<bool> granted_before) {
  logger::Logger& log = pluginlogger::Get();
  const std::string& id = e.session_id();
  base::Result<bool> present = KeyPresent(e, path, *context.file_ops);
  if (!present.ok()) {
    log.Error(kMsgRemovePresenceFailed, "authorizedKeysFile path", path, "sessionId", id, "error",
              present.error());
    return present.error();
  }
  const std::string entry = BuildSessionEntry(e);
  const SessionKey key(e.key());
  // A line that is only the key's text, without the session's "#<id>" line above it, is
  // the plugin's only when the key did not let the user in before: otherwise it may be the
  // user's own line, which is never cut.
  const bool cut_bare_text = granted_before == false;
  if (!granted_before) log.Debug(kMsgBeforeUnknown, "sessionId", id, "authorizedKeysFile", path);
  enum class Outcome { kRemoved, kEmpty, kAbsent } outcome = Outcome::kRemoved;
  bool cut_entry = false;
  bool cut_lines = false;
  base::Error err = journal::SafeEditFile(
      path,
      [&](const std::string& content) -> base::Result<std::optional<std::string>> {
        cut_entry = cut_lines = false;
        if (content.empty()) {
          outcome = Outcome::kEmpty;
          return std::optional<std::string>();
        }
        std::string cut = CutEntries(content, entry, &cut_entry);
        cut = CutOwnLines(cut, key, id, cut_bare_text, context.sessions, &cut_lines);
        outcome = cut_entry || cut_lines ? Outcome::kRemoved : Outcome::kAbsent;
        bool tidied = false;
        cut = CutDisabledEntries(cut, id, e.key(), &tidied);
        if (outcome == Outcome::kAbsent && !tidied) return std::optional<std::string>();
        return std::optional<std::string>(std::move(cut));
      },
      *context.file_ops);
  // Revocation needs no new space: without room for the journal, the key line is disabled
  // where it lies, and the check below decides as for a cut.
  if (err && journal::IsOutOfSpace(err) && DisableEntryInPlace(e, path, *context.file_ops)) {
    err = {};
  }
  if (err) {
    if (err.Is(fileutil::ErrFileNotFound())) {
      log.Error(kMsgRemoveReadFailed, "authKeysFilePath", path, "sessionId", id, "error", err);
      return customerror::ErrReadKey();
    }
    log.Error(kMsgRemoveUpdateFailed, "authorizedKeysFile", path, "sessionId", id, "error", err);
    return customerror::ErrSafeUpdateOnRemove();
  }
  switch (outcome) {
    case Outcome::kEmpty:
      log.Info(kMsgFileEmpty, "authorizedKeysFilePath", path, "sessionId", id);
      break;
    case Outcome::kAbsent:
      log.Info(kMsgAbsent, "authKeysFilePath", path, "sessionId", id);
      break;
    case Outcome::kRemoved:
      if (cut_lines) {
        log.Info(kMsgKeyLinesRemoved, "sessionId", id, "authorizedKeysFile", path, kKeyUsername,
                 e.user(), kKeyKeyType, key.TypeName(), kKeyFingerprint, key.Fingerprint());
      }
      if (cut_entry) {
        log.Info(kMsgRemoved, "sessionId", id, "authorizedKeysFile", path, kKeyUsername, e.user(),
                 kKeyKeyType, key.TypeName(), kKeyFingerprint, key.Fingerprint());
      }
      break;
  }
  // A revocation counts only once every file sshd reads for the user has been read again
  // as sshd parses it: the key may still be there in a form that no cut above matches
  // (behind options, after a NUL, re-encoded, in another file).
  bool still_granted = false;
  for (const std::string& f : VerdictFiles(path, context)) {
    base::Result<std::string> after =
        f == path ? journal::ReadJournaledFile(path, *context.file_ops) : ReadOtherFile(f);
    if (!after.ok()) {
      log.Error(f == path ? kMsgRemoveReadFailed : kMsgOtherFileReadFailed, "authKeysFilePath", f,
                "sessionId", id, "error", after.error());
      return customerror::ErrReadKey();
    }
    const std::vector<size_t> lines = GrantingLines(*after, key, id, context.sessions);
    if (lines.empty()) continue;
    if (granted_before != false) {
      log.Info(kMsgThereBefore, "sessionId", id, "authorizedKeysFile", f, "lines",
               JoinNumbers(lines));
      continue;
    }
    log.Error(kMsgStillPresent, "authorizedKeysFile", f, "sessionId", id, "lines",
              JoinNumbers(lines));
    still_granted = true;
  }
  if (still_granted) return customerror::ErrSafeUpdateOnRemove();
  return {};
}

}  // namespace vezevodu::sessionsmanager
