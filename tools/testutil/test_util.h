// Small helpers shared by the tests of the plugin's modules: temp dirs, files, fixtures.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/host_paths.h"

namespace vezevodu::testutil {

// A fresh directory under /tmp, owned by the test's user with mode 0700, removed with
// everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(std::string_view rel) const;
  // Writes `content` to path()/rel as WriteText does and returns that path.
  std::string Write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  // The names in path()/rel (path() itself when empty), sorted.
  std::vector<std::string> List(std::string_view rel = "") const;

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated, missing parent directories created) and
// sets `mode`.
void WriteText(const std::string& path, std::string_view content, mode_t mode = 0644);
// Appends to an existing file, as another program editing it would.
void AppendText(const std::string& path, std::string_view content);
// The whole content of `path` ("<missing>" when it cannot be opened).
std::string ReadText(const std::string& path);
void MakeDir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
struct stat Lstat(const std::string& path);
bool Exists(const std::string& path);

// A uid/gid without an entry in the machine's own account files.
inline constexpr uid_t kAnnUid = 12345;
inline constexpr uid_t kBobUid = 12346;

// Sets the umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime and then puts
// back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets the process's time zone (TZ) for its lifetime, e.g. "UTC" or "UTC-2".
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace vezevodu::testutil
