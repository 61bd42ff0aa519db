// The sandboxes of the tests of the file utilities and of the journal: account files that
// know ann and bob, their homes in a temp dir, and a root-owned target that a planted link
// could aim at.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/base/host_paths.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::fileutil::testing {

using testutil::kAnnUid;
using testutil::Lstat;
using testutil::MakeDir;
using testutil::ReadText;
using testutil::ScopedUmask;
using testutil::TempDir;
using testutil::WriteText;

// A temp dir with account files that know ann (12345) and bob (12346), whose home
// directories lie inside the temp dir, and the umask 022. Giving files their owners needs
// root: without it the sandbox stays empty (the tests that use it need root and skip).
struct Sandbox {
  Sandbox() : umask_(022) {
    if (::geteuid() != 0) return;
    paths_.passwd = dir_ / "passwd";
    paths_.host_passwd = dir_ / "host_passwd";
    paths_.ostree_booted = dir_ / "ostree-booted";
    WriteText(paths_.passwd,
              "root:x:0:0:root:/root:/bin/bash\n"
              "ann:x:12345:12345:Ann:" +
                  home("ann") +
                  ":/bin/bash\n"
                  "bob:x:12346:12346:Bob:" +
                  home("bob") + ":/bin/bash\n");
    scoped_paths_ = std::make_unique<base::ScopedHostPathsForTesting>(paths_);
    MakeDir(dir_ / "home");
  }

  std::string home(const std::string& user) const { return dir_ / ("home/" + user); }
  // home/ann (ann, 0755) with .ssh (ann, 0700) holding authorized_keys (ann, 0600).
  std::string MakeAnnKeys(std::string_view content) {
    MakeDir(home("ann"), 0755, kAnnUid, kAnnUid);
    MakeDir(home("ann") + "/.ssh", 0700, kAnnUid, kAnnUid);
    const std::string keys = home("ann") + "/.ssh/authorized_keys";
    WriteText(keys, content, 0600);
    EXPECT_EQ(::chown(keys.c_str(), kAnnUid, kAnnUid), 0);
    return keys;
  }

  TempDir dir_;
  ScopedUmask umask_;
  base::HostPaths paths_;
  std::unique_ptr<base::ScopedHostPathsForTesting> scoped_paths_;
};

struct TamperSandbox : Sandbox {
  TamperSandbox() {
    if (::geteuid() != 0) return;
    MakeDir(dir_ / "etc", 0755);
    target_ = dir_ / "etc/secret";
    WriteText(target_, "SECRET\n", 0600);
    before_ = Lstat(target_);
  }

  // The root-owned target is exactly as it was: content, owner, mode, inode.
  void ExpectTargetUntouched(const std::string& what) {
    EXPECT_EQ(ReadText(target_), "SECRET\n") << what;
    const struct stat now = Lstat(target_);
    EXPECT_EQ(now.st_uid, 0u) << what;
    EXPECT_EQ(now.st_mode, before_.st_mode) << what;
    EXPECT_EQ(now.st_mtim.tv_sec, before_.st_mtim.tv_sec) << what;
    EXPECT_EQ(now.st_mtim.tv_nsec, before_.st_mtim.tv_nsec) << what;
  }

  // A symlink owned by ann, as she would plant it.
  void PlantLink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(::lchown(link.c_str(), kAnnUid, kAnnUid), 0);
  }

  std::string target_;
  struct stat before_ {};
};

}  // namespace vezevodu::fileutil::testing
