// The file operations that the rewrite journal performs, behind one interface: the journal
// is given the operations it runs on, DefaultFileOps() (the system's) unless a test wraps
// them (FileOpsWrapper) to make a step fail (no space, an I/O error), stop the process at a
// step, or change a file from outside between two steps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fd.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/fileutil/secure_fs.h"

namespace vezevodu::journal {

// Each operation behaves as the call it names. Those named after a system call return what
// it returns and leave its errno; the others return the errors of the fileutil function of
// the same name.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // fileutil::OpenParent with the default walk options.
  virtual base::Result<fileutil::Location> OpenParent(const std::string& path) = 0;
  // fileutil::OpenRegularAt.
  virtual base::Result<fileutil::OpenedFile> OpenRegularAt(fileutil::Location& loc,
                                                           const std::string& name, int flags,
                                                           mode_t mode) = 0;
  // fileutil::ReadAllWithin.
  virtual base::Result<std::string> ReadAllWithin(int fd, size_t limit, std::string_view path) = 0;
  // fileutil::ReadFileWithin.
  virtual base::Result<std::string> ReadFileWithin(const std::string& path, size_t limit) = 0;
  // fileutil::WriteAllAt.
  virtual base::Error WriteAllAt(int fd, std::string_view data, off_t offset) = 0;
  // fileutil::Fsync.
  virtual base::Error Fsync(int fd, std::string_view what) = 0;
  // fileutil::Close.
  virtual base::Error Close(base::UniqueFd& fd, std::string_view what) = 0;
  // openat(2).
  virtual int OpenAt(int dir, const std::string& name, int flags, mode_t mode) = 0;
  // ftruncate(2).
  virtual int Ftruncate(int fd, off_t size) = 0;
  // linkat(2).
  virtual int LinkAt(int old_dir, const std::string& old_name, int new_dir,
                     const std::string& new_name, int flags) = 0;
  // renameat(2) with `flags` 0, renameat2(2) otherwise.
  virtual int RenameAt(int old_dir, const std::string& old_name, int new_dir,
                       const std::string& new_name, unsigned flags) = 0;
  // unlinkat(2) of a file.
  virtual int UnlinkAt(int dir, const std::string& name) = 0;
  // fstatat(2) without following a final link.
  virtual int StatAt(int dir, const std::string& name, struct stat* st) = 0;
  // fstat(2).
  virtual int Fstat(int fd, struct stat* st) = 0;
};

// The system's file operations; lives for the whole process.
FileOps& DefaultFileOps();

// Passes every operation on to `target` (which must outlive it): a test derives from it and
// overrides only the operations it changes.
class FileOpsWrapper : public FileOps {
 public:
  explicit FileOpsWrapper(FileOps& target = DefaultFileOps()) : target_(target) {}

  base::Result<fileutil::Location> OpenParent(const std::string& path) override {
    return target_.OpenParent(path);
  }
  base::Result<fileutil::OpenedFile> OpenRegularAt(fileutil::Location& loc, const std::string& name,
                                                   int flags, mode_t mode) override {
    return target_.OpenRegularAt(loc, name, flags, mode);
  }
  base::Result<std::string> ReadAllWithin(int fd, size_t limit, std::string_view path) override {
    return target_.ReadAllWithin(fd, limit, path);
  }
  base::Result<std::string> ReadFileWithin(const std::string& path, size_t limit) override {
    return target_.ReadFileWithin(path, limit);
  }
  base::Error WriteAllAt(int fd, std::string_view data, off_t offset) override {
    return target_.WriteAllAt(fd, data, offset);
  }
  base::Error Fsync(int fd, std::string_view what) override { return target_.Fsync(fd, what); }
  base::Error Close(base::UniqueFd& fd, std::string_view what) override {
    return target_.Close(fd, what);
  }
  int OpenAt(int dir, const std::string& name, int flags, mode_t mode) override {
    return target_.OpenAt(dir, name, flags, mode);
  }
  int Ftruncate(int fd, off_t size) override { return target_.Ftruncate(fd, size); }
  int LinkAt(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name,
             int flags) override {
    return target_.LinkAt(old_dir, old_name, new_dir, new_name, flags);
  }
  int RenameAt(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name,
               unsigned flags) override {
    return target_.RenameAt(old_dir, old_name, new_dir, new_name, flags);
  }
  int UnlinkAt(int dir, const std::string& name) override { return target_.UnlinkAt(dir, name); }
  int StatAt(int dir, const std::string& name, struct stat* st) override {
    return target_.StatAt(dir, name, st);
  }
  int Fstat(int fd, struct stat* st) override { return target_.Fstat(fd, st); }

 protected:
  FileOps& target() { return target_; }

 private:
  FileOps& target_;
};

}  // namespace vezevodu::journal
