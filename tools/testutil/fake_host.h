// A scratch host for tests and benchmarks of the code that reads the account files and
// writes users' authorized keys files: a temporary root with a passwd and a shells file that
// the host paths point at while it lives, and users added by name.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/host_paths.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::testutil {

// The shell of the users that may log in; the shells file lists it.
inline constexpr std::string_view kLoginShell = "/bin/bash";
// A shell that the shells file does not list.
inline constexpr std::string_view kUninstalledShell = "/sbin/nologin";
// Where a user's keys file lies below the home directory.
inline constexpr std::string_view kKeysFileInHome = ".ssh/authorized_keys";

// The uid and gid a user gets unless told otherwise: a distinct id when running as root, so
// that tests can see files being handed over; the test's own ids otherwise.
uid_t FakeUserUid();
gid_t FakeUserGid();

// The home directory field of a user's passwd line, and what is made for it.
enum class FakeHome {
  kMade,      // <root>/home/<name>, made and left to the test's own user
  kOwned,     // <root>/home/<name>, made and handed to the user when running as root
  kNotMade,   // <root>/home/<name>, nothing made: the test makes what it needs there
  kEmpty,     // an empty field
  kRelative,  // the relative path "<name>/rel"
};

struct FakeUser {
  std::string name;
  uid_t uid = FakeUserUid();
  gid_t gid = FakeUserGid();
  std::string gecos;
  std::string shell{kLoginShell};
  FakeHome home = FakeHome::kMade;
};

class FakeHost {
 public:
  // The root's passwd holds root and `users` (each with the defaults of FakeUser); the
  // shells file lists /bin/sh and kLoginShell. The host paths of the passwd, host passwd,
  // shells, group, sshd configuration and ostree marker files point below the root (only the passwd
  // and shells files exist) until the host is destroyed. Throws std::runtime_error when a
  // file or directory cannot be made.
  explicit FakeHost(const std::vector<std::string>& users = {});
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Appends the user's line to the passwd file and makes the home that `user.home` asks for.
  void AddUser(const FakeUser& user);

  const std::string& root() const { return root_.path(); }
  // root + "/" + rel
  std::string Path(std::string_view rel) const { return root_ / rel; }
  // <root>/home/<user>: the home of the users whose passwd line names one below the root.
  std::string Home(std::string_view user) const { return Path("home/" + std::string(user)); }
  // The keys file in that home.
  std::string KeysFile(std::string_view user) const;
  // Writes `content` to the user's keys file with mode 0600 in a .ssh of mode 0700, both
  // handed to the user when running as root, as the user would have them.
  void WriteKeysFile(std::string_view user, std::string_view content) const;

 private:
  TempDir root_;
  std::map<std::string, FakeUser, std::less<>> users_;
  base::ScopedHostPathsForTesting paths_;
};

}  // namespace vezevodu::testutil
