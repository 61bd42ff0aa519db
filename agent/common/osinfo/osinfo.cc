/*
 * Works out the distribution's name and version from the host's release files and keeps the pair
 * for the rest of the process. GetOsNameVersion holds one lock over the whole lookup, chooses
 * which file to read, and replaces an empty name or version with its default. The two readers turn
 * a failure into a log line and an empty pair, so callers see defaults and no error.
 */
#include "agent/common/osinfo/osinfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "agent/common/logger/logger.h"
#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/host_paths.h"

namespace vezevodu::osinfo {

namespace {

constexpr std::string_view kCentOSName = "CentOS";
// Longest accepted line, not counting the line feed: 65536 bytes pass, 65537 do not.
constexpr size_t kMaxLine = 65536;

// Guards the two strings below. An empty g_name means that nothing is stored yet, which works
// because the default name is not empty.
std::mutex g_mu;
std::string g_name;
std::string g_version;

// Quotes, parentheses and hyphens are not name characters, so a quoted value such as "Debian
// GNU/Linux" is matched without its quotes.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits at every '=' and returns the second piece, if there are at least two.
bool SecondPiece(std::string_view line, std::string_view& out) {
  size_t first = line.find('=');
  if (first == std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  // For "NAME=a=b" the rest is "a=b" and the piece is "a"; without a second '=' find gives npos
  // and the whole rest is taken.
  out = rest.substr(0, rest.find('='));
  return true;
}

// The whole content of a file. Errors: "open <path>: <why>" when it cannot be opened (with
// `open_failed` set), "read <path>: <why>" when reading fails (a directory, say).
base::Result<std::string> ReadWhole(const std::string& path, bool* open_failed) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  *open_failed = !fd.valid();
  if (!fd.valid()) return base::PosixError("open " + path, errno);
  return base::ReadFdToString(fd.get(), path);
}

std::pair<std::string, std::string> ReadOsRelease(const std::string& path) {
  bool open_failed = false;
  base::Result<std::string> read = ReadWhole(path, &open_failed);
  if (!read.ok()) {
    // Only a failed open is also printed to standard output; a failed read goes to the logger
    // alone.
    if (open_failed) {
      std::printf("%s: %s\n", read.error().Text().c_str(), path.c_str());
      std::fflush(stdout);
    }
    logger::Printf("{}", read.error());
    return {};
  }
  const std::string& content = *read;
  // A line longer than the scanner's limit ends reading with an error.
  size_t start = 0;
  // This pass only checks lengths. Parsing starts after the whole file has passed, so one overlong
  // line discards even a NAME found before it.
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t len = (nl == std::string::npos ? content.size() : nl) - start;
    if (len > kMaxLine) {
      logger::Printf("bufio.Scanner: token too long");
      return {};
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return ParseOsRelease(content);
}

std::pair<std::string, std::string> ReadCentOSRelease(const std::string& path) {
  bool open_failed = false;
  base::Result<std::string> read = ReadWhole(path, &open_failed);
  if (!read.ok()) {
    // Nothing could be read (a missing file, or one that cannot be read, such as a
    // directory), so nothing is known: the caller falls back to the defaults ("linux",
    // "Unknown") rather than claiming CentOS.
    logger::Printf("{}", read.error());
    return {};
  }
  // A file without digits gives an empty version but still the CentOS name; the caller then fills
  // in only the version.
  std::string version = MatchVersion(*read);
  logger::Printf("osVersion is  {}", version);
  return {std::string(kCentOSName), version};
}

}  // namespace

std::string MatchName(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !IsNameChar(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && IsNameChar(text[j])) ++j;
  return std::string(text.substr(i, j - i));
}

// "20.04.6 LTS" gives "20.04", since at most one point is taken, and "7." gives "7", since a point
// counts only when a digit follows it.
std::string MatchVersion(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsDigit(text[i])) continue;
    size_t j = i;
    while (j < text.size() && IsDigit(text[j])) ++j;
    if (j + 1 < text.size() && text[j] == '.' && IsDigit(text[j + 1])) {
      j += 1;
      while (j < text.size() && IsDigit(text[j])) ++j;
    }
    return std::string(text.substr(i, j - i));
  }
  return "";
}

std::pair<std::string, std::string> ParseOsRelease(std::string_view content) {
  std::string name, version;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view piece;
    // The test is anchored at the line's first byte, so PRETTY_NAME= and VERSION_ID= do not match.
    // A later NAME= line replaces an earlier one, even with an empty result.
    if (line.starts_with("NAME=")) {
      if (SecondPiece(line, piece)) name = MatchName(piece);
    } else if (line.starts_with("VERSION=")) {
      if (SecondPiece(line, piece)) version = MatchVersion(piece);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {name, version};
}

std::pair<std::string, std::string> GetOsNameVersion() {
  std::lock_guard lock(g_mu);
  // Checked under the lock, so of several threads making the first call one reads the files and
  // the others wait for its result.
  if (!g_name.empty()) return {g_name, g_version};
  const base::HostPaths& paths = base::GetHostPaths();
  struct stat st;
  std::pair<std::string, std::string> found;
  // stat follows symbolic links, so a link to a regular file counts as present. Once os-release is
  // chosen, a failure to read it leads to the defaults, not to the CentOS file.
  if (::stat(paths.os_release.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    found = ReadOsRelease(paths.os_release);
  } else {
    found = ReadCentOSRelease(paths.centos_release);
  }
  g_name = found.first.empty() ? std::string(kDefaultOsName) : found.first;
  g_version = found.second.empty() ? std::string(kDefaultOsVersion) : found.second;
  logger::Printf("osName:{}, osVersion:{}", g_name, g_version);
  return {g_name, g_version};
}

void ResetForTesting() {
  std::lock_guard lock(g_mu);
  g_name.clear();
  g_version.clear();
}

}  // namespace vezevodu::osinfo
