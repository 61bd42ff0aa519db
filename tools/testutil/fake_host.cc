/*
 * Builds a throwaway tree of account files and homes, and keeps a record of each added user beside
 * the passwd text. The constructor writes the passwd and shells files, then passes each name to
 * AddUser, which appends a line and remembers the ids. WriteKeysFile looks those ids up, so a user
 * must be added first. Ownership changes only when running as root.
 */
#include "tools/testutil/fake_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace vezevodu::testutil {
namespace {

constexpr uid_t kRootsUserUid = 4321;
constexpr gid_t kRootsUserGid = 4322;

base::HostPaths PathsBelow(const TempDir& root) {
  base::HostPaths paths;
  paths.passwd = root / "passwd";
  paths.group = root / "group";
  paths.host_passwd = root / "host_passwd";
  paths.shells = root / "shells";
  paths.ostree_booted = root / "ostree-booted";
  paths.sshd_config = root / "sshd_config";
  return paths;
}

bool IsRoot() { return ::geteuid() == 0; }

// Hands `path` (not a link it may be) to uid:gid when running as root.
void HandOver(const std::string& path, uid_t uid, gid_t gid) {
  if (IsRoot() && ::lchown(path.c_str(), uid, gid) != 0) {
    throw std::runtime_error("chown " + path);
  }
}

}  // namespace

uid_t FakeUserUid() { return IsRoot() ? kRootsUserUid : ::geteuid(); }
gid_t FakeUserGid() { return IsRoot() ? kRootsUserGid : ::getegid(); }

// root_ is declared before paths_, so the directory exists when the paths are built from it and
// outlives them on destruction.
FakeHost::FakeHost(const std::vector<std::string>& users) : paths_(PathsBelow(root_)) {
  // Below /tmp, but reachable by the users as a real host's / is.
  if (::chmod(root_.path().c_str(), 0755) != 0) throw std::runtime_error("chmod " + root_.path());
  root_.Write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
  root_.Write("shells", "# shells\n/bin/sh\n" + std::string(kLoginShell) + "\n");
  for (const std::string& name : users) AddUser({.name = name});
}

void FakeHost::AddUser(const FakeUser& user) {
  std::string home;
  switch (user.home) {
    case FakeHome::kMade:
    case FakeHome::kOwned:
    case FakeHome::kNotMade:
      home = Home(user.name);
      break;
    case FakeHome::kEmpty:
      break;
    case FakeHome::kRelative:
      home = user.name + "/rel";
      break;
  }
  if (user.home == FakeHome::kMade || user.home == FakeHome::kOwned) {
    std::filesystem::create_directories(home);
  }
  if (user.home == FakeHome::kOwned) HandOver(home, user.uid, user.gid);
  // As root, a default user "ann" gets "ann:x:4321:4322::<root>/home/ann:/bin/bash".
  AppendText(Path("passwd"), user.name + ":x:" + std::to_string(user.uid) + ":" +
                                 std::to_string(user.gid) + ":" + user.gecos + ":" + home + ":" +
                                 user.shell + "\n");
  // Adding a name twice leaves both lines in passwd, while the map keeps only the latest ids,
  // which WriteKeysFile then uses.
  users_.insert_or_assign(user.name, user);
}

std::string FakeHost::KeysFile(std::string_view user) const {
  return Home(user) + "/" + std::string(kKeysFileInHome);
}

void FakeHost::WriteKeysFile(std::string_view user, std::string_view content) const {
  const auto found = users_.find(user);
  if (found == users_.end()) throw std::runtime_error("no user " + std::string(user));
  const std::string path = KeysFile(user);
  const std::string dir = std::filesystem::path(path).parent_path();
  // This also creates a home that was not made yet; such a home stays with the test's own user, as
  // only .ssh and the file are handed over.
  std::filesystem::create_directories(dir);
  // The mode of a new directory depends on the umask, and an existing one keeps its own, so 0700
  // is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) throw std::runtime_error("chmod " + dir);
  HandOver(dir, found->second.uid, found->second.gid);
  WriteText(path, content, 0600);
  HandOver(path, found->second.uid, found->second.gid);
}

}  // namespace vezevodu::testutil
