/*
 * Tests environment expansion in paths and the logger setup, using temporary files and an
 * in-memory writer in place of standard error. The logging state is process-wide, so the fixture
 * resets it before and after each of its tests. Those tests run the setup, write through the plain
 * printer or the plugin loggers, and check the number, order and form of the resulting lines.
 */
#include "agent/common/logger/setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tools/testutil/test_util.h"

namespace vezevodu::logger {
namespace {

TEST(ExpandEnvTest, Forms) {
  const testutil::ScopedEnv a("VZ_A", "/home/a");
  const testutil::ScopedEnv b("VZ_B_2", "bee");
  const testutil::ScopedEnv unset("VZ_UNSET", std::nullopt);
  struct Case {
    std::string_view in, want;
  };
  // An unset variable expands to nothing, so "/x/$VZ_UNSET/y" keeps both slashes. Text that forms
  // no complete reference (a lone "$", "$-", open or empty braces) stays unchanged, and an
  // unbraced name ends at the first character such as "." that cannot belong to it.
  const Case kCases[] = {
      {"$VZ_A/logs", "/home/a/logs"},
      {"${VZ_A}/logs", "/home/a/logs"},
      {"${VZ_A}x$VZ_B_2", "/home/axbee"},
      {"/x/$VZ_UNSET/y", "/x//y"},
      {"/x/${VZ_UNSET}y", "/x/y"},
      {"/plain/path", "/plain/path"},
      {"cost$", "cost$"},
      {"a$-b", "a$-b"},
      {"${VZ_A", "${VZ_A"},
      {"${}", "${}"},
      {"$VZ_A.log", "/home/a.log"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SetupLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLoggingForTesting();
    SetPlainWriter(stderr_);
  }
  void TearDown() override { ResetLoggingForTesting(); }
  testutil::TempDir dir_;
  std::shared_ptr<MemoryWriter> stderr_ = std::make_shared<MemoryWriter>();
};

// "2024/05/01 10:20:30.123456 setup.cc:NN: " — the detailed plain line form.
const std::regex kDetailedPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} setup\.cc:\d+: )");

TEST_F(SetupLoggerTest, ExpandsThePathAndWritesBothLines) {
  int checks = 0;
  {
    // HOME points at the temporary directory only inside this block, so expansion has to happen
    // during the setup call. The test never creates "logs" itself, so the setup must.
    const testutil::ScopedEnv home("HOME", dir_.path());
    SetupLoggerWith("$HOME/logs/bastions.log", {.compliance_check = [&] {
                      ++checks;
                      Printf("check ran");
                    }});
  }
  const std::string want =
      "logFilepath: $HOME/logs/bastions.log, expanded: " + (dir_ / "logs/bastions.log");
  // The first line went to standard error, the second is the file's first line.
  const std::vector<std::string> err_lines = stderr_->lines();
  // Exactly one line here means that "check ran" went to the file, so the check runs after the
  // plain writer has been switched.
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(err_lines[0], kDetailedPrefix)) << err_lines[0];
  EXPECT_TRUE(err_lines[0].ends_with(want)) << err_lines[0];
  const std::vector<std::string> lines = FileLines(dir_ / "logs/bastions.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_search(lines[0], kDetailedPrefix)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": check ran")) << lines[1];
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(GetPlainWriter(), GetLogFileWriter());
}

TEST_F(SetupLoggerTest, PluginLoggerWritesInfoAndAboveToTheFile) {
  EXPECT_EQ(GetPluginLogger("Vezevodu"), nullptr);  // no file writer yet
  const std::string path = dir_ / "bastions.log";
  SetupLoggerWith(path, {.compliance_check = [] {}});
  std::shared_ptr<Logger> a = GetPluginLogger("Vezevodu");
  std::shared_ptr<Logger> b = GetPluginLogger("Other");
  ASSERT_NE(a, nullptr);
  a->Debug("dropped", "k", 1);
  // The Info call must stay on the very next line, because the expected source position is
  // computed from here.
  const int info_line = __LINE__ + 1;
  a->Info("Removing ", "path", "/var/lib/x/sessions.json");
  b->Error("failed", "error", base::Error::New("no such file"));
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with(" [INFO ] tests/setup_test.cc:" + std::to_string(info_line) +
                                 ": Vezevodu: Removing : path=/var/lib/x/sessions.json"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(": Other: failed: error=\"no such file\"")) << lines[2];
}

TEST_F(SetupLoggerTest, EmptyPathOnlySwitchesTheLineForm) {
  bool ran = false;
  SetupLoggerWith("", {.compliance_check = [&] { ran = true; }});
  EXPECT_FALSE(ran);
  EXPECT_EQ(GetPluginLogger("Vezevodu"), nullptr);
  EXPECT_EQ(GetPlainWriter(), stderr_);
  Printf("hello");
  ASSERT_EQ(stderr_->lines().size(), 1u);
  // The prefix must name this file as the caller of Printf, by base name only, whereas the plugin
  // logger's lines above include the "tests/" directory.
  EXPECT_TRUE(std::regex_search(
      stderr_->lines()[0],
      std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} setup_test\.cc:\d+: hello$)")))
      << stderr_->lines()[0];
}

}  // namespace
}  // namespace vezevodu::logger
