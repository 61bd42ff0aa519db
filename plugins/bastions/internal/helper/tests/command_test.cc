#include "plugins/bastions/internal/helper/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/test_util.h"
#include "tools/testutil/threads.h"

namespace vezevodu::helper {
namespace {

using testutil::kAnnUid;
using testutil::MakeDir;
using testutil::ReadText;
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

// True once no process `pid` runs any more (gone, or a zombie waiting for its parent).
bool Gone(pid_t pid) {
  return testutil::WaitUntil(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const size_t close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
}

TEST(CommandDeadlineTest, OverdueProgramsAndWhatTheyStartedAreKilledAndReaped) {
  // Each script writes the process id of something that would outlive the command into
  // the pid file and then hangs in some way.
  TempDir dir;
  const std::string pid_file = dir / "pid";
  struct Case {
    std::string name;
    Command first;
    std::optional<Command> second;  // a pipeline when set
    std::string error;
    std::string failing;  // the command named in the log entry
  };
  const Command hang = Sh("echo $$ >" + pid_file + "; echo partial; exec sleep 60");
  // Exits at once, but a program it started keeps the output open.
  const Command leave_child = Sh("sleep 60 & echo $! >" + pid_file + "; echo started");
  // Closes its output and then hangs: only the end of the process tells.
  const Command hang_silently = Sh("echo $$ >" + pid_file + "; exec >&- 2>&-; exec sleep 60");
  const Case kCases[] = {
      {"hangs", hang, std::nullopt, "killed after its deadline of 200ms", hang.Text()},
      {"leaves a program behind", leave_child, std::nullopt, "killed after its deadline of 200ms",
       leave_child.Text()},
      {"hangs with its output closed", hang_silently, std::nullopt,
       "killed after its deadline of 200ms", hang_silently.Text()},
      {"first of a pipeline hangs", hang, Command{"cat", {}}, "killed after its deadline of 200ms",
       hang.Text()},
      {"second of a pipeline hangs", Sh("echo data"),
       Sh("echo $$ >" + pid_file + "; exec sleep 60"), "killed after its deadline of 200ms",
       Sh("echo $$ >" + pid_file + "; exec sleep 60").Text()},
  };
  ScopedCommandDeadlineForTesting deadline(std::chrono::milliseconds(200));
  for (const Case& c : kCases) {
    pluginlogger::ScopedCapture cap;
    std::remove(pid_file.c_str());
    const auto start = std::chrono::steady_clock::now();
    CommandOutput r = c.second ? RunPipedCommand(c.first, *c.second) : RunCommand(c.first);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.error.Text(), c.error) << c.name;
    // Far from the 60 s the programs asked for; the bound only tells a hang from a kill.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
    auto logged = cap.With("Shell ");
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(*logged[0].Find("command"), c.failing) << c.name;
    EXPECT_EQ(*logged[0].Find("error"), c.error) << c.name;
    if (c.name == "hangs") {
      EXPECT_EQ(r.out, "partial\n");
    }
    // Every child was reaped, and what they started is gone too.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    const std::string left = ReadText(pid_file);
    ASSERT_NE(left, "<missing>") << c.name;
    EXPECT_TRUE(Gone(std::stoi(left))) << c.name << ": pid " << left;
  }
}

TEST(CommandDeadlineTest, ProgramsWithinTheDeadlineAreUntouched) {
  ScopedCommandDeadlineForTesting deadline(std::chrono::seconds(5));
  pluginlogger::ScopedCapture cap;
  CommandOutput r = RunCommand(Sh("sleep 0.1; echo done"));
  EXPECT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.out, "done\n");
  r = RunPipedCommand(Sh("sleep 0.1; echo a:b"), Command{"cut", {"-d", ":", "-f", "2"}});
  EXPECT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.out, "b\n");
  EXPECT_TRUE(cap.entries().empty());
}

TEST(LookPathTest, OnlyDirectoriesThatOnlyRootCanChangeAreSearched) {
  TempDir dir;
  // The program is in the directory under test and, as a fallback, in a trusted one
  // later on the search path.
  MakeDir(dir / "trusted", 0755);
  WriteText(dir / "trusted/vzprog", "#!/bin/sh\n", 0755);
  struct Case {
    std::string name;
    mode_t mode;
    uid_t uid;
    bool used;
  };
  const Case kCases[] = {
      {"root 0755", 0755, 0, true},
      {"root 0711", 0711, 0, true},
      {"root, group-writable", 0775, 0, false},
      {"root, world-writable", 0757, 0, false},
      {"root, world-writable with sticky bit", 01777, 0, false},
      {"a user's own", 0755, kAnnUid, false},
      {"a user's own, read-only", 0555, kAnnUid, false},
  };
  for (const Case& c : kCases) {
    const std::string tested = dir / ("d" + std::to_string(&c - kCases));
    MakeDir(tested, 0755);
    WriteText(tested + "/vzprog", "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chmod(tested.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(tested.c_str(), c.uid, c.uid), 0);
    pluginlogger::ScopedCapture cap(logger::Level::kDebug);
    ScopedEnv path("PATH", tested + ":" + (dir / "trusted"));
    base::Result<std::string> found = LookPath("vzprog");
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().Text();
    EXPECT_EQ(*found, c.used ? tested + "/vzprog" : dir / "trusted/vzprog") << c.name;
    auto skipped =
        cap.With("Skipped a search path directory that root does not own or others can write");
    if (c.used) {
      EXPECT_TRUE(skipped.empty()) << c.name;
    } else {
      ASSERT_EQ(skipped.size(), 1u) << c.name;
      EXPECT_EQ(*skipped[0].Find("directory"), tested) << c.name;
      EXPECT_EQ(skipped[0].level, logger::Level::kDebug) << c.name;
    }
  }
}

TEST(LookPathTest, EntriesThatAreNoAbsoluteDirectoryAreSkippedWithADebugLine) {
  TempDir dir;
  MakeDir(dir / "trusted", 0755);
  WriteText(dir / "trusted/vzprog", "#!/bin/sh\n", 0755);
  WriteText(dir / "plain", "", 0644);
  const std::string kEntries[] = {"", ".", "bin", dir / "missing", dir / "plain"};
  for (const std::string& entry : kEntries) {
    pluginlogger::ScopedCapture cap(logger::Level::kDebug);
    ScopedEnv path("PATH", entry + ":" + (dir / "trusted"));
    base::Result<std::string> found = LookPath("vzprog");
    ASSERT_TRUE(found.ok()) << entry << ": " << found.error().Text();
    EXPECT_EQ(*found, dir / "trusted/vzprog") << entry;
    auto skipped =
        cap.With("Skipped a search path entry that is not an absolute path to a directory");
    ASSERT_EQ(skipped.size(), 1u) << "entry \"" << entry << "\"";
    EXPECT_EQ(*skipped[0].Find("entry"), entry);
    EXPECT_EQ(skipped[0].level, logger::Level::kDebug);
  }
}

TEST(LookPathTest, ProgramsOfAnUntrustedDirectoryAreNeverRun) {
  // A fake grep early on the search path, in a directory a user owns: the command runs
  // the real one, or fails when there is none.
  TempDir dir;
  MakeDir(dir / "bin", 0755, kAnnUid, kAnnUid);
  WriteText(dir / "bin/vzonly", "#!/bin/sh\necho fake\n", 0755);
  WriteText(dir / "bin/printf", "#!/bin/sh\necho fake\n", 0755);
  ScopedEnv path("PATH", (dir / "bin") + ":/usr/bin:/bin");
  pluginlogger::ScopedCapture cap;
  CommandOutput r = RunCommand(Command{"printf", {"real"}});
  EXPECT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.out, "real");
  r = RunCommand(Command{"vzonly", {}});
  EXPECT_EQ(r.error.Text(), "executable file \"vzonly\" not found in $PATH");
}

}  // namespace
}  // namespace vezevodu::helper
