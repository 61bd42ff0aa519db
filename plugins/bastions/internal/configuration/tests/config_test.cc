/*
 * Tests how configuration files are chosen and decoded, and how the accessors apply their
 * defaults. The decoding tests write small YAML files to a temporary directory and pass them to
 * LoadFirstCandidate, which covers opening, decoding and error text together. The accessor tests
 * set the record's fields directly and need no configuration file. GetAgentConfig is reached only
 * through two helpers that end their process, so their exit status carries the result.
 */
#include "plugins/bastions/internal/configuration/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "agent/common/osinfo/osinfo.h"
#include "core/base/host_paths.h"
#include "plugins/bastions/internal/configuration/flags.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::configuration {
namespace {

using namespace std::chrono_literals;

using testutil::TempDir;

// Each known key has a value other than its zero value, and the numbers all differ, so a key that
// is skipped or stored in the wrong field shows up as a mismatch. The last key has no field and
// must not cause an error.
constexpr std::string_view kFullConfig = R"(# deployed configuration
logDir: /var/log/x
jobInterval: 90s
stopSleep: 5s
jobIntervalDebian: 30s
controlPlaneCadence: 10
mapFilePath: /var/lib/x/sessions.json
sessionCollectionFileUpdateCount: 3
circuitbreakers:
  maxRequestsInHalfOpen: 1
  countResetIntervalHours: 24
  timeoutUntilHalfOpenMins: 15
  stateConsecutiveFailuresBeforeTrip: 5
someOtherKey: ignored
)";

TEST(DecodeYAMLTest, EveryKey) {
  TempDir dir;
  AgentConfig c;
  ASSERT_FALSE(LoadFirstCandidate({dir.Write("c.yml", std::string(kFullConfig))}, c));
  EXPECT_EQ(c.LogDir, "/var/log/x");
  EXPECT_EQ(c.JobInterval, "90s");
  EXPECT_EQ(c.StopSleep, "5s");
  EXPECT_EQ(c.JobIntervalDebian, "30s");
  EXPECT_EQ(c.ControlPlaneCadence, 10);
  EXPECT_EQ(c.MapFilePath, "/var/lib/x/sessions.json");
  EXPECT_EQ(c.SessionCollectionTTLCount, 3);
  EXPECT_EQ(c.Circuitbreakers.MaxRequestsInHalfOpen, 1u);
  EXPECT_EQ(c.Circuitbreakers.CountResetInterval, 24u);
  EXPECT_EQ(c.Circuitbreakers.TimeoutUntilHalfOpen, 15u);
  EXPECT_EQ(c.Circuitbreakers.StateConsecutiveFailuresBeforeTrip, 5u);
}

TEST(DecodeYAMLTest, FailureKinds) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string want_error;  // after "decoding <path>: "
  };
  // Each row breaks one rule. A quoted "10" is text even though it holds digits, and 4294967296 is
  // 2^32, one more than an unsigned 32-bit integer can hold. The line number is that of the
  // offending value: for "logDir" it is 2, where the nested mapping starts, not 1, where the key
  // stands.
  const Case kCases[] = {
      {"controlPlaneCadence: \"10\"\n",
       "line 1: key \"controlPlaneCadence\": the text \"10\" is not a signed 64-bit integer"},
      {"sessionCollectionFileUpdateCount: many\n",
       "line 1: key \"sessionCollectionFileUpdateCount\": \"many\" is not a signed 64-bit "
       "integer"},
      {"circuitbreakers:\n  maxRequestsInHalfOpen: -1\n",
       "line 2: key \"maxRequestsInHalfOpen\": \"-1\" is not an unsigned 32-bit integer"},
      {"circuitbreakers:\n  timeoutUntilHalfOpenMins: 4294967296\n",
       "line 2: key \"timeoutUntilHalfOpenMins\": \"4294967296\" is not an unsigned 32-bit "
       "integer"},
      {"circuitbreakers: 5\n",
       "line 1: key \"circuitbreakers\": expected a mapping, found a single value"},
      {"logDir:\n  a: b\n", "line 2: key \"logDir\": expected a single value, found a mapping"},
      {"jobInterval: [1s]\n", "line 1: key \"jobInterval\": expected a single value, found a list"},
  };
  for (const Case& c : kCases) {
    const std::string path = dir.Write("c.yml", c.content);
    // A fresh record per case keeps values decoded before one failure out of the next case.
    AgentConfig record;
    base::Error err = LoadFirstCandidate({path}, record);
    EXPECT_EQ(err.Text(), "decoding " + path + ": " + c.want_error) << c.content;
  }
  AgentConfig record;
  ASSERT_FALSE(LoadFirstCandidate({dir.Write("n.yml", "jobInterval: 90\n")}, record));
  EXPECT_EQ(record.JobInterval, "90");                   // a bare number is its text...
  EXPECT_EQ(record.GetJobIntervalForOs("Ubuntu"), 60s);  // ...and not a valid duration
}

TEST(ConfigCandidatesTest, Order) {
  EXPECT_EQ(ConfigCandidates("/tmp/a.yml", "/opt/agent/bin/vezevodu", "/work"),
            (std::vector<std::string>{
                "/tmp/a.yml", "/etc/tovrik-cloud-agent/plugins/bastions/config.yml",
                "/opt/agent/bin/config.yml", "/work/internal/configuration/config.yml"}));
  // An empty switch value adds no candidate, leaving three entries, and a working directory of "/"
  // must not produce a doubled slash.
  EXPECT_EQ(ConfigCandidates("", "/opt/agent/bin/vezevodu", "/"),
            (std::vector<std::string>{"/etc/tovrik-cloud-agent/plugins/bastions/config.yml",
                                      "/opt/agent/bin/config.yml",
                                      "/internal/configuration/config.yml"}));
}

TEST(LoadFirstCandidateTest, SkipsFailedCandidates) {
  TempDir dir;
  const std::string empty = dir.Write("empty.yml", "");
  const std::string comments = dir.Write("comments.yml", "# nothing here\n");
  const std::string negative = dir.Write(
      "negative.yml", "logDir: /from/negative\ncircuitbreakers:\n  maxRequestsInHalfOpen: -1\n");
  const std::string good = dir.Write("good.yml", "jobInterval: 90s\n");
  const std::string other = dir.Write("other.yml", "jobInterval: 10s\n");
  const std::string missing = dir.path() + "/missing.yml";

  // The first four candidates fail in turn: one cannot be opened, two hold no document, and the
  // fourth is refused at its nested -1 after "logDir" was already stored. The fifth loads, and the
  // sixth must not be read, or the interval would be "10s".
  AgentConfig c;
  ASSERT_FALSE(LoadFirstCandidate({missing, empty, comments, negative, good, other}, c));
  EXPECT_EQ(c.JobInterval, "90s");        // the first good file wins...
  EXPECT_EQ(c.LogDir, "/from/negative");  // ...and a failed attempt's values stay

  AgentConfig none;
  base::Error err = LoadFirstCandidate({good, missing}, none);
  EXPECT_FALSE(err);  // stops at the first that loads
  err = LoadFirstCandidate({empty, missing}, none);
  EXPECT_EQ(err.Text(), "open " + missing + ": No such file or directory");  // the last error
}

TEST(AccessorsTest, JobInterval) {
  struct Case {
    std::string os, interval, debian;
    base::Duration want;
  };
  // Negative intervals pass through unchanged, since only empty or invalid text leads to the 60s
  // default. The OS name has to match in full apart from case, so plain "Debian" uses the ordinary
  // interval.
  const Case kCases[] = {
      {"Ubuntu", "90s", "", 90s},
      {"Ubuntu", "abc", "", 60s},
      {"Ubuntu", "", "", 60s},
      {"Ubuntu", "-5s", "", -5s},
      {"Ubuntu", "1h30m", "30s", 90min},  // the Debian value applies on Debian only
      {"Debian GNU/Linux", "90s", "30s", 30s},
      {"DEBIAN GNU/LINUX", "90s", "30s", 30s},
      {"Debian GNU/Linux", "90s", "", 90s},
      {"Debian GNU/Linux", "90s", "soon", 60s},  // no fall-back to jobInterval
      {"Debian", "90s", "30s", 90s},
  };
  for (const Case& c : kCases) {
    AgentConfig cfg;
    // Assigning the text also parses it, so the accessor below works on the stored value. Empty
    // text counts as not set.
    cfg.JobInterval = c.interval;
    cfg.JobIntervalDebian = c.debian;
    EXPECT_EQ(cfg.GetJobIntervalForOs(c.os), c.want)
        << c.os << " " << c.interval << " " << c.debian;
  }
}

TEST(AccessorsTest, JobIntervalAsksTheOs) {
  TempDir dir;
  base::HostPaths paths;
  paths.os_release =
      dir.Write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n");
  base::ScopedHostPathsForTesting scoped(paths);
  // Resetting before and after the lookup keeps OS details from another test out of this one, and
  // this test's Debian name out of later ones. A result of 90s would mean the substituted
  // os-release file was not used.
  osinfo::ResetForTesting();
  AgentConfig cfg;
  cfg.JobInterval = "90s";
  cfg.JobIntervalDebian = "30s";
  EXPECT_EQ(cfg.GetJobInterval(), 30s);
  osinfo::ResetForTesting();
}

TEST(AccessorsTest, StopSleepCadenceLogDir) {
  AgentConfig cfg;
  EXPECT_EQ(cfg.GetStopSleep(), 15s);
  EXPECT_EQ(cfg.GetControlPlaneCadence(), 0);
  EXPECT_EQ(cfg.GetLogFileDirectory(), "/var/log/tovrik-cloud-agent/plugins/bastions");
  // "0" is valid without a unit and counts as a configured value, so the result is 0s and not the
  // 15s default.
  cfg.StopSleep = "0";
  cfg.ControlPlaneCadence = 7;
  cfg.LogDir = "/tmp/logs/";
  EXPECT_EQ(cfg.GetStopSleep(), 0s);
  EXPECT_EQ(cfg.GetControlPlaneCadence(), 7);
  EXPECT_EQ(cfg.GetLogFileDirectory(), "/tmp/logs/");
  cfg.StopSleep = "later";
  EXPECT_EQ(cfg.GetStopSleep(), 15s);
}

// The process-wide record is loaded once per process; each case runs in a forked child
// (the parent never loads it).
void LoadInDirectory(const std::string& dir, const std::string& agent_config) {
  // Status 9 differs from the status the death test expects, so a failed directory change cannot
  // pass for the intended failure.
  if (::chdir(dir.c_str()) != 0) std::exit(9);
  const char* argv[] = {"vezevodu", "-agent-config", agent_config.c_str()};
  // Has to come before GetAgentConfig, whose first call takes the leading candidate from this
  // switch.
  ParseFlags(3, argv);
  (void)GetAgentConfig();
  // Reached only if some candidate loaded; status 0 then fails the test, which expects 2.
  std::exit(0);
}

// Rewrites the file between two calls. A reload would show "10s" in place of "90s", and a newly
// built record would have another address; either one gives status 1.
void LoadTwice(const std::string& path) {
  const char* argv[] = {"vezevodu", "-agent-config", path.c_str()};
  ParseFlags(3, argv);
  const AgentConfig& first = GetAgentConfig();
  testutil::WriteText(path, "jobInterval: 10s\n");
  const AgentConfig& second = GetAgentConfig();
  std::exit(&first == &second && second.JobInterval == "90s" ? 0 : 1);
}

TEST(GetAgentConfigDeathTest, NoReadableFileEndsAbnormally) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yml";
  const std::string empty = dir.Write("internal/configuration/config.yml", "");
  // The pattern checks all four candidates in order and then the last one's error, here the empty
  // file below the working directory. The executable's directory varies, so it is matched loosely.
  // The test needs the system file and the one beside the test executable to be absent or
  // unloadable, because loading either would end the child with status 0.
  EXPECT_EXIT(LoadInDirectory(dir.path(), missing), ::testing::ExitedWithCode(2),
              "failed to read any config file from provided config locations: \\[" + missing +
                  " /etc/tovrik-cloud-agent/plugins/bastions/config.yml [^ ]*/config.yml " + empty +
                  "\\]\n" + empty + ": the file holds no YAML document\n$");
}

TEST(GetAgentConfigDeathTest, LoadsOnceAndKeepsTheRecord) {
  TempDir dir;
  const std::string path = dir.Write("c.yml", "jobInterval: 90s\n");
  EXPECT_EXIT(LoadTwice(path), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vezevodu::configuration
