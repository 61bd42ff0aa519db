// Disabling lines in place, the removal's way out when the file system has no block or inode
// left for the journal: on small tmpfs file systems, with space, full of blocks and out of
// inodes, and cut short at each of its file-changing steps (tools/testutil/kill_points.h).
//
// The mounts live in a private mount namespace that main() enters while the process is still
// single-threaded, so they vanish with the process and are never seen by the rest of the
// machine. Without root or namespaces the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "plugins/bastions/internal/journal/journal.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "tools/testutil/kill_points.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::journal {
namespace {

using testutil::Exists;
using testutil::kAnnUid;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Why mounting is not possible here; empty when main() entered a private mount namespace.
std::string g_no_mounts = "main() did not run";

// The user's own lines and two session entries, the second with CRLF line ends.
constexpr std::string_view kOwn = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn ann@laptop\n";
constexpr std::string_view kEntries =
    "\n#xrid1.session.a\nssh-rsa AAAAB3NzaC1yc2EAAAAK1 k1\r\n#xrid1.session.b\r\n"
    "ssh-rsa AAAAB3NzaC1yc2EAAAAK2 k2";

// The lines that begin with "ssh-rsa", or with "#sh-rsa" once disabled: the sessions' key
// lines.
std::vector<size_t> KeyLines(const std::string& content) {
  std::vector<size_t> out;
  for (size_t at = 0; (at = content.find("sh-rsa", at)) != std::string::npos; ++at) {
    if (at == 0) continue;
    const size_t line = at - 1;
    if ((content[line] == 's' || content[line] == '#') &&
        (line == 0 || content[line - 1] == '\n')) {
      out.push_back(line);
    }
  }
  return out;
}

// `content` with "#" over the first byte of the lines at `at`.
std::string Disabled(std::string content, const std::vector<size_t>& at) {
  for (size_t i : at) content[i] = '#';
  return content;
}

class NoSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_no_mounts.empty()) GTEST_SKIP() << g_no_mounts;
  }
  void TearDown() override {
    if (mounted_) ::umount2(fs_.c_str(), MNT_DETACH);
  }

  // A fresh tmpfs with `options`, holding ann's keys file (mode 0600) and its backup.
  void MountWithKeys(const std::string& options) {
    if (mounted_) ::umount2(fs_.c_str(), MNT_DETACH);
    mounted_ = false;
    ASSERT_EQ(::mkdir(fs_.c_str(), 0755) == 0 || errno == EEXIST, true);
    if (::mount("tmpfs", fs_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs at " << fs_ << ": " << std::strerror(errno);
    }
    mounted_ = true;
    WriteText(path_, content_, 0600);
    ASSERT_EQ(::chown(path_.c_str(), kAnnUid, kAnnUid), 0);
  }

  // Uses up what `what` names: "blocks" (a filler file), "inodes" (empty files), or nothing.
  void Fill(const std::string& what) {
    if (what == "blocks") {
      const int fd = ::open((fs_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string chunk(4096, 'x');
      off_t off = 0;
      for (size_t n = chunk.size(); n > 0; n /= 2) {
        while (::pwrite(fd, chunk.data(), n, off) == static_cast<ssize_t>(n)) off += n;
      }
      ::close(fd);
    } else if (what == "inodes") {
      for (int i = 0;; ++i) {
        const int fd = ::open((fs_ + "/f" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
          ASSERT_EQ(errno, ENOSPC);
          break;
        }
        ::close(fd);
      }
    }
  }

  TempDir dir_;
  std::string fs_ = dir_ / "fs";
  std::string path_ = fs_ + "/authorized_keys";
  std::string content_ = std::string(kOwn) + std::string(kEntries);
  bool mounted_ = false;
};

struct Space {
  std::string name;
  std::string options;
  std::string fill;
};

const Space kSpaces[] = {
    {"space left", "size=256k,mode=0755", ""},
    {"no block left", "size=64k,mode=0755", "blocks"},
    {"no inode left", "size=256k,nr_inodes=16,mode=0755", "inodes"},
};

TEST_F(NoSpaceTest, KeyLinesAreDisabledInPlaceWithOrWithoutSpace) {
  const std::vector<size_t> keys = KeyLines(content_);
  ASSERT_EQ(keys.size(), 2u);
  for (const Space& sp : kSpaces) {
    MountWithKeys(sp.options);
    if (IsSkipped() || HasFatalFailure()) return;
    Fill(sp.fill);
    // The journal needs a block or an inode it cannot get.
    base::Error journaled = SafeEditFile(path_, [](const std::string& c) {
      return base::Result<std::optional<std::string>>(std::optional<std::string>(c + "\n"));
    });
    EXPECT_EQ(IsOutOfSpace(journaled), !sp.fill.empty()) << sp.name << ": " << journaled.Text();
    EXPECT_EQ(ReadText(path_), sp.fill.empty() ? content_ + "\n" : content_) << sp.name;
    WriteText(path_, content_, 0600);

    pluginlogger::ScopedCapture cap;
    const struct stat before = testutil::Lstat(path_);
    base::Result<size_t> n = DisableLinesInPlace(path_, KeyLines);
    ASSERT_TRUE(n.ok()) << sp.name << ": " << n.error().Text();
    EXPECT_EQ(*n, 2u) << sp.name;
    EXPECT_EQ(ReadText(path_), Disabled(content_, keys)) << sp.name;
    const struct stat after = testutil::Lstat(path_);
    EXPECT_EQ(after.st_ino, before.st_ino) << sp.name;
    EXPECT_EQ(after.st_size, before.st_size) << sp.name;
    EXPECT_EQ(after.st_uid, kAnnUid) << sp.name;
    EXPECT_EQ(after.st_mode & 07777, 0600u) << sp.name;
    EXPECT_TRUE(cap.Has("No space for the journal: disabled lines of the file in place"))
        << sp.name;
    // A second call finds them disabled and writes nothing.
    n = DisableLinesInPlace(path_, KeyLines);
    ASSERT_TRUE(n.ok()) << sp.name;
    EXPECT_EQ(*n, 2u) << sp.name;
    EXPECT_EQ(testutil::Lstat(path_).st_mtim.tv_nsec, after.st_mtim.tv_nsec) << sp.name;
    // Nothing chosen, nothing written; an offset inside a line is not a line.
    n = DisableLinesInPlace(path_, [](const std::string&) { return std::vector<size_t>{3}; });
    ASSERT_TRUE(n.ok()) << sp.name;
    EXPECT_EQ(*n, 0u) << sp.name;
    EXPECT_EQ(ReadText(path_), Disabled(content_, keys)) << sp.name;
    EXPECT_FALSE(Exists(TempPath(path_))) << sp.name;
  }
}

// Killed before each file-changing step, with or without space: every key line is either as
// it was or disabled, every other byte as it was, and the size unchanged. A run to the end
// disables both.
TEST_F(NoSpaceTest, ACrashAtEachStepLeavesEachLineEnabledOrDisabled) {
  const std::vector<size_t> keys = KeyLines(content_);
  for (const Space& sp : kSpaces) {
    MountWithKeys(sp.options);
    if (IsSkipped() || HasFatalFailure()) return;
    Fill(sp.fill);
    const auto run = [&](int kill_at) {
      // Back to the enabled lines without allocating: same size, written over.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, content_.data(), content_.size(), 0),
                static_cast<ssize_t>(content_.size()));
      ::close(fd);
      return testutil::RunToKillPoint([&] { (void)DisableLinesInPlace(path_, KeyLines); }, kill_at);
    };
    base::Result<testutil::KillPointRun> counted = run(0);
    if (!counted.ok() && testutil::PtraceRefused(counted.error())) {
      GTEST_SKIP() << "this machine does not let a test trace its child: "
                   << counted.error().Text();
    }
    ASSERT_TRUE(counted.ok()) << counted.error().Text();
    EXPECT_EQ(ReadText(path_), Disabled(content_, keys)) << sp.name;
    // Opening P for writing, one byte per key line, the fsync.
    ASSERT_EQ(counted->steps, 4) << sp.name;
    std::vector<std::string> seen;
    for (int kill_at = 1; kill_at <= counted->steps; ++kill_at) {
      base::Result<testutil::KillPointRun> r = run(kill_at);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      ASSERT_TRUE(r->killed) << sp.name << ": step " << kill_at;
      const std::string now = ReadText(path_);
      ASSERT_EQ(now.size(), content_.size()) << sp.name << ": step " << kill_at;
      for (size_t i = 0; i < now.size(); ++i) {
        const bool key_start = std::find(keys.begin(), keys.end(), i) != keys.end();
        if (now[i] == content_[i] || (key_start && now[i] == '#')) continue;
        ADD_FAILURE() << sp.name << ": step " << kill_at << ": byte " << i << " torn";
        break;
      }
      seen.push_back(now);
    }
    // Before the first write nothing changed; before the fsync both lines were written.
    EXPECT_EQ(seen[1], content_) << sp.name;
    EXPECT_EQ(seen[2], Disabled(content_, {keys[0]})) << sp.name;
    EXPECT_EQ(seen[3], Disabled(content_, keys)) << sp.name;
  }
}

}  // namespace
}  // namespace vezevodu::journal

int main(int argc, char** argv) {
  // Entering a mount namespace needs a single-threaded process: do it before anything
  // starts a thread.
  if (::geteuid() != 0) {
    vezevodu::journal::g_no_mounts = "needs root to mount file systems";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    vezevodu::journal::g_no_mounts =
        std::string("cannot enter a mount namespace: ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    vezevodu::journal::g_no_mounts =
        std::string("cannot make the mounts private: ") + std::strerror(errno);
  } else {
    vezevodu::journal::g_no_mounts.clear();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
