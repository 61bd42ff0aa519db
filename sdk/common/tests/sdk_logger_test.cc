#include "sdk/common/sdk_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include "sdk/common/tests/testutil.h"

namespace vezevodu::common {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup Lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SDKLoggerTest, LevelFromDebugVariable) {
  struct Case {
    std::optional<std::string> value;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, 0}, {"null", 0},  {"NULL", 0},  {"i", 1}, {"info", 1},    {"INFO", 1},
      {"d", 2},          {"debug", 2}, {"DEBUG", 2}, {"v", 3}, {"verbose", 3}, {"1", 3},
      {"Verbose", 3},    {"yes", 1},   {"", 1},      {"2", 1},
  };
  for (const Case& c : cases) {
    Env env;
    if (c.value) env["ZEQ_SDK_DEBUG"] = *c.value;
    auto out = std::make_shared<logger::MemoryWriter>();
    auto l = NewDefaultSDKLogger(Lookup(env), out);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->LogLevel(), c.want) << c.value.value_or("<unset>");
    if (!c.value) {
      // Unset: no output at all, not even the level line.
      (void)(*l)->Log(kLogLevelInfo, "x", std::source_location::current());
      EXPECT_EQ(out->contents(), "");
    } else {
      ASSERT_EQ(out->lines().size(), 1u);
      EXPECT_THAT(out->lines()[0],
                  ::testing::EndsWith("logger level set to:  " + std::to_string(c.want)));
    }
  }
}

TEST(SDKLoggerTest, LineFormAndLevelFilter) {
  auto out = std::make_shared<logger::MemoryWriter>();
  DefaultSDKLogger l(kLogLevelDebug, out);
  (void)l.Log(kLogLevelInfo, "first", std::source_location::current());
  (void)l.Log(kLogLevelDebug, "second", std::source_location::current());
  (void)l.Log(kLogLevelVerbose, "dropped", std::source_location::current());
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex form(
      R"((INFO |DEBUG )\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} sdk_logger_test\.cc:\d+: (first|second))");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], form)) << lines[1];
  EXPECT_EQ(lines[0].rfind("INFO ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("DEBUG ", 0), 0u);
}

TEST(SDKLoggerTest, HelpersFormatOnlyWhenEnabled) {
  auto log = std::make_shared<testing::CaptureSDKLogger>(kLogLevelInfo);
  ScopedSDKLoggerForTesting scoped(log);
  int evaluated = 0;
  Logf("value {} and {}", 7, std::string("x"));
  Debugf("hidden {}", 1);
  Debugln("hidden", 2);
  IfDebug([&] { ++evaluated; });
  IfInfo([&] { ++evaluated; });
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0].second, "value 7 and x");

  auto debug = std::make_shared<testing::CaptureSDKLogger>(kLogLevelDebug);
  ScopedSDKLoggerForTesting scoped2(debug);
  Debugln("Region {} has already been added", std::string("r-1"));
  EXPECT_EQ(debug->lines()[0].second, "Region {} has already been added r-1");
}

TEST(SDKLoggerTest, OutputModes) {
  testutil::TempDir dir;
  const std::string file = dir.path() + "/sdk.log";
  struct Case {
    std::string mode;
    bool to_stderr;
    bool to_file;
  };
  const Case cases[] = {{"f", false, true},
                        {"FILE", false, true},
                        {"c", true, true},
                        {"combine", true, true},
                        {"other", true, false}};
  for (const Case& c : cases) {
    ::unlink(file.c_str());
    auto err_out = std::make_shared<logger::MemoryWriter>();
    auto l = NewDefaultSDKLogger(Lookup({{"ZEQ_SDK_DEBUG", "info"},
                                         {"ZEQ_SDK_LOG_OUTPUT_MODE", c.mode},
                                         {"ZEQ_SDK_LOG_FILE", file}}),
                                 err_out);
    ASSERT_TRUE(l.ok()) << c.mode;
    (void)(*l)->Log(kLogLevelInfo, "hello", std::source_location::current());
    EXPECT_EQ(err_out->contents().find("hello") != std::string::npos, c.to_stderr) << c.mode;
    EXPECT_EQ(testutil::ReadText(file).find("hello") != std::string::npos, c.to_file) << c.mode;
    if (c.to_file) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
    }
  }
  // A second logger appends to what is there.
  ::unlink(file.c_str());
  for (const char* word : {"one", "two"}) {
    auto l = NewDefaultSDKLogger(
        Lookup(
            {{"ZEQ_SDK_DEBUG", "i"}, {"ZEQ_SDK_LOG_OUTPUT_MODE", "f"}, {"ZEQ_SDK_LOG_FILE", file}}),
        std::make_shared<logger::MemoryWriter>());
    ASSERT_TRUE(l.ok());
    (void)(*l)->Log(kLogLevelInfo, word, std::source_location::current());
  }
  const std::string both = testutil::ReadText(file);
  EXPECT_NE(both.find(": one\n"), std::string::npos) << both;
  EXPECT_NE(both.find(": two\n"), std::string::npos) << both;
}

TEST(SDKLoggerTest, DefaultFileNameUsesTheUnixTime) {
  testutil::TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1700000000)));
  auto l =
      NewDefaultSDKLogger(Lookup({{"ZEQ_SDK_DEBUG", "i"}, {"ZEQ_SDK_LOG_OUTPUT_MODE", "file"}}),
                          std::make_shared<logger::MemoryWriter>(), clock);
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(l.ok());
  EXPECT_NE(
      testutil::ReadText(dir.path() + "/logging_1700000000.log").find("logger level set to:  1"),
      std::string::npos);
}

TEST(SDKLoggerTest, UnopenableFileIsAnError) {
  testutil::TempDir dir;
  // A link in the log file's place is refused, whether what it names exists or not, and the
  // file it names is neither created nor appended to.
  const std::string target = dir.Write("target.log", "kept\n");
  const std::string link = dir.path() + "/sdk.log";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir.path() + "/dangling.log";
  ASSERT_EQ(::symlink((dir.path() + "/made-through-link.log").c_str(), dangling.c_str()), 0);
  struct Case {
    std::string file;
    std::string mode;
    std::string want;
  };
  const Case kCases[] = {
      {"/nonexistent-dir/x/sdk.log", "f",
       "open /nonexistent-dir/x/sdk.log: No such file or directory"},
      {link, "file", "open " + link + ": Too many levels of symbolic links"},
      {link, "c", "open " + link + ": Too many levels of symbolic links"},
      {dangling, "f", "open " + dangling + ": Too many levels of symbolic links"},
  };
  for (const Case& c : kCases) {
    auto l = NewDefaultSDKLogger(Lookup({{"ZEQ_SDK_DEBUG", "d"},
                                         {"ZEQ_SDK_LOG_OUTPUT_MODE", c.mode},
                                         {"ZEQ_SDK_LOG_FILE", c.file}}),
                                 std::make_shared<logger::MemoryWriter>());
    ASSERT_FALSE(l.ok()) << c.file;
    EXPECT_EQ(l.error().Text(), c.want);
  }
  EXPECT_EQ(testutil::ReadText(target), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/made-through-link.log"));
}

TEST(SDKLoggerDeathTest, ProcessLoggerExitsWhenTheFileCannotBeOpened) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        setenv("ZEQ_SDK_DEBUG", "debug", 1);
        setenv("ZEQ_SDK_LOG_OUTPUT_MODE", "file", 1);
        setenv("ZEQ_SDK_LOG_FILE", "/nonexistent-dir/x/sdk.log", 1);
        InitSDKLogger();
      },
      ::testing::ExitedWithCode(1),
      "VERBOSE .*open /nonexistent-dir/x/sdk.log: No such file or directory");
}

}  // namespace
}  // namespace vezevodu::common
