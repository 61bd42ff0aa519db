// The account files of the tests of accounts and users: a passwd of many kinds of lines, a
// host_passwd and a shells file in a temp dir.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/base/host_paths.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::accounts::testing {

using testutil::TempDir;
using testutil::WriteText;

// Account files in a temp dir; the ostree marker and the group file are absent unless a test
// creates them.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() {
    paths_.passwd = dir_ / "passwd";
    paths_.group = dir_ / "group";
    paths_.host_passwd = dir_ / "host_passwd";
    paths_.shells = dir_ / "shells";
    paths_.ostree_booted = dir_ / "ostree-booted";
    WriteText(paths_.passwd,
              "# system accounts\n"
              "root:x:0:0:root:/root:/bin/bash\n"
              "ann:x:1000:1000:Ann:/home/ann:/bin/bash\n"
              "\n"
              "axb:x:1001:1001::/home/axb:/bin/bash\n"
              "nolog:x:1002:1002::/home/nolog:/sbin/nologin\n"
              "blank:x:1003:1003::/home/blank:\n"
              "spaced:x:1004:1004::/home/spaced:/bin/zsh\n"
              "-e:x:1005:1005::/home/dash-e:/bin/bash\n"
              "-v:x:1006:1006::/home/dash-v:/bin/bash\n"
              "a*b:x:1007:1007::/home/astar:/bin/sh\n"
              "a[b]:x:1008:1008::/home/brackets:/bin/sh\n"
              "a\\b:x:1009:1009::/home/backslash:/bin/sh\n"
              "nohome:x:1010:1010:::/bin/bash\n"
              "dup:x:1011:1011::/home/dup1:/bin/bash\n"
              "dup:x:1012:1012::/home/dup2:/bin/bash\n"
              "bad:x:notanumber:1::/home/bad:/bin/bash\n"
              "nbsp:x:1013:1013::/home/nbsp:/bin/bash\xC2\xA0\n"
              "nbsponly:x:1014:1014::/home/nbsponly:\xE3\x80\x80\xC2\x85\n");
    WriteText(paths_.host_passwd,
              "host:x:2000:2000:Host User:/var/home/host:/bin/bash\n"
              "hostempty:x:2001:2001:::/bin/bash\n");
    WriteText(paths_.shells, "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n/bin/zsh \n");
    scoped_ = std::make_unique<base::ScopedHostPathsForTesting>(paths_);
  }

  TempDir dir_;
  base::HostPaths paths_;
  std::unique_ptr<base::ScopedHostPathsForTesting> scoped_;
};

}  // namespace vezevodu::accounts::testing
