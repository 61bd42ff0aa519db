// File operations for the tests of the journal and of the modules built on it: the system's,
// with a test's action at two steps of an in-place update of a file P (journal.h):
//  - before_recheck runs once the new content is durable in P_temp, just before P is checked
//    for a change by another program (at each attempt);
//  - rewrite stands in for the write of the new content over P (not for the write that puts
//    P's previous content back after a failure, nor for a roll-forward); its error makes the
//    rewrite fail there.
// Both get P's path as the caller gave it to the journal.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "plugins/bastions/internal/journal/file_ops.h"

namespace vezevodu::journal::testing {

class StepFileOps : public FileOpsWrapper {
 public:
  using Rewrite = std::function<base::Error(const std::string& path, int fd, std::string_view data,
                                            FileOps& real)>;

  std::function<void(const std::string& path)> before_recheck;
  Rewrite rewrite;

  // A rewrite that writes the first half of the new content over P and then runs `mid` with
  // P's path: its error makes the rewrite fail there (P half-written); otherwise the rest is
  // written.
  static Rewrite Midway(std::function<base::Error(const std::string& path)> mid) {
    return [mid = std::move(mid)](const std::string& path, int fd, std::string_view data,
                                  FileOps& real) -> base::Error {
      const size_t half = data.size() / 2;
      if (base::Error err = real.WriteAllAt(fd, data.substr(0, half), 0)) return err;
      if (base::Error err = mid(path)) return err;
      return real.WriteAllAt(fd, data.substr(half), static_cast<off_t>(half));
    };
  }

  // Each attempt of an operation begins here.
  base::Result<fileutil::Location> OpenParent(const std::string& path) override {
    path_ = path;
    checked_fd_ = -1;
    return FileOpsWrapper::OpenParent(path);
  }

  // The journal looks P up by its own name only when it checks P for changes; its other
  // look-ups are of P_temp and P_backup.
  int StatAt(int dir, const std::string& name, struct stat* st) override {
    if (!name.ends_with("_temp") && !name.ends_with("_backup") && before_recheck) {
      before_recheck(path_);
    }
    return FileOpsWrapper::StatAt(dir, name, st);
  }

  // The check's fstat is of P's descriptor, which the rewrite writes next.
  int Fstat(int fd, struct stat* st) override {
    checked_fd_ = fd;
    return FileOpsWrapper::Fstat(fd, st);
  }

  base::Error WriteAllAt(int fd, std::string_view data, off_t offset) override {
    const bool is_rewrite = fd == checked_fd_ && offset == 0;
    if (is_rewrite) checked_fd_ = -1;
    if (is_rewrite && rewrite) return rewrite(path_, fd, data, target());
    return FileOpsWrapper::WriteAllAt(fd, data, offset);
  }

 private:
  std::string path_;
  int checked_fd_ = -1;
};

}  // namespace vezevodu::journal::testing
