/*
 * Forwards each file operation of the journal to the matching fileutil function or system call,
 * adding no retry, logging or state, and hands out one shared object for them.
 */
#include "plugins/bastions/internal/journal/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "plugins/bastions/internal/fileutil/files.h"

namespace vezevodu::journal {

namespace {

class SystemFileOps final : public FileOps {
 public:
  base::Result<fileutil::Location> OpenParent(const std::string& path) override {
    return fileutil::OpenParent(path, {});
  }
  base::Result<fileutil::OpenedFile> OpenRegularAt(fileutil::Location& loc, const std::string& name,
                                                   int flags, mode_t mode) override {
    return fileutil::OpenRegularAt(loc, name, flags, mode);
  }
  base::Result<std::string> ReadAllWithin(int fd, size_t limit, std::string_view path) override {
    return fileutil::ReadAllWithin(fd, limit, path);
  }
  base::Result<std::string> ReadFileWithin(const std::string& path, size_t limit) override {
    return fileutil::ReadFileWithin(path, limit);
  }
  base::Error WriteAllAt(int fd, std::string_view data, off_t offset) override {
    return fileutil::WriteAllAt(fd, data, offset);
  }
  base::Error Fsync(int fd, std::string_view what) override { return fileutil::Fsync(fd, what); }
  base::Error Close(base::UniqueFd& fd, std::string_view what) override {
    return fileutil::Close(fd, what);
  }
  int OpenAt(int dir, const std::string& name, int flags, mode_t mode) override {
    // The descriptor comes back raw and belongs to the caller, so WriteTemp puts it into a
    // UniqueFd at once.
    return ::openat(dir, name.c_str(), flags, mode);
  }
  int Ftruncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int LinkAt(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name,
             int flags) override {
    return ::linkat(old_dir, old_name.c_str(), new_dir, new_name.c_str(), flags);
  }
  int RenameAt(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name,
               unsigned flags) override {
    // ReplaceFileDurably passes 0 and replaces the target atomically; MoveAside passes
    // RENAME_NOREPLACE, which only renameat2 accepts, and gets EEXIST when the name is taken.
    if (flags == 0) return ::renameat(old_dir, old_name.c_str(), new_dir, new_name.c_str());
    return ::renameat2(old_dir, old_name.c_str(), new_dir, new_name.c_str(), flags);
  }
  int UnlinkAt(int dir, const std::string& name) override {
    // With flags 0 a directory is refused, since removing one takes AT_REMOVEDIR.
    return ::unlinkat(dir, name.c_str(), 0);
  }
  int StatAt(int dir, const std::string& name, struct stat* st) override {
    // A dangling symlink is reported as itself instead of giving ENOENT, so Absent counts that
    // name as taken.
    return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  }
  int Fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
};

}  // namespace

FileOps& DefaultFileOps() {
  // Created on the first call, which C++ makes thread-safe, and never deleted, so the reference
  // stays valid even while static objects are destroyed at exit.
  static SystemFileOps* ops = new SystemFileOps();
  return *ops;
}

}  // namespace vezevodu::journal
