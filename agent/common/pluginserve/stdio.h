// Forwarding of the program's own standard output and standard error: copy threads read
// two pipes and hand each piece, unbuffered, to whichever StreamStdio call takes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/common/pluginserve/json_log.h"
#include "core/base/fd.h"

namespace vezevodu::pluginserve {

enum class StdioChannel { kStdout = 1, kStderr = 2 };

struct StdioPiece {
  StdioChannel channel;
  std::string data;
};

// A hand-over point without capacity for the two channels: Put blocks until a taker has
// taken the piece (or the hub is closed), so while no stream is open the copy threads
// wait and, once the pipe buffers fill, so do the program's writes.
class StdioHub {
 public:
  // Hands over a piece; returns false when the hub was closed before anyone took it.
  bool Put(StdioChannel channel, std::string data);
  // Takes the next piece of either channel, waiting at most `wait`; nullopt on time-out
  // or when closed. When both channels have a piece waiting they take turns.
  std::optional<StdioPiece> Take(std::chrono::milliseconds wait);
  // Releases every waiter; later Puts fail and later Takes return nullopt at once.
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_[2];  // index: channel - 1
  uint64_t taken_[2] = {0, 0};          // pieces taken so far, per channel
  int last_ = 1;                        // index of the channel taken last
  bool closed_ = false;
};

// Maximum size of one forwarded piece.
inline constexpr size_t kStdioPieceSize = 1024;

// Reads `fd` until end of file or a read error, handing each piece of at most
// kStdioPieceSize bytes to the hub in order. Logs "stdio EOF, exiting copy loop" (debug)
// at end of file and "error copying stdio data, stopping copy" (warn, key "err") on a
// read error. Once the hub is closed it keeps reading and drops what it reads, so that
// the program's writes never block after serving ended. `fd` is closed when done.
void CopyStdio(base::UniqueFd fd, StdioChannel channel, StdioHub& hub, FrameworkLogger& log);

}  // namespace vezevodu::pluginserve
