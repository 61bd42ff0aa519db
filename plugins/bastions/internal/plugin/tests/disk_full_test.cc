// Workflow iterations while the file systems of the users' keys and of the sessions
// collection are full (no block left, or no inode left): nothing is half-written, an ended
// session's key is still revoked (its line disabled in place, without new space) and
// reported deleted, grants that need space are reported as failed, and the first iteration
// after space is freed converges (the disabled entry tidied away).
//
// Each test mounts small tmpfs file systems over its own directories. The mounts live in a
// private mount namespace that main() enters while the process is still single-threaded,
// so they vanish with the process and are never seen by the rest of the machine. Without
// root or namespaces the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "plugins/bastions/internal/journal/journal.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "plugins/bastions/internal/plugin/tests/host_fixture.h"
#include "plugins/bastions/internal/plugin/workflow.h"
#include "plugins/bastions/internal/sessionrecordwrapper/collection_file.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::plugin {
namespace {

namespace fs = std::filesystem;
using testutil::ReadText;

// Why mounting is not possible here; empty when main() entered a private mount namespace.
std::string g_no_mounts = "main() did not run";

constexpr std::string_view kOwnLines =
    "# my own keys\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn me@laptop\n";

// Another user of the file system: its fillers belong to them, not to the session's user.
constexpr uid_t kOtherUid = testing::kUserId + 1;

// Writes into `path` until the file system has no room left.
void Fill(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(512, 'x');
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
  }
  // What is left is smaller than a chunk: fill it byte by byte.
  while (std::fwrite("x", 1, 1, f) == 1) {
  }
  std::fclose(f);
  ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
}

// Leaves the tmpfs at `mount` without a free inode: lowers its inode limit to a few above
// what it uses, then creates empty files in `dir` until none is left. Returns the files.
std::vector<fs::path> FillInodes(const fs::path& mount, const fs::path& dir) {
  std::vector<fs::path> made;
  struct statfs st {};
  EXPECT_EQ(::statfs(mount.c_str(), &st), 0);
  const std::string opts = "nr_inodes=" + std::to_string(st.f_files - st.f_ffree + 4);
  EXPECT_EQ(
      ::mount("tmpfs", mount.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, opts.c_str()), 0)
      << std::strerror(errno);
  for (int i = 0;; ++i) {
    const fs::path p = dir / ("other-" + std::to_string(i));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      EXPECT_EQ(errno, ENOSPC) << p;
      break;
    }
    EXPECT_EQ(::fchown(fd, kOtherUid, kOtherUid), 0);
    ::close(fd);
    made.push_back(p);
  }
  return made;
}

class DiskFullTest : public testing::FakeServicesFixture {
 protected:
  void SetUp() override {
    if (!g_no_mounts.empty()) GTEST_SKIP() << g_no_mounts;
    FakeServicesFixture::SetUp();
    state_ = dir_ / "state";
    fs::create_directories(state_);
    Mount(home_, "size=64k,mode=0755,uid=" + std::to_string(testing::kUserId) +
                     ",gid=" + std::to_string(testing::kUserId));
    Mount(state_, "size=64k,mode=0755");
    if (HasFatalFailure() || IsSkipped()) return;
    host_->WriteKeysFile(testing::kUser, kOwnLines);
  }
  void TearDown() override {
    for (const fs::path& m : mounted_) ::umount2(m.c_str(), MNT_DETACH);
    if (!dir_.empty()) FakeServicesFixture::TearDown();
  }

  void Mount(const fs::path& at, const std::string& options) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs at " << at << ": " << std::strerror(errno);
    }
    mounted_.push_back(at);
  }

  fs::path state_;
  std::vector<fs::path> mounted_;
};

// s1 is installed; then the service ends s1 and starts s2 while one or both file systems
// are full: the keys' file system without a block (or, where the file system counts them,
// without an inode) left by another user's files.
TEST_F(DiskFullTest, IterationOnFullFileSystemsThenConverges) {
  enum class Keys { kSpace, kNoBlock, kNoInode };
  struct Case {
    std::string name;
    Keys keys;
    bool state_full;
  };
  const Case cases[] = {
      {"keys full", Keys::kNoBlock, false},
      {"keys out of inodes", Keys::kNoInode, false},
      {"collection full", Keys::kSpace, true},
      {"both full", Keys::kNoBlock, true},
  };
  const fs::path keys = home_ / ".ssh/authorized_keys";
  for (const Case& c : cases) {
    pluginlogger::ScopedCapture cap;
    reports_.clear();
    fs::remove(map_file_);
    fs::remove(map_file_ + "_backup");
    std::ofstream(keys, std::ios::binary | std::ios::trunc) << kOwnLines;
    AgentWorkflow w = Workflow();
    listed_ = {{Session("s1")}, "1"};
    w.Run();
    ASSERT_TRUE(HasKey("s1")) << c.name;
    const std::string keys_before = ReadText(keys);
    const std::string stored_before = ReadText(map_file_);

    auto ended = Session("s1");
    ended.DesiredSessionState = "TERMINATE";
    listed_ = {{ended, Session("s2")}, "2"};
    std::vector<fs::path> inode_fillers;
    if (c.keys == Keys::kNoBlock) Fill(home_ / "filler");
    if (c.keys == Keys::kNoInode) inode_fillers = FillInodes(home_, home_);
    if (c.state_full) Fill(state_ / "filler");
    w.Run();

    if (c.keys != Keys::kSpace) {
      // The key line disabled where it lies: one "#" over its first byte, nothing else.
      std::string disabled = keys_before;
      const size_t line = disabled.rfind("\nssh-rsa AAAAB3NzaC1yc2Es1");
      ASSERT_NE(line, std::string::npos) << c.name;
      disabled[line + 1] = '#';
      EXPECT_EQ(ReadText(keys), disabled) << c.name;
      // The log says whose key stopped letting whom in.
      const auto off = cap.With(
          "No space to rewrite authorizedKeysFile: the session's key line disabled in place, to "
          "be tidied by a later edit of the file");
      ASSERT_EQ(off.size(), 1u) << c.name;
      EXPECT_EQ(*off[0].Find("sessionId"), "s1") << c.name;
      EXPECT_EQ(*off[0].Find("username"), testing::kUser) << c.name;
      EXPECT_EQ(*off[0].Find("keyType"), "ssh-rsa") << c.name;  // a key too short to decode
      EXPECT_EQ(*off[0].Find("fingerprint"), "<nil>") << c.name;
      EXPECT_FALSE(HasKey("s1")) << c.name;
      EXPECT_FALSE(fs::exists(journal::TempPath(keys.string()))) << c.name;
      EXPECT_EQ(Reported("s1"), "DELETED 0000") << c.name;
      EXPECT_EQ(Reported("s2"), "FAILED 10002") << c.name;
    } else {
      EXPECT_EQ(ReadText(keys), std::string(kOwnLines) + "\n#s2\nssh-rsa AAAAB3NzaC1yc2Es2")
          << c.name;
      EXPECT_EQ(Reported("s1"), "DELETED 0000") << c.name;
      EXPECT_EQ(Reported("s2"), "ACTIVE 0000") << c.name;
    }
    if (c.state_full) {
      EXPECT_EQ(ReadText(map_file_), stored_before) << c.name << ": the collection file changed";
      EXPECT_FALSE(fs::exists(map_file_ + "_temp")) << c.name;
      EXPECT_TRUE(cap.Has("Encountered error when updating session record on disk")) << c.name;
    }
    EXPECT_TRUE(sessionrecordwrapper::ReadSessionsCollectionFromDisk(map_file_).ok()) << c.name;

    fs::remove(home_ / "filler");
    for (const fs::path& p : inode_fillers) fs::remove(p);
    if (c.keys == Keys::kNoInode) {
      ASSERT_EQ(::mount("tmpfs", home_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                        "nr_inodes=4096"),
                0)
          << std::strerror(errno);
    }
    fs::remove(state_ / "filler");
    listed_.transaction_id = "3";
    w.Run();
    EXPECT_EQ(ReadText(keys), std::string(kOwnLines) + "\n#s2\nssh-rsa AAAAB3NzaC1yc2Es2")
        << c.name << ": did not converge";
    auto stored = sessionrecordwrapper::ReadSessionsCollectionFromDisk(map_file_);
    ASSERT_TRUE(stored.ok()) << c.name;
    EXPECT_EQ(stored->SessionRecords->at("s1").CurrentState, "DELETED") << c.name;
    EXPECT_EQ(stored->SessionRecords->at("s2").CurrentState, "ACTIVE") << c.name;
  }
}

}  // namespace
}  // namespace vezevodu::plugin

int main(int argc, char** argv) {
  // Entering a mount namespace needs a single-threaded process: do it before anything
  // starts a thread.
  if (::geteuid() != 0) {
    vezevodu::plugin::g_no_mounts = "needs root to mount file systems";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    vezevodu::plugin::g_no_mounts =
        std::string("cannot enter a mount namespace: ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    vezevodu::plugin::g_no_mounts =
        std::string("cannot make the mounts private: ") + std::strerror(errno);
  } else {
    vezevodu::plugin::g_no_mounts.clear();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
