/*
 * Checks how the service query picks its source and reads the answer, without touching the real
 * system. Shell scripts stand in for systemctl and the process list, and release files in a
 * temporary directory decide which operating system is identified. A test writes the release
 * files, resets the OS information, prepares the scripts' output and then calls IsActiveService.
 * The recorded arguments show which program ran, so a right answer from the wrong source still
 * fails.
 */
#include "plugins/bastions/internal/helper/service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/common/osinfo/osinfo.h"
#include "core/base/host_paths.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::helper {
namespace {

using testutil::Exists;
using testutil::MakeDir;
using testutil::ReadText;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteText;

// A fake systemctl first on the search path and a fake process list, both printing a
// prepared output and exiting with a prepared status, and recording their arguments.
class ServiceTest : public ::testing::Test {
 protected:
  // The release file paths are set but the files are not created, so the operating system stays
  // unknown until a test writes one. The paths must be filled before the scoped override is built
  // from them.
  void SetUp() override {
    MakeDir(dir_ / "bin");
    MakeDir(dir_ / "empty");
    WriteFake("bin/systemctl", "systemctl");
    WriteFake("ps", "ps");
    paths_.os_release = dir_ / "os-release";
    paths_.centos_release = dir_ / "centos-release";
    scoped_paths_ = std::make_unique<base::ScopedHostPathsForTesting>(paths_);
    osinfo::ResetForTesting();
  }
  // The destructor body runs before the members are destroyed, so this reset happens while the
  // path override and the directory still exist.
  ~ServiceTest() override { osinfo::ResetForTesting(); }

  // Run as "systemctl is-active any.service", the script appends "is-active any.service" to
  // systemctl.calls, prints systemctl.out and exits with the number in systemctl.code. It reads
  // these files at run time, so Prepare can change the behaviour without rewriting the script.
  void WriteFake(const std::string& rel, const std::string& name) {
    const std::string base = dir_ / name;
    WriteText(dir_ / rel,
              "#!/bin/sh\n"
              "echo \"$@\" >> " +
                  base +
                  ".calls\n"
                  "cat " +
                  base +
                  ".out\n"
                  "exit $(cat " +
                  base + ".code)\n",
              0755);
  }
  // Deletes the call record as well, so that Calls reports only runs made after this point.
  void Prepare(const std::string& name, const std::string& out, int code) {
    WriteText(dir_ / (name + ".out"), out);
    WriteText(dir_ / (name + ".code"), std::to_string(code));
    ::unlink((dir_ / (name + ".calls")).c_str());
  }
  // The script creates the record on its first run, so an empty string means the program did not
  // run.
  std::string Calls(const std::string& name) {
    return Exists(dir_ / (name + ".calls")) ? ReadText(dir_ / (name + ".calls")) : "";
  }

  TempDir dir_;
  base::HostPaths paths_;
  // Declared last and so destroyed first, which ends the override before the directory behind its
  // paths is removed.
  std::unique_ptr<base::ScopedHostPathsForTesting> scoped_paths_;
};

TEST_F(ServiceTest, MethodTable) {
  struct Case {
    std::string name;
    std::string os_release;      // empty: no os-release file
    std::string centos_release;  // empty: no centos-release file
    std::string systemctl_out;
    int systemctl_code;
    std::string ps_out;
    bool want;
    std::string ran;  // "systemctl", "ps" or "" (nothing ran)
  };
  const std::string ubuntu = "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n";
  const std::string sshd_ps = "root 812 1 0 /usr/sbin/sshd -D\n";
  // With systemctl, the service counts as active only for the output "active" together with status
  // 0. In the 6.10 cases the two sources disagree on purpose: systemctl says inactive while sshd
  // is listed, or the reverse, so the result shows which one was believed. Version 6.1 has sshd
  // listed but must still follow systemctl.
  const Case kCases[] = {
      {"ubuntu active", ubuntu, "", "active\n", 0, "", true, "systemctl"},
      {"ubuntu inactive", ubuntu, "", "inactive\n", 3, "", false, "systemctl"},
      {"ubuntu failed", ubuntu, "", "failed\n", 3, "", false, "systemctl"},
      {"active text but inactive elsewhere", ubuntu, "", "active\ninactive\n", 0, "", false,
       "systemctl"},
      {"active text but non-zero status", ubuntu, "", "active\n", 1, "", false, "systemctl"},
      {"debian", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n", "", "active\n", 0, "",
       true, "systemctl"},
      {"centos 6.10 uses the process list", "NAME=\"CentOS Linux\"\nVERSION=\"6.10 (Final)\"\n", "",
       "inactive\n", 3, sshd_ps, true, "ps"},
      {"centos 6.10 without sshd", "NAME=\"CentOS Linux\"\nVERSION=\"6.10 (Final)\"\n", "",
       "active\n", 0, "root 1 0 0 /sbin/init\n", false, "ps"},
      {"centos-release only, 6.10", "", "CentOS release 6.10 (Final)\n", "inactive\n", 3, sshd_ps,
       true, "ps"},
      {"centos 7", "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\n", "", "active\n", 0, sshd_ps,
       true, "systemctl"},
      {"centos 6.1 is not 6.10", "NAME=\"CentOS Linux\"\nVERSION=\"6.1\"\n", "", "inactive\n", 3,
       sshd_ps, false, "systemctl"},
      {"tovrik 6.10", "NAME=\"Tovrik Linux Server\"\nVERSION=\"6.10\"\n", "", "inactive\n", 3,
       sshd_ps, true, "ps"},
      {"tovrik 8", "NAME=\"Tovrik Linux Server\"\nVERSION=\"8.9\"\n", "", "active\n", 0, "", true,
       "systemctl"},
      {"unknown os", "", "", "active\n", 0, sshd_ps, false, ""},
      {"name prefix is not enough", "NAME=\"Ubuntu Core\"\nVERSION=\"22\"\n", "", "active\n", 0, "",
       false, ""},
  };
  for (const Case& c : kCases) {
    ::unlink(paths_.os_release.c_str());
    ::unlink(paths_.centos_release.c_str());
    if (!c.os_release.empty()) WriteText(paths_.os_release, c.os_release);
    if (!c.centos_release.empty()) WriteText(paths_.centos_release, c.centos_release);
    // Must come after the release files are in place, or the case could be judged by the operating
    // system of the previous one.
    osinfo::ResetForTesting();
    Prepare("systemctl", c.systemctl_out, c.systemctl_code);
    Prepare("ps", c.ps_out, 0);
    // The fake directory goes in front, but the old search path has to stay behind it because the
    // scripts call cat.
    ScopedEnv path("PATH", (dir_ / "bin") + ":" + std::getenv("PATH"));
    ScopedProcessListProgramForTesting ps(dir_ / "ps");
    pluginlogger::ScopedCapture cap;
    // The process list ignores the service name.
    EXPECT_EQ(IsActiveService("any.service"), c.want) << c.name;
    // The whole record is compared, so running the chosen program twice fails as well.
    EXPECT_EQ(Calls("systemctl"), c.ran == "systemctl" ? "is-active any.service\n" : "") << c.name;
    EXPECT_EQ(Calls("ps"), c.ran == "ps" ? "-eF\n" : "") << c.name;
    if (c.ran.empty()) {
      auto logged = cap.With("Operating System doesn't match compatible linux flavors. Current OS");
      ASSERT_EQ(logged.size(), 1u) << c.name;
      EXPECT_NE(logged[0].Find("osName"), nullptr);
    }
  }
}

TEST_F(ServiceTest, UnsupportedOsIsLoggedWithTheNamesAsIdentified) {
  pluginlogger::ScopedCapture cap;
  ScopedEnv path("PATH", (dir_ / "bin") + ":" + std::getenv("PATH"));
  // No release file exists here, so the name falls back to "linux" and the version to "Unknown".
  EXPECT_FALSE(IsActiveService("sshd.service"));
  auto logged = cap.With("Operating System doesn't match compatible linux flavors. Current OS");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("osName"), "linux");
  EXPECT_EQ(*logged[0].Find("osVersion"), "Unknown");
  EXPECT_EQ(Calls("systemctl"), "");
}

TEST_F(ServiceTest, WithoutSystemctlOnTheSearchPathTheAnswerIsFalse) {
  // A supported system is needed here: with an unknown one the query would end before it looked
  // for systemctl.
  WriteText(paths_.os_release, "NAME=\"Ubuntu\"\nVERSION=\"22.04\"\n");
  ScopedEnv path("PATH", dir_ / "empty");
  pluginlogger::ScopedCapture cap;
  EXPECT_FALSE(IsActiveService("sshd.service"));
  auto logged = cap.With("path Error: %s");
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_EQ(logged[0].fields.size(), 1u);
  // The lookup error stands as a key without a value.
  EXPECT_EQ(logged[0].fields[0].key, "executable file \"systemctl\" not found in $PATH");
  EXPECT_EQ(logged[0].fields[0].value, "<unknown>");
  EXPECT_TRUE(cap.Has("Shell "));
}

}  // namespace
}  // namespace vezevodu::helper
