#include "tools/testutil/kill_points.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "tools/testutil/test_util.h"

namespace vezevodu::testutil {
namespace {

// Seven file-changing calls, with calls around them that change nothing (a read-only open,
// a read, a close, a write to standard error).
void SevenSteps(const TempDir& dir) {
  const std::string a = dir / "a", b = dir / "b", d = dir / "d";
  const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);  // 1
  (void)!::write(fd, "x", 1);                                                        // 2
  ::fsync(fd);                                                                       // 3
  ::close(fd);
  ::rename(a.c_str(), b.c_str());  // 4
  ::mkdir(d.c_str(), 0755);        // 5
  ::chmod(d.c_str(), 0700);        // 6
  const int ro = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  char byte;
  (void)!::read(ro, &byte, 1);
  ::close(ro);
  (void)!::write(STDERR_FILENO, "", 0);
  ::unlink(b.c_str());  // 7
}

TEST(KillPointsTest, KillsBeforeTheNthFileChangingCall) {
  // What the files are after a kill at step n: steps 1 to n-1 ran, the n-th did not. Without
  // a kill point (0), or with one past the last step, the child runs to its end.
  struct Case {
    int kill_at;
    std::string a, b;  // content, or "<missing>"
    mode_t d;          // mode of d, 0 when missing
  };
  const Case cases[] = {
      {1, "<missing>", "<missing>", 0},
      {2, "", "<missing>", 0},
      {3, "x", "<missing>", 0},
      {4, "x", "<missing>", 0},
      {5, "<missing>", "x", 0},
      {6, "<missing>", "x", 0755},
      {7, "<missing>", "x", 0700},
      {0, "<missing>", "<missing>", 0700},
      {8, "<missing>", "<missing>", 0700},
  };
  constexpr int kSteps = 7;
  ScopedUmask umask(022);
  for (const Case& c : cases) {
    TempDir dir;
    base::Result<KillPointRun> run = RunToKillPoint([&] { SevenSteps(dir); }, c.kill_at);
    if (!run.ok() && PtraceRefused(run.error())) {
      GTEST_SKIP() << "this machine does not let a test trace its child: " << run.error().Text();
    }
    ASSERT_TRUE(run.ok()) << run.error().Text();
    const bool killed = c.kill_at >= 1 && c.kill_at <= kSteps;
    EXPECT_EQ(run->killed, killed) << c.kill_at;
    EXPECT_EQ(run->steps, killed ? c.kill_at : kSteps) << c.kill_at;
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(run->status) && WTERMSIG(run->status) == SIGKILL)
          << c.kill_at << ": " << run->status;
    } else {
      EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0)
          << c.kill_at << ": " << run->status;
    }
    EXPECT_EQ(ReadText(dir / "a"), c.a) << c.kill_at;
    EXPECT_EQ(ReadText(dir / "b"), c.b) << c.kill_at;
    EXPECT_EQ(Exists(dir / "d") ? Lstat(dir / "d").st_mode & 07777 : 0, c.d) << c.kill_at;
  }
}

}  // namespace
}  // namespace vezevodu::testutil
