#include "plugins/bastions/internal/users/users.h"

#include "core/base/host_paths.h"
#include "core/base/utf8.h"
#include "plugins/bastions/internal/accounts/accounts.h"
#include "plugins/bastions/internal/fileutil/files.h"
#include "plugins/bastions/internal/helper/command.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::users {

namespace {

constexpr std::string_view kMsgUnreadableShells = "Unable to read shells file";
constexpr std::string_view kMsgNoShells = "Unable to read installed shells command";
constexpr std::string_view kMsgNoGrep = "Unable to find grep command";
constexpr std::string_view kMsgNoCut = "Unable to find cut command";
constexpr std::string_view kMsgUserLineFailed = "Error getting user from ";
constexpr std::string_view kMsgEmptyShell = "Shell specified for user is empty";
constexpr std::string_view kMsgUnknownShell =
    "Shell specified for user does not match any specified shells in file";

constexpr std::string_view kGrep = "grep";
constexpr std::string_view kCut = "cut";
// Characters with a meaning of their own in a basic regular expression, and the literal
// form each is given. A one-character bracket expression matches exactly that character
// (a backslash inside brackets is literal too); "^" and "$" take a backslash, which a
// basic expression defines for them. Other characters, "+?|{}()" included, are literal
// in a basic expression as long as no backslash precedes them.
struct Literal {
  char c;
  std::string_view form;
};
constexpr Literal kRegexLiterals[] = {
    {'.', "[.]"}, {'*', "[*]"}, {'[', "[[]"}, {'\\', "[\\]"}, {'^', "\\^"}, {'$', "\\$"},
};

}  // namespace

base::Result<std::set<std::string>> GetInstalledShells() {
  const std::string& path = base::GetHostPaths().shells;
  base::Result<std::string> content = fileutil::ReadFile(path);
  if (!content.ok()) {
    pluginlogger::Get().Error(kMsgUnreadableShells, "File", path, "Error", content.error());
    return content.error();
  }
  std::set<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = content->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(content->substr(start, end - start));
  }
  lines.insert(content->substr(start));
  return lines;
}

std::string userLinePattern(const std::string& user_name) {
  std::string pattern = "^";
  for (char c : user_name) {
    bool special = false;
    for (const Literal& l : kRegexLiterals) {
      if (l.c == c) {
        pattern += l.form;
        special = true;
        break;
      }
    }
    if (!special) pattern += c;
  }
  pattern += ':';
  return pattern;
}

namespace {

thread_local ScopedLoginCheckMemo* t_login_memo = nullptr;

// The check itself, logging every failure.
bool CheckUserLogin(const std::string& user_name) {
  base::Result<std::set<std::string>> shells = GetInstalledShells();
  if (!shells.ok()) {
    pluginlogger::Get().Error(kMsgNoShells, "Error", shells.error());
    return false;
  }
  base::Result<std::string> grep = helper::LookPath(kGrep);
  if (!grep.ok()) {
    pluginlogger::Get().Error(kMsgNoGrep, "Error", grep.error());
    return false;
  }
  base::Result<std::string> cut = helper::LookPath(kCut);
  if (!cut.ok()) {
    pluginlogger::Get().Error(kMsgNoCut, "Error", cut.error());
    return false;
  }
  const base::HostPaths& paths = base::GetHostPaths();
  const std::string& file = accounts::IsOstreeHost() ? paths.host_passwd : paths.passwd;
  // grep takes its patterns one per line, and an argument ends at a NUL byte: a name with
  // either could select other users' lines, and no account line can hold one.
  if (user_name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    pluginlogger::Get().Error(kMsgUserLineFailed, "file", file, "error",
                              "user name contains a line feed or NUL character");
    return false;
  }
  // The pattern follows -e and the file follows --, so that neither is read as an option.
  const helper::Command select{*grep, {"-e", userLinePattern(user_name), "--", file}};
  const helper::Command field{*cut, {"-d", ":", "-f", "7"}};
  helper::CommandOutput out = helper::RunPipedCommand(select, field);
  if (out.error) {
    pluginlogger::Get().Error(kMsgUserLineFailed, "file", file);
    return false;
  }
  const std::string shell(base::TrimSpaceUnicode(out.out));
  if (shell.empty()) {
    pluginlogger::Get().Error(kMsgEmptyShell);
    return false;
  }
  if (shells->count(shell) > 0) return true;
  pluginlogger::Get().Error(kMsgUnknownShell, "userShell", shell, "shellsFile", paths.shells);
  return false;
}

}  // namespace

ScopedLoginCheckMemo::ScopedLoginCheckMemo() : previous_(t_login_memo) { t_login_memo = this; }

ScopedLoginCheckMemo::~ScopedLoginCheckMemo() { t_login_memo = previous_; }

bool ScopedLoginCheckMemo::IsUserLoginEnabled(const std::string& user_name) {
  if (auto it = answers_.find(user_name); it != answers_.end()) {
    logger::EmitAgain(it->second.logged);
    return it->second.enabled;
  }
  Answer answer;
  {
    logger::ScopedEntryRecorder recorder;
    answer.enabled = CheckUserLogin(user_name);
    answer.logged = recorder.Take();
  }
  const bool enabled = answer.enabled;
  answers_.emplace(user_name, std::move(answer));
  return enabled;
}

bool IsUserLoginEnabled(const std::string& user_name) {
  if (t_login_memo != nullptr) return t_login_memo->IsUserLoginEnabled(user_name);
  return CheckUserLogin(user_name);
}

}  // namespace vezevodu::users
