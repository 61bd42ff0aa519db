// A scratch host for tests and benchmarks of the key operations: a temporary directory
// with account and shell files that the host paths point at, and home directories for
// the users in them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/base/host_paths.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::sessionsmanager::testhost {

// The uid and gid that the test users get: a distinct id when running as root, so that
// tests can see files being handed over; the test's own ids otherwise.
inline uid_t TestUid() { return geteuid() == 0 ? 4321 : geteuid(); }
inline gid_t TestGid() { return geteuid() == 0 ? 4322 : getegid(); }

class TestHost {
 public:
  // `users` get a home directory below the scratch directory and the shell /bin/bash;
  // "nosh" has a shell that is not installed, "nohome" an empty home directory field,
  // "relhome" the relative home directory "relhome/rel".
  explicit TestHost(const std::vector<std::string>& users = {"ann", "bob", "alice"}) {
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    const std::string ids = std::to_string(TestUid()) + ":" + std::to_string(TestGid());
    for (const std::string& u : users) {
      std::filesystem::create_directories(Home(u));
      passwd += u + ":x:" + ids + ":" + u + ":" + Home(u) + ":/bin/bash\n";
    }
    std::filesystem::create_directories(Home("nosh"));
    passwd += "nosh:x:" + ids + ":No Shell:" + Home("nosh") + ":/sbin/nologin\n";
    passwd += "nohome:x:" + ids + ":No Home::/bin/bash\n";
    passwd += "relhome:x:" + ids + ":Relative Home:relhome/rel:/bin/bash\n";
    root_.Write("passwd", passwd);
    root_.Write("shells", "# shells\n/bin/sh\n/bin/bash\n");
    base::HostPaths paths;
    paths.passwd = Path("passwd");
    paths.host_passwd = Path("host_passwd");
    paths.shells = Path("shells");
    paths.ostree_booted = Path("ostree-booted");
    paths.sshd_config = Path("sshd_config");
    scoped_ = std::make_unique<base::ScopedHostPathsForTesting>(paths);
  }
  ~TestHost() { scoped_.reset(); }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::string Path(std::string_view rel) const { return root_ / rel; }
  std::string Home(std::string_view user) const { return Path("home/" + std::string(user)); }
  std::string KeysFile(std::string_view user) const { return Home(user) + "/.ssh/authorized_keys"; }

 private:
  testutil::TempDir root_;
  std::unique_ptr<base::ScopedHostPathsForTesting> scoped_;
};

}  // namespace vezevodu::sessionsmanager::testhost
