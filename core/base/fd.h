// File descriptors: an owned descriptor, pipes, whole writes (the one loop behind every log writer
// and every notice written straight to standard output or standard error) and whole reads
// of small files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace vezevodu::base {

// An owned file descriptor that is closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The two ends of a pipe, each owned.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe whose ends are closed on exec. Errors (PosixError): "pipe: <why>".
Result<Pipe> OpenPipe();

// Writes all of `bytes` to `fd`, going on after short writes and after interruptions by a
// signal. Returns 0 when everything was written, else the errno of the failed write (EIO
// when the descriptor takes no more bytes). `written`, when given, receives the number of
// bytes written either way. Safe in a signal handler: it allocates nothing.
int WriteFully(int fd, std::string_view bytes, size_t* written = nullptr) noexcept;

// No limit for ReadFileToString.
inline constexpr size_t kNoReadLimit = std::numeric_limits<size_t>::max();

// The rest of what `fd` holds, read from its current offset to its end, going on after
// interruptions by a signal. Errors (PosixError): "read <path>: <why>"; "read <path>: file
// is larger than <limit> bytes" (with EFBIG) once more than `limit` bytes have arrived.
Result<std::string> ReadFdToString(int fd, std::string_view path, size_t limit = kNoReadLimit);

// The whole content of the file at `path`, opened read-only (links followed). Errors:
// "open <path>: <why>", then those of ReadFdToString. For files that users control, use the
// plugin's file utilities, which refuse planted links.
Result<std::string> ReadFileToString(const std::string& path, size_t limit = kNoReadLimit);

}  // namespace vezevodu::base
