#include "plugins/bastions/internal/accounts/accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "core/base/host_paths.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::accounts {

namespace {

constexpr size_t kLineBufferSize = 4096;
constexpr size_t kAccountFields = 7;
constexpr std::string_view kErrFieldCount = "Unexpected number of fields in /etc/passwd";
constexpr std::string_view kErrNotFromHost = "Cannot find user from host";

constexpr std::string_view kMsgUnreadablePasswd = "Unable to read password file";
constexpr std::string_view kMsgFoundUser = "Found user";
constexpr std::string_view kMsgNoUserInfo = "Unable to get user information";

// Splits at every `sep`; "" gives one empty piece.
std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads lines through a fixed buffer: a line that does not fit arrives in pieces of the
// buffer's size. A "\r" right before the "\n" is dropped.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  bool Next(std::string& line) {
    for (;;) {
      const char* begin = buf_ + start_;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(nl - begin);
        start_ += len + 1;
        if (len > 0 && begin[len - 1] == '\r') --len;
        line.assign(begin, len);
        return true;
      }
      if (end_ - start_ == kLineBufferSize) {
        // A full buffer without a line end: hand it out as a piece, but keep a final "\r"
        // back in case its "\n" is still to come.
        size_t len = kLineBufferSize;
        if (begin[len - 1] == '\r') --len;
        start_ += len;
        line.assign(begin, len);
        return true;
      }
      if (done_) {
        if (start_ == end_) return false;
        line.assign(begin, end_ - start_);
        start_ = end_;
        return true;
      }
      Fill();
    }
  }

 private:
  void Fill() {
    if (start_ > 0) {
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    in_.read(buf_ + end_, static_cast<std::streamsize>(kLineBufferSize - end_));
    const std::streamsize got = in_.gcount();
    end_ += static_cast<size_t>(got);
    // End of the stream or a read failure: what is buffered is the rest.
    if (got == 0 || !in_) done_ = true;
  }

  std::istream& in_;
  char buf_[kLineBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
  bool done_ = false;
};

base::Result<UserAccount> LookupAccount(const std::string& user_name) {
  if (IsOstreeHost()) return LookupUserFromHostPasswd(user_name);
  return lookupUserFromPasswd(user_name);
}

base::Error UserLookupError(const std::string& user_name, const base::Error& err) {
  base::Error out =
      base::Wrapf(err, "error getting user : {}={} : {}={}", "userName", user_name, "Error", err);
  pluginlogger::Get().Error(out.Text());
  return out;
}

}  // namespace

base::Result<UserAccount> parseLine(const std::string& line) {
  std::vector<std::string> fields = SplitAll(line, ':');
  if (fields.size() != kAccountFields) return base::Error::New(std::string(kErrFieldCount));
  return UserAccount{std::move(fields[0]), std::move(fields[2]), std::move(fields[3]),
                     std::move(fields[4]), std::move(fields[5])};
}

base::Result<HostAccountTable> ParseUser(std::istream& in) {
  HostAccountTable table;
  LineReader reader(in);
  std::string line;
  while (reader.Next(line)) {
    base::Result<UserAccount> account = parseLine(line);
    if (!account.ok()) return account.error();
    pluginlogger::Get().Info(kMsgFoundUser, "username", account->username);
    std::string name = account->username;
    table[name] = std::move(account).value();
  }
  return table;
}

base::Result<HostAccountTable> ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    base::Error err = base::PosixError("open " + path, errno);
    pluginlogger::Get().Error(kMsgUnreadablePasswd, "File", path, "Error", err);
    return err;
  }
  return ParseUser(in);
}

base::Result<UserAccount> LookupUserFromHostPasswd(const std::string& user_name) {
  base::Result<HostAccountTable> table = ParseFile(base::GetHostPaths().host_passwd);
  if (!table.ok()) {
    pluginlogger::Get().Error(kMsgNoUserInfo, "Error", table.error());
    return table.error();
  }
  auto it = table->find(user_name);
  if (it == table->end()) return base::Error::New(std::string(kErrNotFromHost));
  return it->second;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // A status that cannot be read for another reason than absence says nothing about the
  // marker; such a host is treated as an ordinary one.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

base::Result<UserAccount> lookupUserFromPasswd(const std::string& user_name) {
  const std::string& path = base::GetHostPaths().passwd;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return base::PosixError("open " + path, errno);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    const size_t first = rest.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos || rest[first] == '#') continue;
    rest.remove_prefix(first);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    // The seventh field (the shell) takes the rest of the line.
    std::vector<std::string> fields;
    for (size_t i = 0; i + 1 < kAccountFields; ++i) {
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      fields.emplace_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() + 1 != kAccountFields) continue;
    if (!IsDecimal(fields[2]) || !IsDecimal(fields[3])) continue;
    if (fields[0] != user_name) continue;
    return UserAccount{fields[0], fields[2], fields[3], fields[4], fields[5]};
  }
  if (in.bad()) return base::PosixError("read " + path, EIO);
  return base::Errorf("user: unknown user {}", user_name);
}

bool IsExistingUser(const std::string& user_name) { return LookupAccount(user_name).ok(); }

bool IsOstreeHost() { return fileExists(base::GetHostPaths().ostree_booted); }

base::Result<std::string> GetUserHomeDir(const std::string& user_name) {
  base::Result<UserAccount> account = LookupAccount(user_name);
  if (!account.ok()) return UserLookupError(user_name, account.error());
  return account->home_dir;
}

base::Result<std::vector<std::string>> GetUserGroupNames(const std::string& user_name) {
  base::Result<UserAccount> account = LookupAccount(user_name);
  if (!account.ok()) return UserLookupError(user_name, account.error());
  const std::string& path = base::GetHostPaths().group;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return base::PosixError("open " + path, errno);
  // As the C library's group list: the primary gid, then the gid of every group that lists
  // the user, each gid once, named by the first line that carries it.
  std::vector<std::string> gids = {account->gid};
  std::map<std::string, std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // name:password:gid:member,member,...
    const std::vector<std::string> fields = SplitAll(line, ':');
    if (fields.size() != 4 || !IsDecimal(fields[2])) continue;
    names.emplace(fields[2], fields[0]);
    for (const std::string& member : SplitAll(fields[3], ',')) {
      if (member != user_name) continue;
      if (std::find(gids.begin(), gids.end(), fields[2]) == gids.end()) gids.push_back(fields[2]);
      break;
    }
  }
  if (in.bad()) return base::PosixError("read " + path, EIO);
  std::vector<std::string> out;
  for (const std::string& gid : gids) {
    const auto found = names.find(gid);
    if (found != names.end()) out.push_back(found->second);
  }
  return out;
}

base::Result<UidGid> GetUserUidAndGid(const std::string& user_name) {
  base::Result<UserAccount> account = LookupAccount(user_name);
  if (!account.ok()) return UserLookupError(user_name, account.error());
  return UidGid{account->uid, account->gid};
}

}  // namespace vezevodu::accounts
