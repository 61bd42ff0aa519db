/*
 * Appends log bytes to one file and, when a write would take it past the size limit, renames it to
 * a time-stamped backup and starts a new file. Write does this under mu_, opening the file on
 * first use and again after a failed rotation left it closed. Each opening or rotation also
 * requests a clean-up, which a background thread started on demand carries out: it deletes surplus
 * and old backups and compresses the rest. The two sides meet only in a few flags under
 * cleanup_mu_, so slow compression does not hold up logging. Backups are recognised by name alone,
 * so the code that builds names and the code that parses them must agree.
 */
#include "agent/common/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

#include "agent/common/logger/compress.h"
#include "core/base/fd.h"
#include "core/base/path.h"

namespace vezevodu::logger {

namespace {

// Length of "2006-01-02T15-04-05.000".
constexpr size_t kStampLength = 23;

// The pieces around the stamp in a backup name: "/var/log/agent.log" gives the prefix "agent-" and
// the extension ".log", hence agent-2006-01-02T15-04-05.000.log.
struct NameParts {
  std::string dir;
  std::string prefix;  // base name without extension, and "-"
  std::string ext;
};

NameParts SplitName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The directory is cut off first, so that a dot in a directory name is not taken for the start
  // of the extension.
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  return NameParts{base::PathDir(path), std::string(base.substr(0, base.size() - ext.size())) + "-",
                   std::string(ext)};
}

// Writes the time in UTC, so a change of local time cannot reorder backups, and with a fixed width
// for ParseStamp.
std::string FormatStamp(base::TimePoint t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t);
  int64_t total_ms = ms.time_since_epoch().count();
  int64_t secs = total_ms / 1000;
  int64_t frac = total_ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives secs 0 and
  // frac -1, which become -1 and 999.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac));
  return buf;
}

// The caller makes sure that pos + n lies within s; ParseStamp does so by checking the length
// first. With at most four digits the int cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads a stamp written by FormatStamp; false for anything else.
bool ParseStamp(std::string_view s, base::TimePoint& out) {
  // The length is tested first, since the tests after it index fixed positions.
  if (s.size() != kStampLength || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return false;
  }
  int year, month, day, hour, minute, second, milli;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) ||
      !Digits(s, 11, 2, hour) || !Digits(s, 14, 2, minute) || !Digits(s, 17, 2, second) ||
      !Digits(s, 20, 3, milli)) {
    return false;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates that do not exist, such as 30 February, so a file with such a name is not
  // treated as a backup.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  out = base::TimePoint(sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) +
                        seconds(second) + milliseconds(milli));
  return true;
}

// The time stamp of a backup name `name` that ends with `ext`, if it is one.
bool StampFromName(std::string_view name, const NameParts& parts, std::string_view ext,
                   base::TimePoint& out) {
  if (!name.starts_with(parts.prefix) || !name.ends_with(ext)) return false;
  // Prefix and extension may overlap in a short name. The path "a.b.b-" has the prefix "a.b-" and
  // the extension ".b-", and the name "a.b-" matches both; without this test the length below
  // would wrap.
  if (name.size() < parts.prefix.size() + ext.size()) return false;
  return ParseStamp(
      name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - ext.size()), out);
}

// Creates missing parents first by recursion. stat follows links, so a symbolic link to a
// directory serves as one.
base::Error MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PosixError("mkdir " + dir, ENOTDIR);
  }
  const std::string parent = base::PathDir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (base::Error err = MakeDirs(parent, mode)) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::PosixError("mkdir " + dir, errno);
  }
  return {};
}

// lstat looks at the link itself, so a dangling symbolic link also counts as a name already taken.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Error WriteAll(int fd, std::string_view bytes, size_t& written) {
  if (int err = base::WriteFully(fd, bytes, &written)) return base::PosixError("write", err);
  return {};
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &base::SystemClock()) {}

// The flag is set under cleanup_mu_ so the thread cannot miss it between testing its condition and
// going to sleep. The join waits for a pass already under way, including its compression.
RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::BackupName(std::string_view path, base::TimePoint t) {
  const NameParts parts = SplitName(path);
  return base::JoinPath({parts.dir, parts.prefix + FormatStamp(t) + parts.ext});
}

base::Error RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(bytes.size());
  // Bytes of one call are never split over two files, so a write larger than a whole file is
  // refused before anything is opened or rotated.
  if (n > options_.max_size) {
    return base::Errorf("write length {} exceeds maximum file size {}", n, options_.max_size);
  }
  if (fd_ < 0) {
    if (base::Error err = OpenExistingOrNew(bytes.size())) return err;
  }
  // With a limit of 100 and 90 bytes in the file, a write of 10 still fits and one of 11 rotates
  // first.
  if (size_ + n > options_.max_size) {
    if (base::Error err = Rotate()) return err;
  }
  size_t written = 0;
  base::Error err = WriteAll(fd_, bytes, written);
  // Counts what reached the file even when the write failed part way, so size_ keeps matching the
  // file.
  size_ += static_cast<int64_t>(written);
  return err;
}

// Picks up the file a previous run left, so a restart goes on appending to it. Expects fd_ to be
// closed and mu_ to be held.
base::Error RotatingFileWriter::OpenExistingOrNew(size_t n) {
  RequestCleanup();
  struct stat st;
  if (::lstat(options_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::Errorf("error getting log file info: {}",
                        base::PosixError("stat " + options_.path, errno));
  }
  // A file that this write would fill to the limit or beyond is moved aside rather than reopened.
  if (st.st_size + static_cast<int64_t>(n) >= options_.max_size) return Rotate();
  // Never write through a symbolic link planted at the log file's path: such a file is
  // moved aside like any other, and a fresh regular file takes its place.
  const int fd = ::open(options_.path.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return OpenNew();  // could not append: start afresh beside a backup
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Error RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file closed before OpenNew can fail; the next Write then tries to open it again
    // instead of using a dead descriptor.
    fd_ = -1;
  }
  if (base::Error err = OpenNew()) return err;
  RequestCleanup();
  return {};
}

// Moves whatever stands at the path to a backup name and creates an empty file there. fd_ must
// already be closed, because it is overwritten at the end without a close.
base::Error RotatingFileWriter::OpenNew() {
  const std::string dir = base::PathDir(options_.path);
  if (base::Error err = MakeDirs(dir, kLogDirMode)) {
    return base::Errorf("can't make directories for new logfile: {}", err);
  }
  mode_t mode = kLogFileMode;
  bool keep_owner = false;
  struct stat old;
  if (::lstat(options_.path.c_str(), &old) == 0) {
    // Only a regular file passes its mode and owner on.
    keep_owner = S_ISREG(old.st_mode);
    if (keep_owner) mode = old.st_mode & 07777;
    base::TimePoint t = clock_->Now();
    std::string backup = BackupName(options_.path, t);
    // Two rotations within one millisecond must not overwrite the earlier backup.
    while (Exists(backup) || Exists(backup + std::string(kCompressSuffix))) {
      // If the name ending in .123 is taken, plain or compressed, .124 is tried next, and so on
      // until one is free.
      t += std::chrono::milliseconds(1);
      backup = BackupName(options_.path, t);
    }
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return base::Errorf("can't rename log file: {}",
                          base::PosixError("rename " + options_.path + " " + backup, errno));
    }
  }
  // Truncate: only we moved the old file away; anything created since is overwritten.
  const int fd =
      ::open(options_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return base::Errorf("can't open new logfile: {}",
                        base::PosixError("open " + options_.path, errno));
  }
  if (keep_owner) {
    // The new file takes over the old one's mode and owner. Failing to keep the owner
    // (we are not allowed to give files away) leaves the file ours: logging goes on.
    (void)::fchmod(fd, mode);
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

// Called with mu_ held and takes cleanup_mu_ inside it. The clean-up thread takes no mu_, so the
// two cannot deadlock. Several requests before the thread wakes merge into one pass.
void RotatingFileWriter::RequestCleanup() {
  if (options_.max_backups == 0 && options_.max_age.count() == 0 && !options_.compress) return;
  std::lock_guard lock(cleanup_mu_);
  if (stopping_) return;
  cleanup_pending_ = true;
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  cleanup_cv_.notify_all();
}

// Waits until no pass is requested or running; both flags count, since a request may arrive during
// a pass. Destruction also ends the wait.
void RotatingFileWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return (!cleanup_pending_ && !cleanup_running_) || stopping_; });
}

void RotatingFileWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return cleanup_pending_ || stopping_; });
    if (stopping_) return;
    // Cleared before the pass, not after it: a request made meanwhile sets it again and leads to
    // another pass, which sees the newer backup.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    // The pass runs unlocked so that RequestCleanup, and with it Write, need not wait for file
    // work.
    lock.unlock();
    RunCleanup();
    lock.lock();
    cleanup_running_ = false;
    // The thread and WaitForCleanup share this condition variable, so all waiters are woken and
    // each tests its own condition.
    cleanup_cv_.notify_all();
  }
}

void RotatingFileWriter::RunCleanup() {
  const NameParts parts = SplitName(options_.path);
  const std::string gz_ext = parts.ext + std::string(kCompressSuffix);
  struct Backup {
    std::string name;
    base::TimePoint stamp;
    bool compressed;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(parts.dir.c_str());
  if (d == nullptr) return;  // clean-up failures are ignored
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    // Only regular files are considered, so a directory or symbolic link with a matching name is
    // neither deleted nor compressed.
    if (::lstat(base::JoinPath({parts.dir, name}).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    base::TimePoint t;
    if (StampFromName(name, parts, parts.ext, t)) {
      backups.push_back({name, t, false});
    } else if (StampFromName(name, parts, gz_ext, t)) {
      backups.push_back({name, t, true});
    }
  }
  ::closedir(d);
  // Newest first, so the count limit below keeps the latest backups.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });

  std::vector<Backup> keep, remove;
  if (options_.max_backups > 0 && options_.max_backups < static_cast<int>(backups.size())) {
    // A backup and its compressed twin are one backup.
    std::set<std::string> distinct;
    for (Backup& b : backups) {
      std::string plain = b.name;
      // Without the suffix, twins give the same string and the set counts them once. With a limit
      // of 2 and backups A, A compressed, B and C from newest to oldest, the count runs 1, 1, 2, 3
      // and only C goes.
      if (b.compressed) plain.resize(plain.size() - kCompressSuffix.size());
      distinct.insert(plain);
      (static_cast<int>(distinct.size()) > options_.max_backups ? remove : keep).push_back(b);
    }
    backups = std::move(keep);
    // A moved-from vector has no guaranteed content, so it is emptied before the age step fills it
    // again.
    keep.clear();
  }
  if (options_.max_age.count() > 0) {
    // Age comes from the stamp in the name, not from the file's times, so it counts from the
    // rotation. A backup exactly at the cutoff stays.
    const base::TimePoint cutoff = clock_->Now() - options_.max_age;
    for (Backup& b : backups) (b.stamp < cutoff ? remove : keep).push_back(b);
    backups = std::move(keep);
  }
  // Deleting comes before compressing, so no work is spent on backups about to go. A failed unlink
  // is ignored, and the next pass finds the file again.
  for (const Backup& b : remove) ::unlink(base::JoinPath({parts.dir, b.name}).c_str());
  if (!options_.compress) return;
  // A plain file beside a compressed twin is compressed again over the twin: CompressFile removes
  // its source last, so a surviving source can mean that the copy was cut short.
  for (const Backup& b : backups) {
    if (b.compressed) continue;
    const std::string src = base::JoinPath({parts.dir, b.name});
    (void)CompressFile(src, src + std::string(kCompressSuffix));
  }
}

}  // namespace vezevodu::logger
