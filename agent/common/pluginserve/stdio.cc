/*
 * Moves bytes from a pipe to a waiting stream through a rendezvous guarded by one mutex and one
 * condition variable. The copy loop reads a chunk and blocks in Put until a Take on another thread
 * has moved it out. Close wakes both sides, after which the copy loop merely drains its pipe.
 */
#include "agent/common/pluginserve/stdio.h"

#include <unistd.h>

#include <cerrno>

#include "core/base/error.h"

namespace vezevodu::pluginserve {

namespace {

constexpr std::string_view kStdioEOFMessage = "stdio EOF, exiting copy loop";
constexpr std::string_view kStdioErrorMessage = "error copying stdio data, stopping copy";

}  // namespace

bool StdioHub::Put(StdioChannel channel, std::string data) {
  const int i = static_cast<int>(channel) - 1;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !slot_[i]; });
  if (closed_) return false;
  slot_[i] = std::move(data);
  // The count this channel reaches once this piece is gone: after 4 taken pieces, wait for 5.
  // Waiting for an empty slot would not do, as another Put may refill it first.
  const uint64_t ticket = taken_[i] + 1;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_[i] >= ticket; });
  // Decided by the count, not closed_: a piece taken just before Close was delivered.
  return taken_[i] >= ticket;
}

std::optional<StdioPiece> StdioHub::Take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return closed_ || slot_[0] || slot_[1]; }) || closed_) {
    return std::nullopt;
  }
  // Prefer the channel that was not served last, so neither can starve the other.
  int i = 1 - last_;
  if (!slot_[i]) i = last_;
  StdioPiece piece{static_cast<StdioChannel>(i + 1), std::move(*slot_[i])};
  slot_[i].reset();
  ++taken_[i];
  last_ = i;
  cv_.notify_all();
  return piece;
}

bool StdioHub::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void StdioHub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void CopyStdio(base::UniqueFd fd, StdioChannel channel, StdioHub& hub, FrameworkLogger& log) {
  char buf[kStdioPieceSize];
  bool draining = false;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      log.Debug(kStdioEOFMessage);
      break;
    }
    if (n < 0) {
      log.Warn(kStdioErrorMessage, {{"err", base::PosixError("read", errno).Text()}});
      break;
    }
    if (!draining) draining = !hub.Put(channel, std::string(buf, static_cast<size_t>(n)));
  }
}

}  // namespace vezevodu::pluginserve
