// Starts the simulated cloud (tools/simcloud/simcloud.py) from a C++ test and stops it again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace vezevodu::simcloud {

// What the simulator's ready line names: "host:port" of each server and its CA file.
struct Endpoints {
  std::string metadata;
  std::string https;
  std::string control;
  std::string ca_file;
};

// A running simulator. Destroying it stops it (SIGTERM, then SIGKILL after 10 s); it is also
// killed when the test process dies.
class Process {
 public:
  // Runs Debian's python3 with simcloud.py, "--state-dir" `state_dir` and `args`, and waits
  // (in real time, at most `timeout`) for its ready line. Only loopback addresses belong in
  // `args`. Errors: the start failed, the simulator exited, or no ready line in time.
  static base::Result<std::unique_ptr<Process>> Launch(
      const std::string& state_dir, const std::vector<std::string>& args,
      std::chrono::seconds timeout = std::chrono::seconds(60));
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const Endpoints& endpoints() const { return endpoints_; }
  // The port of a "host:port" endpoint.
  static std::string Port(const std::string& endpoint);

  // Sends one request to the control interface (e.g. "POST", "/sessions", a JSON body) and
  // returns the answer's body. Errors: the transport's, or "simcloud control <method>
  // <path>: status <n>: <body>" for an answer other than 2xx.
  base::Result<std::string> Control(std::string_view method, std::string_view path,
                                    std::string_view json_body = "") const;

 private:
  Process(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  void Stop();

  pid_t pid_;
  int out_fd_;  // kept open: the simulator may print more
  Endpoints endpoints_;
};

}  // namespace vezevodu::simcloud
