#include "plugins/bastions/internal/helper/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "plugins/bastions/internal/helper/tests/test_util.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::helper {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteText;

Command Sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

TEST(RunCommandTest, NonZeroExitKeepsBothStreamsAndLogsShell) {
  pluginlogger::ScopedCapture cap;
  const Command cmd = Sh("echo out; echo err >&2; exit 3");
  CommandOutput r = RunCommand(cmd);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.error.Text(), "exit status 3");
  auto logged = cap.With("Shell ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].Find("command"), "/bin/sh -c echo out; echo err >&2; exit 3");
  EXPECT_EQ(*logged[0].Find("error"), "exit status 3");
  EXPECT_EQ(*logged[0].Find("debug message"), "err\n");
  EXPECT_EQ(logged[0].level, logger::Level::kError);
}

TEST(RunCommandTest, ArgumentsReachTheProgramWithoutAShell) {
  pluginlogger::ScopedCapture cap;
  // A bare name is found on the search path; nothing in the arguments is interpreted.
  CommandOutput r = RunCommand(Command{"printf", {"%s|", "a b", "$HOME", "*", "`id`;x"}});
  EXPECT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.out, "a b|$HOME|*|`id`;x|");
  EXPECT_TRUE(cap.entries().empty());
}

TEST(RunCommandTest, FailuresThatEndTheCommand) {
  struct Case {
    std::string name;
    Command cmd;
    std::string error;
  };
  const Case kCases[] = {
      {"killed", Sh("echo partial; kill -9 $$"), "signal: killed"},
      {"missing program", Command{"/nonexistent/prog", {"x"}},
       "start /nonexistent/prog: No such file or directory"},
      {"not on the search path", Command{"no-such-program-vz", {}},
       "executable file \"no-such-program-vz\" not found in $PATH"},
      {"no program", Command{"", {"is-active", "sshd.service"}}, "start: no program given"},
  };
  for (const Case& c : kCases) {
    pluginlogger::ScopedCapture cap;
    CommandOutput r = RunCommand(c.cmd);
    EXPECT_EQ(r.error.Text(), c.error) << c.name;
    auto logged = cap.With("Shell ");
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(*logged[0].Find("command"), c.cmd.Text()) << c.name;
    if (c.name == "killed") {
      EXPECT_EQ(r.out, "partial\n");
    }
  }
}

TEST(RunCommandTest, NullCommandsFailWithoutLogging) {
  pluginlogger::ScopedCapture cap;
  const Command cmd{"true", {}};
  EXPECT_EQ(RunCommand(nullptr).error.Text(), "runCommand failure supplied command(s) are nil");
  EXPECT_EQ(RunPipedCommand(nullptr, &cmd).error.Text(),
            "runPipedCommand failure supplied command(s) are nil");
  EXPECT_EQ(RunPipedCommand(&cmd, nullptr).error.Text(),
            "runPipedCommand failure supplied command(s) are nil");
  EXPECT_TRUE(cap.entries().empty());
}

TEST(RunCommandTest, SeveralMebibytesOnBothStreamsDoNotHang) {
  // Each order fills one pipe completely while the other is still empty: reading only one
  // stream at a time would block the child forever.
  constexpr size_t kSize = 6 * 1024 * 1024;
  for (const char* script : {"head -c 6291456 /dev/zero >&2; head -c 6291456 /dev/zero",
                             "head -c 6291456 /dev/zero; head -c 6291456 /dev/zero >&2"}) {
    CommandOutput r = RunCommand(Sh(script));
    EXPECT_TRUE(r.error.ok()) << r.error.Text();
    EXPECT_EQ(r.out.size(), kSize) << script;
    EXPECT_EQ(r.err.size(), kSize) << script;
  }
}

TEST(RunCommandTest, ChildGetsNoInputAndNoneOfOurDescriptors) {
  // A descriptor opened without close-on-exec must not reach the program.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaky = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(leaky, 50);
  // ls lists the shell's descriptors; cat would wait forever on anything but an empty
  // standard input.
  CommandOutput r = RunCommand(Sh("ls /proc/$$/fd | tr '\\n' ' '; cat"));
  ::close(leaky);
  EXPECT_TRUE(r.error.ok()) << r.error.Text();
  // The shell may hold a pipe end of its own for a moment (3 or 4); nothing of ours is there.
  std::istringstream fds(r.out);
  std::set<int> seen;
  for (int fd; fds >> fd;) seen.insert(fd);
  EXPECT_TRUE(seen.count(0) && seen.count(1) && seen.count(2)) << r.out;
  EXPECT_EQ(seen.count(leaky), 0u) << r.out;
  EXPECT_LT(*seen.rbegin(), 5) << r.out;
}

TEST(RunPipedCommandTest, SecondCommandReadsTheFirstOnesOutput) {
  pluginlogger::ScopedCapture cap;
  CommandOutput r =
      RunPipedCommand(Command{"printf", {"x:1\\ny:2\\n"}}, Command{"cut", {"-d", ":", "-f", "2"}});
  EXPECT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.out, "1\n2\n");
  EXPECT_TRUE(cap.entries().empty());
}

TEST(RunPipedCommandTest, FirstFailureInOrderIsReturnedAndLogged) {
  struct Case {
    std::string name;
    Command first;
    Command second;
    std::string error;
    std::string failing;  // the command named in the log entry
  };
  const Case kCases[] = {
      {"first exits 1", Sh("echo ignored >&2; exit 1"), Sh("cat; echo e2 >&2; exit 4"),
       "exit status 1", Sh("echo ignored >&2; exit 1").Text()},
      {"second exits 4", Sh("echo data"), Sh("cat >/dev/null; echo e2 >&2; exit 4"),
       "exit status 4", Sh("cat >/dev/null; echo e2 >&2; exit 4").Text()},
      {"first missing", Command{"/nonexistent/one", {}}, Sh("cat"),
       "start /nonexistent/one: No such file or directory", "/nonexistent/one"},
      {"second missing", Sh("echo data"), Command{"/nonexistent/two", {}},
       "start /nonexistent/two: No such file or directory", "/nonexistent/two"},
  };
  for (const Case& c : kCases) {
    pluginlogger::ScopedCapture cap;
    CommandOutput r = RunPipedCommand(c.first, c.second);
    EXPECT_EQ(r.error.Text(), c.error) << c.name;
    auto logged = cap.With("Shell ");
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(*logged[0].Find("command"), c.failing) << c.name;
    // The first command's standard error is discarded; the second's is the debug message.
    EXPECT_EQ(r.err.find("ignored"), std::string::npos) << c.name;
    if (c.name == "first exits 1") {
      EXPECT_EQ(*logged[0].Find("debug message"), "e2\n");
    }
    // No child is left behind, whatever failed.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
  }
}

TEST(RunPipedCommandTest, LargeOutputThroughThePipe) {
  CommandOutput r = RunPipedCommand(Sh("head -c 8388608 /dev/zero"), Command{"cat", {}});
  EXPECT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.out.size(), 8u * 1024 * 1024);
}

TEST(LookPathTest, SearchesAbsoluteDirectoriesOfPathOnly) {
  TempDir dir;
  WriteText(dir / "vzprog", "#!/bin/sh\n", 0755);
  WriteText(dir / "vzplain", "not executable", 0644);
  {
    ScopedEnv path("PATH", "/nonexistent:" + dir.path());
    base::Result<std::string> found = LookPath("vzprog");
    ASSERT_TRUE(found.ok()) << found.error().Text();
    EXPECT_EQ(*found, dir / "vzprog");
    EXPECT_EQ(LookPath("vzplain").error().Text(), "executable file \"vzplain\" not found in $PATH");
  }
  // The working directory is never searched, whether by "." or by an empty entry.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const char* p : {".", "", ":", "vzdir"}) {
    ScopedEnv path("PATH", p);
    EXPECT_FALSE(LookPath("vzprog").ok()) << "PATH=" << p;
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(*LookPath(dir / "vzprog"), dir / "vzprog");
}

}  // namespace
}  // namespace vezevodu::helper
