// The scratch host of the key operations' tests: login users with homes of their own, and
// the users whose shell, home or home path is wrong.
#pragma once

#include <string>
#include <vector>

#include "tools/testutil/fake_host.h"

namespace vezevodu::sessionsmanager::testhost {

class TestHost : public testutil::FakeHost {
 public:
  // `users` get a home directory below the root and a login shell; "nosh" has a shell that
  // is not installed, "nohome" an empty home directory field, "relhome" the relative home
  // directory "relhome/rel".
  explicit TestHost(const std::vector<std::string>& users = {"ann", "bob", "alice"})
      : FakeHost(users) {
    AddUser(
        {.name = "nosh", .gecos = "No Shell", .shell = std::string(testutil::kUninstalledShell)});
    AddUser({.name = "nohome", .gecos = "No Home", .home = testutil::FakeHome::kEmpty});
    AddUser({.name = "relhome", .gecos = "Relative Home", .home = testutil::FakeHome::kRelative});
  }
};

}  // namespace vezevodu::sessionsmanager::testhost
