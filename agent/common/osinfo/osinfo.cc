#include "agent/common/osinfo/osinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/common/base/error.h"
#include "agent/common/base/host_paths.h"
#include "agent/common/logger/logger.h"

namespace vezevodu::osinfo {

namespace {

constexpr std::string_view kCentOSName = "CentOS";
constexpr size_t kMaxLine = 65536;

std::mutex g_mu;
std::string g_name;
std::string g_version;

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
  out = rest.substr(0, rest.find('='));
  return true;
}

std::pair<std::string, std::string> ReadOsRelease(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    const base::Error err = base::PosixError("open " + path, errno);
    std::printf("%s: %s\n", err.Text().c_str(), path.c_str());
    std::fflush(stdout);
    logger::Printf("{}", err);
    return {};
  }
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    logger::Printf("{}", base::PosixError("read " + path, EIO));
    return {};
  }
  // A line longer than the scanner's limit ends reading with an error.
  size_t start = 0;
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Nothing could be read, so nothing is known: the caller falls back to the defaults
    // ("linux", "Unknown") rather than claiming CentOS.
    logger::Printf("{}", base::PosixError("open " + path, errno));
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string version = MatchVersion(ss.str());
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
  if (!g_name.empty()) return {g_name, g_version};
  const base::HostPaths& paths = base::GetHostPaths();
  struct stat st;
  std::pair<std::string, std::string> found;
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
