/*
 * Pins the exact texts that path cleaning, joining and directory splitting return, and checks in a
 * death test that the abnormal end writes its text and exits with code 2.
 */
#include "core/base/path.h"

#include <gtest/gtest.h>

#include "core/base/process.h"

namespace vezevodu::base {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    std::string_view in, want;
  };
  // A ".." takes back the name before it: in "a/b/../../.." the first two use up b and a, and the
  // third stays. At the root there is nothing to take back, so "/../x" gives "/x".
  const Case kCases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"/var/log//x/", "/var/log/x"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../..", ".."},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"/a/b/../../../c", "/c"},
      {"..", ".."},
      {"a/..", "."},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"a/../../b", "../b"},
      {"/v1/x509/", "/v1/x509"},
  };
  for (const Case& c : kCases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, Join) {
  EXPECT_EQ(JoinPath({"/var/log/x/", "bastions.log"}), "/var/log/x/bastions.log");
  EXPECT_EQ(JoinPath({"/var/log/x", "bastions.log"}), "/var/log/x/bastions.log");
  EXPECT_EQ(JoinPath({"logs", "bastions.log"}), "logs/bastions.log");
  EXPECT_EQ(JoinPath({"", "config.yml"}), "config.yml");
  EXPECT_EQ(JoinPath({"/w", "internal/configuration/config.yml"}),
            "/w/internal/configuration/config.yml");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(PathDir("/opt/x/vezevodu"), "/opt/x");
  EXPECT_EQ(PathDir("vezevodu"), ".");
  EXPECT_EQ(PathDir("/vezevodu"), "/");
}

TEST(ProcessDeathTest, AbnormalEndWritesTextAndExitsTwo) {
  // The statement runs in a child process, so its exit does not end the test run; the pattern is
  // matched against the child's standard error.
  EXPECT_EXIT(AbnormalEnd("boom: it broke"), ::testing::ExitedWithCode(2), "^boom: it broke\n$");
}

}  // namespace
}  // namespace vezevodu::base
