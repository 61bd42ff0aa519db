// Small helpers shared by the tests of the plugin's modules: temp dirs, files, fixtures.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "agent/common/base/host_paths.h"

namespace vezevodu::testutil {

// A fresh directory under /tmp, owned by root with mode 0700, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated) and sets `mode`.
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

 private:
  mode_t previous_;
};

// Sets an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string previous_;
};

}  // namespace vezevodu::testutil
