#include "plugins/bastions/internal/fileutil/secure_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/base/text.h"

namespace vezevodu::fileutil {

namespace {

// Matches the kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;
constexpr mode_t kDirMode = 0755;

struct Element {
  std::string name;
  // Came from the target of a trusted link rather than from the caller's path.
  bool from_link = false;
};

std::deque<Element> Split(std::string_view path, bool from_link) {
  std::deque<Element> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.push_back(Element{std::string(part), from_link});
    pos = slash + 1;
  }
  return out;
}

// Group or others may add, remove or rename entries, sticky bit or not.
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A directory such as /tmp: root's, open to everyone, with the sticky bit. Nobody but root
// can rename or remove root's entries in it, so the walk may pass through it to one of
// them; anything else in it could have been put there by anyone.
bool SharedRootDirectory(const struct stat& st) {
  return st.st_uid == 0 && WritableByOthers(st) && (st.st_mode & S_ISVTX) != 0;
}

bool OnlyRootCanChange(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

base::Error Refuse(std::string_view path, std::string_view reason) {
  return base::Wrapf(ErrUnsafePath(), "unsafe path {}: {}", path, reason);
}

base::Error RefuseOpenDirectory(std::string_view path, std::string_view shown) {
  return Refuse(path, fmt::format("directory {} can be changed by other users", shown));
}

// A directory must belong to root or to the path's user (learnt from the first non-root
// owner) and must not be open to changes by others. `passing` allows a shared root
// directory (see SharedRootDirectory) that the walk only passes through.
base::Error CheckDirStat(std::optional<uid_t>& owner, std::string_view path, std::string_view shown,
                         const struct stat& st, bool passing) {
  if (st.st_uid != 0) {
    if (!owner) {
      owner = st.st_uid;
    } else if (*owner != st.st_uid) {
      return Refuse(path, fmt::format("directory {} is owned by uid {}", shown, st.st_uid));
    }
  }
  if (WritableByOthers(st) && !(passing && SharedRootDirectory(st))) {
    return RefuseOpenDirectory(path, shown);
  }
  return {};
}

// Walks a path element by element, holding the descriptor of the current directory.
class Walker {
 public:
  Walker(std::string_view path, const WalkOptions& options) : path_(path), options_(options) {
    owner_ = options.owner;
  }

  base::Error Begin() {
    if (path_.empty()) return base::PosixError("open", ENOENT);
    // The system calls would stop reading at a NUL byte and so name another file.
    if (path_.find('\0') != std::string::npos) {
      return Refuse(base::Quote(path_), "contains a NUL byte");
    }
    queue_ = Split(path_, false);
    return Restart(path_.front() == '/');
  }

  // Enters queued elements while more than `keep` remain.
  base::Error Walk(size_t keep) {
    while (queue_.size() > keep) {
      Element e = std::move(queue_.front());
      queue_.pop_front();
      if (base::Error err = Enter(e)) return err;
    }
    return {};
  }

  // The last element is a link (its lstat in `st`): replace it by its target when it may
  // be trusted, then walk up to the target's last element.
  base::Error FollowLast(const struct stat& st) {
    Element last = std::move(queue_.front());
    queue_.pop_front();
    if (base::Error err = Splice(last, st)) return err;
    if (queue_.empty()) return Refuse(path_, "names no file");
    return Walk(1);
  }

  const std::deque<Element>& queue() const { return queue_; }

  // The directory reached holds the path's last element (or is the path): only root and
  // the path's user may change it.
  base::Result<Location> Finish(std::string name) {
    if (cur_shared_) return RefuseOpenDirectory(path_, shown_);
    Location loc;
    loc.dir = std::move(cur_);
    loc.name = std::move(name);
    loc.dir_root_only = cur_root_only_;
    loc.dir_created = cur_created_;
    loc.owner = owner_;
    loc.path = path_;
    return loc;
  }

  bool LstatLast(struct stat* st) const {
    return ::fstatat(cur_.get(), queue_.front().name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  base::Error Restart(bool from_root) {
    const char* start = from_root ? "/" : ".";
    const int fd = ::open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::PosixError(fmt::format("open {}", start), errno);
    cur_.reset(fd);
    shown_ = from_root ? "/" : ".";
    return Adopt(start, false);
  }

  // Checks the directory now in `cur_`, entered from a shared root directory when
  // `from_shared`: there only root's own entries can be trusted.
  base::Error Adopt(std::string_view shown, bool from_shared) {
    struct stat st;
    if (::fstat(cur_.get(), &st) != 0)
      return base::PosixError(fmt::format("stat {}", shown), errno);
    if (from_shared && st.st_uid != 0) {
      return Refuse(path_, fmt::format("directory {} is owned by uid {} inside a directory that "
                                       "other users can change",
                                       shown, st.st_uid));
    }
    if (base::Error err = CheckDirStat(owner_, path_, shown, st, /*passing=*/true)) return err;
    cur_root_only_ = OnlyRootCanChange(st);
    cur_shared_ = SharedRootDirectory(st);
    return {};
  }

  std::string Shown(std::string_view name) const {
    if (shown_ == "/") return "/" + std::string(name);
    return shown_ + "/" + std::string(name);
  }

  base::Error Enter(const Element& e) {
    const std::string shown = Shown(e.name);
    if (e.name == ".." && !e.from_link) return Refuse(path_, "a \"..\" element is not allowed");
    bool created = false;
    for (int attempt = 0;; ++attempt) {
      const int fd =
          ::openat(cur_.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        cur_.reset(fd);
        break;
      }
      const int err = errno;
      if (err == ENOENT && options_.create_dirs && attempt < 2 && e.name != "..") {
        if (::mkdirat(cur_.get(), e.name.c_str(), kDirMode) == 0) {
          created = true;
        } else if (errno != EEXIST) {
          return base::PosixError(fmt::format("mkdir {}", shown), errno);
        }
        continue;
      }
      if (err == ELOOP || err == ENOTDIR) {
        struct stat lst;
        if (::fstatat(cur_.get(), e.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lst.st_mode)) {
          return Splice(e, lst);
        }
      }
      return base::PosixError(fmt::format("open {}", shown), err);
    }
    shown_ = shown;
    cur_created_ = created;
    return Adopt(shown, cur_shared_);
  }

  // Puts the elements of a trusted link's target in front of the queue.
  base::Error Splice(const Element& e, const struct stat& lst) {
    const std::string shown = Shown(e.name);
    if (!cur_root_only_ || lst.st_uid != 0) {
      return Refuse(path_, fmt::format("{} is a symbolic link", shown));
    }
    if (++links_ > kMaxLinks) return base::PosixError(fmt::format("open {}", shown), ELOOP);
    std::vector<char> buf(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 255) + 1);
    const ssize_t n = ::readlinkat(cur_.get(), e.name.c_str(), buf.data(), buf.size());
    if (n < 0) return base::PosixError(fmt::format("readlink {}", shown), errno);
    if (static_cast<size_t>(n) >= buf.size()) {
      return base::PosixError(fmt::format("readlink {}", shown), ENAMETOOLONG);
    }
    const std::string target(buf.data(), static_cast<size_t>(n));
    if (target.empty()) return base::PosixError(fmt::format("open {}", shown), ENOENT);
    std::deque<Element> parts = Split(target, true);
    queue_.insert(queue_.begin(), parts.begin(), parts.end());
    if (target.front() == '/') return Restart(true);
    return {};
  }

  std::string path_;
  WalkOptions options_;
  std::deque<Element> queue_;
  base::UniqueFd cur_;
  std::string shown_;
  bool cur_root_only_ = false;
  // `cur_` is a shared root directory (see SharedRootDirectory).
  bool cur_shared_ = false;
  bool cur_created_ = false;
  std::optional<uid_t> owner_;
  int links_ = 0;
};

}  // namespace

const base::Error& ErrUnsafePath() {
  static const base::Error err = base::Error::New("unsafe path");
  return err;
}

const base::Error& ErrFileTooLarge() {
  static const base::Error err = base::Error::New("file is too large");
  return err;
}

bool IsNotFound(const base::Error& e) { return base::PosixErrno(e) == ENOENT; }

base::Result<Location> OpenParent(std::string_view path, const WalkOptions& options) {
  Walker w(path, options);
  if (base::Error err = w.Begin()) return err;
  if (w.queue().empty()) return Refuse(path, "names no file");
  if (base::Error err = w.Walk(1)) return err;
  const Element& last = w.queue().front();
  if (last.name == ".." && !last.from_link) {
    return Refuse(path, "a \"..\" element is not allowed");
  }
  return w.Finish(last.name);
}

base::Result<Location> OpenDir(std::string_view path, const WalkOptions& options) {
  Walker w(path, options);
  if (base::Error err = w.Begin()) return err;
  if (base::Error err = w.Walk(0)) return err;
  return w.Finish(std::string());
}

base::Error CheckDirectory(Location& loc, const std::string& name, const struct stat& st) {
  return CheckDirStat(loc.owner, loc.path, name, st, /*passing=*/false);
}

base::Result<OpenedFile> OpenRegularAt(Location& loc, const std::string& name, int flags,
                                       mode_t mode) {
  const int fd = ::openat(loc.dir.get(), name.c_str(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Refuse(loc.path, fmt::format("{} is a symbolic link", name));
    // A directory, or a FIFO or socket that cannot be opened without a peer.
    if (err == EISDIR || err == ENXIO) {
      return Refuse(loc.path, fmt::format("{} is not a regular file", name));
    }
    return base::PosixError(fmt::format("open {}", name), err);
  }
  OpenedFile file;
  file.fd.reset(fd);
  if (::fstat(fd, &file.st) != 0) return base::PosixError(fmt::format("stat {}", name), errno);
  if (!S_ISREG(file.st.st_mode)) {
    return Refuse(loc.path, fmt::format("{} is not a regular file", name));
  }
  if (file.st.st_uid != 0) {
    if (!loc.owner) {
      loc.owner = file.st.st_uid;
    } else if (*loc.owner != file.st.st_uid) {
      return Refuse(loc.path, fmt::format("{} is owned by uid {}", name, file.st.st_uid));
    }
  }
  if (file.st.st_nlink != 1 && !loc.dir_root_only) {
    return Refuse(loc.path, fmt::format("{} has {} links", name, file.st.st_nlink));
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    return base::PosixError(fmt::format("fcntl {}", name), errno);
  }
  return file;
}

base::Result<OpenedFile> OpenForRead(std::string_view path, const WalkOptions& options) {
  Walker w(path, options);
  if (base::Error err = w.Begin()) return err;
  if (w.queue().empty()) return Refuse(path, "names no file");
  if (base::Error err = w.Walk(1)) return err;
  for (;;) {
    const Element last = w.queue().front();
    if (last.name == ".." && !last.from_link) {
      return Refuse(path, "a \"..\" element is not allowed");
    }
    struct stat lst;
    if (w.LstatLast(&lst) && S_ISLNK(lst.st_mode)) {
      if (base::Error err = w.FollowLast(lst)) return err;
      continue;
    }
    base::Result<Location> loc = w.Finish(last.name);
    if (!loc.ok()) return loc.error();
    return OpenRegularAt(*loc, last.name, O_RDONLY);
  }
}

base::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("read", errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

base::Result<std::string> ReadAllWithin(int fd, size_t limit, std::string_view path) {
  const auto too_large = [&] {
    return base::Wrapf(ErrFileTooLarge(), "file {} is larger than the limit of {} bytes", path,
                       limit);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::PosixError(fmt::format("stat {}", path), errno);
  // A sparse file can claim terabytes without using a block: its size alone decides.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::pread(fd, buf, want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("read", errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
    if (out.size() > limit) return too_large();
  }
}

base::Error WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PosixError("write", errno);
    }
    if (n == 0) return base::PosixError("write", EIO);
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

base::Error Fsync(int fd, std::string_view what) {
  if (::fsync(fd) != 0) return base::PosixError(fmt::format("fsync {}", what), errno);
  return {};
}

base::Error Close(base::UniqueFd& fd, std::string_view what) {
  if (::close(fd.release()) != 0) return base::PosixError(fmt::format("close {}", what), errno);
  return {};
}

}  // namespace vezevodu::fileutil
