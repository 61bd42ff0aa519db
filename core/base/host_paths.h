// The host files the plugin reads. Production code always uses the defaults; tests point
// the struct at fixtures in a temporary directory.
#pragma once

#include <string>

namespace vezevodu::base {

struct HostPaths {
  std::string sshd_config = "/etc/ssh/sshd_config";
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
  std::string host_passwd = "/etc/host_passwd";
  std::string shells = "/etc/shells";
  std::string ostree_booted = "/run/ostree-booted";
  std::string os_release = "/etc/os-release";
  std::string centos_release = "/etc/centos-release";
};

// The paths in use.
const HostPaths& GetHostPaths();

// Tests only: while alive, GetHostPaths returns `paths`.
class ScopedHostPathsForTesting {
 public:
  explicit ScopedHostPathsForTesting(HostPaths paths);
  ~ScopedHostPathsForTesting();
  ScopedHostPathsForTesting(const ScopedHostPathsForTesting&) = delete;
  ScopedHostPathsForTesting& operator=(const ScopedHostPathsForTesting&) = delete;

 private:
  const HostPaths* previous_;
  HostPaths paths_;
};

}  // namespace vezevodu::base
