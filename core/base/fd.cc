/*
 * Wraps the system calls for pipes, reads and writes, retrying reads and writes that a signal
 * interrupts. ReadFileToString opens the file, lends the descriptor to ReadFdToString, and
 * UniqueFd closes it on every return.
 */
#include "core/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/error.h"

namespace vezevodu::base {

Result<Pipe> OpenPipe() {
  int fds[2];
  // Setting the flag within the call leaves no gap in which another thread's fork and exec could
  // inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return PosixError("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int WriteFully(int fd, std::string_view bytes, size_t* written) noexcept {
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) {
      // A write that takes nothing would be retried for ever.
      err = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

Result<std::string> ReadFdToString(int fd, std::string_view path, size_t limit) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError(fmt::format("read {}", path), errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Tested after appending, so `out` may pass the limit by up to one buffer before the error;
    // exactly `limit` bytes is accepted.
    if (out.size() > limit) {
      return Error(std::make_shared<const PosixErrorDetail>(
          fmt::format("read {}: file is larger than {} bytes", path, limit), EFBIG));
    }
  }
}

Result<std::string> ReadFileToString(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PosixError("open " + path, errno);
  return ReadFdToString(fd.get(), path, limit);
}

}  // namespace vezevodu::base
