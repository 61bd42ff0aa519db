/*
 * Tests the os-release parser with a table of contents and the full lookup with real files in a
 * temporary directory. Each file-based test prepares release files, redirects the host paths to
 * them for its scope, calls the lookup and then inspects both the pair and the captured log lines.
 * The lookup stores its answer per process, so it has to be reset between cases or an earlier
 * result would be returned.
 */
#include "agent/common/osinfo/osinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/common/logger/logger.h"
#include "core/base/host_paths.h"

namespace vezevodu::osinfo {
namespace {

namespace fs = std::filesystem;

TEST(OsReleaseTest, ParseTable) {
  struct Case {
    std::string_view content;
    std::string_view name;
    std::string_view version;
  };
  // Some rows fix less obvious results: "Foo " keeps its trailing blank because a blank is a name
  // character, the last of two NAME lines wins, and "v1.2.3" skips the letter and stops before the
  // second point.
  const Case kCases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 10 (buster)\"\nNAME=\"Debian "
       "GNU/Linux\"\nVERSION_ID=\"10\"\n"
       "VERSION=\"10 (buster)\"\n",
       "Debian GNU/Linux", "10"},
      {"NAME=\"Ubuntu\"\r\nVERSION=\"20.04.6 LTS (Focal Fossa)\"\r\n", "Ubuntu", "20.04"},
      {"NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\n", "CentOS Linux", "7"},
      {"NAME=Ubuntu\n", "Ubuntu", ""},
      {"NAME=\"Foo (Bar)\"\n", "Foo ", ""},
      {"VERSION=\"12 (bookworm)\"\n", "", "12"},
      {"NAME=\"A\"\nNAME=\"B\"\n", "B", ""},
      {"NAME=\n", "", ""},
      {"NAME=a=b\n", "a", ""},
      {"VERSION=v1.2.3\n", "", "1.2"},
  };
  for (const Case& c : kCases) {
    auto [name, version] = ParseOsRelease(c.content);
    EXPECT_EQ(name, c.name) << c.content;
    EXPECT_EQ(version, c.version) << c.content;
  }
}

class OsInfoFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // remove_all clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("osinfo-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_.os_release = (dir_ / "os-release").string();
    paths_.centos_release = (dir_ / "centos-release").string();
    out_ = std::make_shared<logger::MemoryWriter>();
    // The writer is global, so the previous one is kept here and put back in TearDown.
    previous_ = logger::GetPlainWriter();
    logger::SetPlainWriter(out_);
    ResetForTesting();
  }
  void TearDown() override {
    logger::SetPlainWriter(previous_);
    ResetForTesting();
    fs::remove_all(dir_);
  }
  void Write(const std::string& name, std::string_view content) {
    std::ofstream(dir_ / name) << content;
  }

  fs::path dir_;
  base::HostPaths paths_;
  std::shared_ptr<logger::MemoryWriter> out_;
  std::shared_ptr<logger::Writer> previous_;
};

// With os-release absent the lookup goes straight to the CentOS file, so there is one open error,
// followed by the result line.
TEST_F(OsInfoFilesTest, NoReleaseFilesGiveDefaultsAndOneErrorLine) {
  base::ScopedHostPathsForTesting scoped(paths_);
  EXPECT_EQ(GetOsNameVersion(), std::make_pair(std::string("linux"), std::string("Unknown")));
  const auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("osName:linux, osVersion:Unknown"));
}

TEST_F(OsInfoFilesTest, CentOSReleaseWhenOsReleaseIsADirectory) {
  // A directory at the os-release path is treated like a missing file, which sends the lookup to
  // centos-release.
  fs::create_directories(paths_.os_release);
  Write("centos-release", "CentOS release 6.10 (Final)\n");
  base::ScopedHostPathsForTesting scoped(paths_);
  EXPECT_EQ(GetOsNameVersion(), std::make_pair(std::string("CentOS"), std::string("6.10")));
  const auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" osVersion is  6.10"));
}

TEST_F(OsInfoFilesTest, UnreadableReleaseFilesAreReadFailures) {
  struct Case {
    std::string name;
    bool os_release_dir;
    bool centos_release_dir;
    std::string want_error;  // the first plain line ends with it
  };
  // Opening a directory read-only succeeds on Linux and only reading it fails, so the expected
  // text starts with "read" and not "open". In the first case os-release does not exist at all;
  // both cases end at centos-release.
  const Case kCases[] = {
      {"centos-release a directory", false, true,
       "read " + (dir_ / "centos-release").string() + ": Is a directory"},
      {"both directories", true, true,
       "read " + (dir_ / "centos-release").string() + ": Is a directory"},
  };
  for (const Case& c : kCases) {
    // The cases share the fixture's directory, so paths, captured lines and the stored pair are
    // all cleared before each one.
    fs::remove_all(paths_.os_release);
    fs::remove_all(paths_.centos_release);
    if (c.os_release_dir) fs::create_directories(paths_.os_release);
    if (c.centos_release_dir) fs::create_directories(paths_.centos_release);
    out_->clear();
    ResetForTesting();
    base::ScopedHostPathsForTesting scoped(paths_);
    EXPECT_EQ(GetOsNameVersion(), std::make_pair(std::string("linux"), std::string("Unknown")))
        << c.name;
    const auto lines = out_->lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_TRUE(lines[0].ends_with(c.want_error)) << c.name << ": " << lines[0];
    EXPECT_TRUE(lines[1].ends_with("osName:linux, osVersion:Unknown")) << c.name;
  }
}

TEST_F(OsInfoFilesTest, SecondCallReadsNothingAndLogsNothing) {
  Write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n");
  base::ScopedHostPathsForTesting scoped(paths_);
  auto first = GetOsNameVersion();
  // With the file gone, an equal second answer can only come from the stored pair.
  fs::remove(paths_.os_release);
  auto second = GetOsNameVersion();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.first, "Debian GNU/Linux");
  // A successful os-release read logs nothing of its own, so the single line is the first call's
  // result.
  EXPECT_EQ(out_->lines().size(), 1u);
}

}  // namespace
}  // namespace vezevodu::osinfo
