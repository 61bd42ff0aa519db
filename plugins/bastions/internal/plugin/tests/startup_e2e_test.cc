// Runs the real plugin binary the way a person (or a host without the cookie) would, and
// checks what reaches standard error, the log file and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "plugins/bastions/internal/plugin/tests/run_binary.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::plugin {
namespace {

using testing::Lines;
using testing::RunBinary;
using testing::RunResult;
using testutil::ReadText;
using testutil::WriteText;

namespace fs = std::filesystem;

// Starts the built plugin, directly or under the host binary, and compares its exit status, its
// output and its log file with the expected text. Tests that need a configuration write it into
// the fixture's temporary directory and pass its path on the command line. RunBinary returns only
// after waiting for the process, so a test reads the log file straight afterwards. Text removes
// the varying time and source prefix, which leaves messages that can be compared exactly.
constexpr char kCookieKey[] = "TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE";
constexpr char kCookieValue[] = "7C3A1F5E-9B2D-4E8A-B6C1-0D4F8E2A9B37";
const std::vector<std::string> kNotice = {
    "This binary is a plugin. These are not meant to be executed directly.",
    "Please execute the program that consumes these plugins, which will",
    "load any plugins automatically"};

// The temporary directory is new for each test and serves as HOME, as working directory and as the
// place for configuration and logs, so nothing carries over from one test to the next.
class StartupTest : public ::testing::Test {
 protected:
  // The log directory goes into the file as given, so a variable or a trailing slash in it reaches
  // the plugin untouched.
  std::string WriteConfig(const std::string& log_dir) {
    return tmp_.Write("config.yml", "logDir: " + log_dir + "\n" +
                                        "jobInterval: 60s\nmapFilePath: " + dir_ +
                                        "/sessions.json\n");
  }
  // A plain environment as a shell would give; no cookie unless asked.
  std::vector<std::string> Env(bool cookie = false) const {
    // RunBinary passes exactly this list, so a variable set in the shell that runs the tests
    // cannot change a result. VZ_E2E_DIR exists for the test that names it in its log directory.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_,
                                    "VZ_E2E_DIR=" + dir_};
    if (cookie) env.push_back(std::string(kCookieKey) + "=" + kCookieValue);
    return env;
  }

  testutil::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it: members are initialized in
  // declaration order.
  const std::string dir_ = tmp_.path();
};

// The space required right after the seconds keeps this form from matching a detailed line, where
// a dot and six digits follow.
const std::regex kInitialForm(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
const std::regex kDetailedForm(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [a-z_]+\.cc:\d+: )");

// The text of a plain-logger line after its time and source prefix.
std::string Text(const std::string& line) {
  std::smatch m;
  if (std::regex_search(line, m, kDetailedForm) || std::regex_search(line, m, kInitialForm)) {
    return m.suffix();
  }
  // The marker makes a line without a prefix fail the comparisons, even when its message is the
  // expected one.
  return "<unprefixed> " + line;
}

// With no cookie the plugin still sets up its log and runs its checks, then prints the notice and
// exits with 1.
TEST_F(StartupTest, WithoutCookieLogsSetupAndFipsThenRefusesToServe) {
  const std::string config = WriteConfig(dir_ + "/logs");
  const RunResult r = RunBinary(VZ_PLUGIN_BINARY, {"-agent-config", config}, Env(), dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string log_path = dir_ + "/logs/bastions.log";
  const std::string setup_line = "logFilepath: " + log_path + ", expanded: " + log_path;

  const std::vector<std::string> err = Lines(r.err);
  // One starting line, one setup line and three lines of notice. The symbol count and the FIPS
  // result must appear only in the log file, and the setup line in both places.
  ASSERT_EQ(err.size(), 5u) << r.err;
  EXPECT_TRUE(std::regex_search(err[0], kInitialForm)) << err[0];
  EXPECT_EQ(Text(err[0]), "Vezevodu plugin starting");
  EXPECT_TRUE(std::regex_search(err[1], kDetailedForm)) << err[1];
  EXPECT_EQ(Text(err[1]), setup_line);
  EXPECT_EQ(std::vector<std::string>(err.begin() + 2, err.end()), kNotice);

  const std::vector<std::string> log = Lines(ReadText(log_path));
  ASSERT_EQ(log.size(), 3u) << ReadText(log_path);
  EXPECT_EQ(Text(log[0]), setup_line);
  // The pattern needs a first digit from 1 to 9, so a count of zero fails.
  EXPECT_TRUE(std::regex_match(Text(log[1]), std::regex(R"(found [1-9]\d* OpenSSL symbols)")))
      << log[1];
  EXPECT_TRUE(Text(log[2]).starts_with("FIPS compliance check successful: OpenSSL 3")) << log[2];
}

TEST_F(StartupTest, WithCookieServesUntilShutdown) {
  // The plugin's temporary directory holds its socket; the host agent creates it.
  fs::create_directories("/var/lib/tovrik-cloud-agent/tmp");
  const std::string config = WriteConfig(dir_ + "/logs");
  // Arguments before "--" are for the host, those after it are the plugin's command line. The
  // environment holds no cookie; the value is given to the host as an option.
  const RunResult r = RunBinary(VZ_HOST_BINARY,
                                {"--cookie", kCookieValue, "status", "shutdown", "--",
                                 VZ_PLUGIN_BINARY, "-agent-config", config},
                                Env(), dir_);
  // This is the exit status of the host binary, the process that RunBinary started.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find(kNotice[0]), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("status: name=\"Vezevodu\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("exit: status=0"), std::string::npos) << r.out;
  const std::vector<std::string> log = Lines(ReadText(dir_ + "/logs/bastions.log"));
  // Serving may add lines after the three of start-up, so only a minimum is required here.
  ASSERT_GE(log.size(), 3u);
  EXPECT_TRUE(Text(log[2]).starts_with("FIPS compliance check successful: ")) << log[2];
}

TEST_F(StartupTest, LogDirWithVariableAndTrailingSlash) {
  // The raw string literal has no expansion of its own; the shell is not involved either, so the
  // plugin itself must replace the variable.
  const std::string config = WriteConfig("$VZ_E2E_DIR/var-logs/");
  const RunResult r = RunBinary(VZ_PLUGIN_BINARY, {"--agent-config", config}, Env(), dir_);
  EXPECT_EQ(r.status, 1);
  // The first path keeps the variable and only the second has it replaced. In both, the trailing
  // slash of the directory and the file name join with a single slash.
  const std::string want = "logFilepath: $VZ_E2E_DIR/var-logs/bastions.log, expanded: " + dir_ +
                           "/var-logs/bastions.log";
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_GE(err.size(), 2u) << r.err;
  EXPECT_EQ(Text(err[1]), want);
  const std::vector<std::string> log = Lines(ReadText(dir_ + "/var-logs/bastions.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(Text(log[0]), want);
}

TEST_F(StartupTest, StrippedBinaryStillPassesTheProbe) {
  const std::string copy = dir_ + "/vezevodu-stripped";
  const std::string cmd =
      std::string("objcopy --strip-all '") + VZ_PLUGIN_BINARY + "' '" + copy + "'";
  // Needs objcopy on the PATH; without a stripped copy the rest of the test would have nothing to
  // run, hence the ASSERT.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string config = WriteConfig(dir_ + "/logs");
  const RunResult r = RunBinary(copy, {"-agent-config", config}, Env(), dir_);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> log = Lines(ReadText(dir_ + "/logs/bastions.log"));
  ASSERT_EQ(log.size(), 3u);
  // The failed count is only logged: the FIPS line still follows it, and the status is the same 1
  // as for the unstripped binary without a cookie.
  EXPECT_EQ(Text(log[1]), "could not count OpenSSL symbols in \"" + copy +
                              "\": could not read symbol table: no symbol section. Likely the "
                              "binary has been stripped of symbols.");
  EXPECT_TRUE(Text(log[2]).starts_with("FIPS compliance check successful: ")) << log[2];
}

TEST_F(StartupTest, UnwritableLogDirectoryDoesNotStopStartup) {
  // A regular file stands where a parent directory is needed, so creating "logs" below it fails
  // even for root, whom permission bits would not stop.
  WriteText(dir_ + "/file", "");
  const std::string config = WriteConfig(dir_ + "/file/logs");
  const RunResult r = RunBinary(VZ_PLUGIN_BINARY, {"-agent-config", config}, Env(), dir_);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> err = Lines(r.err);
  // The same five lines as with a writable directory, so the failure adds no line to standard
  // error.
  ASSERT_EQ(err.size(), 5u) << r.err;
  EXPECT_EQ(std::vector<std::string>(err.begin() + 2, err.end()), kNotice);
}

TEST_F(StartupTest, DiagnosticLoggerIsSetUpAtLaunch) {
  const std::string config = WriteConfig(dir_ + "/logs");
  const std::string target = dir_ + "/target.log";
  // The known content shows at the end of the test whether anything was written through the link.
  WriteText(target, "kept\n");
  const std::string link = dir_ + "/link.log";
  fs::create_symlink(target, link);
  struct Case {
    std::string name;
    std::string file;
    // Empty: the logger opens its file and start-up goes on to the cookie notice.
    std::string want_error;
  };
  // The two failing cases carry the system's texts for ENOENT and ELOOP; the latter is what open
  // reports on Linux when O_NOFOLLOW meets a symbolic link.
  const Case kCases[] = {
      {"writable file", dir_ + "/sdk.log", ""},
      {"missing directory", dir_ + "/missing/sdk.log",
       "open " + dir_ + "/missing/sdk.log: No such file or directory"},
      {"symbolic link", link, "open " + link + ": Too many levels of symbolic links"},
  };
  for (const Case& c : kCases) {
    // The writable case leaves a log directory behind, which would break the check in the later
    // cases that none was made.
    fs::remove_all(dir_ + "/logs");
    std::vector<std::string> env = Env();
    env.push_back("ZEQ_SDK_DEBUG=debug");
    env.push_back("ZEQ_SDK_LOG_OUTPUT_MODE=file");
    env.push_back("ZEQ_SDK_LOG_FILE=" + c.file);
    const RunResult r = RunBinary(VZ_PLUGIN_BINARY, {"-agent-config", config}, env, dir_);
    // Both outcomes end with 1, so only standard error and the files tell them apart.
    EXPECT_EQ(r.status, 1) << c.name;
    const std::vector<std::string> err = Lines(r.err);
    if (c.want_error.empty()) {
      // The level line is in the file before the process reaches serving.
      EXPECT_TRUE(std::regex_search(ReadText(c.file),
                                    std::regex(R"(^INFO \d{4}/\d{2}/\d{2} .*: logger level )"
                                               R"(set to:  2\n)")))
          << c.name << ": " << ReadText(c.file);
      ASSERT_EQ(err.size(), 5u) << c.name << ": " << r.err;
      EXPECT_EQ(std::vector<std::string>(err.begin() + 2, err.end()), kNotice) << c.name;
    } else {
      // Nothing else runs: no "starting" line, no log file, no notice.
      ASSERT_EQ(err.size(), 1u) << c.name << ": " << r.err;
      EXPECT_TRUE(err[0].starts_with("VERBOSE ")) << err[0];
      EXPECT_TRUE(err[0].ends_with(": " + c.want_error)) << err[0];
      EXPECT_FALSE(fs::exists(dir_ + "/logs")) << c.name;
    }
  }
  EXPECT_EQ(ReadText(target), "kept\n");
}

TEST_F(StartupTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_first_error_line;  // after the "starting" line
  };
  // Help ends with 0 and a parse error with 2, both distinct from the 1 of a start without a
  // cookie.
  const Case kCases[] = {
      {{"-h"}, 0, "Usage of " + std::string(VZ_PLUGIN_BINARY) + ":"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-dev=maybe"}, 2, "invalid boolean value \"maybe\" for -dev: parse error"},
      {{"-agent-config"}, 2, "flag needs an argument: -agent-config"},
  };
  for (const Case& c : kCases) {
    const RunResult r = RunBinary(VZ_PLUGIN_BINARY, c.args, Env(), dir_);
    EXPECT_EQ(r.status, c.want_status) << c.args[0];
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_EQ(err[1], c.want_first_error_line) << c.args[0];
    // The usage text is expected after each of the errors too, not just for -h.
    EXPECT_NE(r.err.find("  -agent-config string\n"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(dir_));  // no log anywhere near
}

TEST_F(StartupTest, NoReadableConfigurationEndsBeforeAnyLog) {
  // The plugin also looks in these two places, and a file found there would let it start instead
  // of failing.
  if (fs::exists("/etc/tovrik-cloud-agent/plugins/bastions/config.yml") ||
      fs::exists(fs::path(VZ_PLUGIN_BINARY).parent_path() / "config.yml")) {
    GTEST_SKIP() << "a configuration file is installed on this machine";
  }
  const std::string missing = dir_ + "/missing.yml";
  const RunResult r = RunBinary(VZ_PLUGIN_BINARY, {"-agent-config", missing}, Env(), dir_);
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 3u) << r.err;
  // The list gives the search order: the command-line path, the system directory, the binary's own
  // directory, then a path below the working directory, which is dir_ here.
  EXPECT_EQ(Text(err[1]), "failed to read any config file from provided config locations: [" +
                              missing + " /etc/tovrik-cloud-agent/plugins/bastions/config.yml " +
                              (fs::path(VZ_PLUGIN_BINARY).parent_path() / "config.yml").string() +
                              " " + dir_ + "/internal/configuration/config.yml]");
  // Only the error of the last location tried is printed, and without a time prefix, so the line
  // is compared whole.
  EXPECT_EQ(err[2],
            "open " + dir_ + "/internal/configuration/config.yml: No such file or directory");
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace vezevodu::plugin
