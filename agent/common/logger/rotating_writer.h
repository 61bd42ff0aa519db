// The rotating log file writer: appends to one file, moves it aside to a time-stamped
// backup when it would grow past its size limit, and in the background compresses
// backups with gzip and deletes those beyond the count and age limits.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent/common/logger/logger.h"
#include "core/base/clock.h"

namespace vezevodu::logger {

inline constexpr int64_t kLogFileMaxSize = 5 * 1024 * 1024;
inline constexpr int kLogFileMaxBackups = 3;
inline constexpr base::Duration kLogFileMaxAge = std::chrono::hours(31 * 24);
// Mode of directories the writer creates, and of a new log file (both before the umask).
inline constexpr mode_t kLogDirMode = 0744;
inline constexpr mode_t kLogFileMode = 0644;
inline constexpr std::string_view kCompressSuffix = ".gz";

struct RotatingFileOptions {
  std::string path;                    // the log file
  int64_t max_size = kLogFileMaxSize;  // bytes
  int max_backups = kLogFileMaxBackups;
  base::Duration max_age = kLogFileMaxAge;
  bool compress = true;
  base::Clock* clock = nullptr;  // the system clock when null; stamps backups, ages them
};

// Thread-safe; one per log file. The file is opened by the first write, not here.
class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  // Closes the file and stops the clean-up thread (a running clean-up finishes first).
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Writes the bytes as one write. Fails, writing nothing, when they exceed the size
  // limit ("write length %d exceeds maximum file size %d") or when the file cannot be
  // opened or rotated ("error getting log file info: %s", "can't make directories for
  // new logfile: %s", "can't rename log file: %s", "can't open new logfile: %s").
  base::Error Write(std::string_view bytes) override;

  // Tests: blocks until no backup clean-up is pending or running.
  void WaitForCleanup();

  // The backup name of `path` rotated at `t`: in the same directory, the base name
  // without its extension, "-", the UTC time as 2006-01-02T15-04-05.000, the extension.
  static std::string BackupName(std::string_view path, base::TimePoint t);

 private:
  base::Error OpenExistingOrNew(size_t n);
  base::Error Rotate();
  base::Error OpenNew();
  void RequestCleanup();
  void CleanupLoop();
  void RunCleanup();

  const RotatingFileOptions options_;
  base::Clock* const clock_;

  std::mutex mu_;  // guards the open file
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex cleanup_mu_;  // guards the clean-up state
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;
  bool cleanup_running_ = false;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

}  // namespace vezevodu::logger
