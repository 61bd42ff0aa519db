#include "agent/common/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vezevodu::base {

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

}  // namespace vezevodu::base
