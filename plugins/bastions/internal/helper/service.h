// Tells whether a system service runs on this host, by asking systemd or, on the releases
// that predate it, by looking for the SSH daemon in the process list.
#pragma once

#include <string>

namespace vezevodu::helper {

// True when the service (e.g. "sshd.service") is judged running. The method follows the
// OS name and version (osinfo::GetOsNameVersion): systemd on Ubuntu, Debian, and CentOS
// and Tovrik Linux Server other than 6.10; the process list on those two at 6.10 (CentOS
// by either of the names OS identification gives it). An unknown OS answers false
// (logged). Never fails: every failure is the answer false.
bool IsActiveService(const std::string& service_name);

// Runs "<systemctl> is-active <service>": true when it exits with status 0 and its output
// contains "active" but not "inactive".
bool isActiveSystemdService(const std::string& systemctl_path, const std::string& service_name);

// Runs "/bin/ps -eF": true when its output contains "/usr/sbin/sshd" anywhere.
bool isActiveUpstartService();

// Tests only: while alive, the process list is read by running `program` instead of
// "/bin/ps".
class ScopedProcessListProgramForTesting {
 public:
  explicit ScopedProcessListProgramForTesting(std::string program);
  ~ScopedProcessListProgramForTesting();
  ScopedProcessListProgramForTesting(const ScopedProcessListProgramForTesting&) = delete;
  ScopedProcessListProgramForTesting& operator=(const ScopedProcessListProgramForTesting&) = delete;

 private:
  std::string program_;
  const std::string* previous_;
};

}  // namespace vezevodu::helper
