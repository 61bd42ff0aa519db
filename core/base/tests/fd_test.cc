/*
 * Exercises descriptor ownership, complete writes, pipes and file reading against real kernel
 * objects. Pipes stand in for slow or full outputs, and a temporary directory holds the files.
 * Whether a descriptor was closed is judged by asking the kernel about its number after the owner
 * has let go of it.
 */
#include "core/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/error.h"
#include "core/base/sanitizer.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::base {
namespace {

// Reads what is waiting in a pipe's read end.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The write end is still open, so an empty pipe never reports end of file; the loop ends
    // because the non-blocking read fails instead.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class WriteFullyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      // The ends stay at -1 when the pipe could not be made, and there is nothing to close then.
      if (fd >= 0) ::close(fd);
    }
  }
  int fds_[2] = {-1, -1};
};

TEST_F(WriteFullyTest, WritesEverything) {
  // Starts at a wrong value, so the check below proves that an empty write sets the count to 0.
  size_t written = 99;
  EXPECT_EQ(WriteFully(fds_[1], "", &written), 0);
  EXPECT_EQ(written, 0u);
  // Small enough for the pipe's buffer, so one thread can write it all and read it afterwards.
  const std::string text(1000, 'x');
  EXPECT_EQ(WriteFully(fds_[1], text, &written), 0);
  EXPECT_EQ(written, text.size());
  EXPECT_EQ(Drain(fds_[0]), text);
}

TEST_F(WriteFullyTest, ReportsTheFailureAndWhatWasWrittenBeforeIt) {
  // A full non-blocking pipe takes part of the text, then refuses the rest.
  const int capacity = ::fcntl(fds_[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // With a capacity of 65536 the text has 65546 bytes: the pipe takes the first 65536, and the
  // last ten meet EAGAIN.
  const std::string text(static_cast<size_t>(capacity) + 10, 'y');
  size_t written = 0;
  EXPECT_EQ(WriteFully(fds_[1], text, &written), EAGAIN);
  EXPECT_EQ(written, static_cast<size_t>(capacity));
  EXPECT_EQ(WriteFully(-1, "z"), EBADF);
}

// Asking for the descriptor flags changes nothing and fails on a number that is not open. The
// answer means something only while no other code reuses the number.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndHandsOwnershipOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c;
    c = std::move(b);
    // Two moves have passed and the descriptor is still open, so neither emptied owner closed it.
    EXPECT_TRUE(IsOpen(fds[0]));
    UniqueFd d(fds[1]);
    const int released = d.release();
    // After the release `d` owns nothing, so the number can go to `c` without being closed twice
    // at the end of the block.
    EXPECT_EQ(released, fds[1]);
    c.reset(released);  // closes fds[0], owns fds[1]
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
  }
  EXPECT_FALSE(IsOpen(fds[1]));
}

TEST(OpenPipeTest, ConnectedEndsClosedOnExecAndWithTheOwner) {
  int ends[2];
  {
    Result<Pipe> pipe = OpenPipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
    // The bare numbers are kept to look them up once the owner is gone.
    ends[0] = pipe->read.get();
    ends[1] = pipe->write.get();
    for (int fd : ends) EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
    ASSERT_EQ(WriteFully(pipe->write.get(), "through"), 0);
    // The reader sees end of file only when the write end is closed; otherwise the read below
    // would wait forever.
    pipe->write.reset();
    EXPECT_EQ(*ReadFdToString(pipe->read.get(), "pipe"), "through");
  }
  for (int fd : ends) EXPECT_FALSE(IsOpen(fd)) << fd;
}

TEST(OpenPipeTest, WithoutFreeDescriptorsTheErrorNamesThePipe) {
#if defined(VZ_ADDRESS_SANITIZER)
  // The sanitizers' runtime probes memory through a pipe of its own when it checks a
  // virtual call: without free descriptors it takes every object for invalid. The plain
  // and ThreadSanitizer builds run this test.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // A soft limit of 0 refuses new descriptors but leaves the open ones usable. The hard limit
  // stays, so the soft one can be raised again.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  Result<Pipe> pipe = OpenPipe();
  // Restored before the expectations, so a failing one is reported with descriptors available
  // again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(pipe.error().Text(), "pipe: Too many open files");
  EXPECT_EQ(PosixErrno(pipe.error()), EMFILE);
}

class ReadFileToStringTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
};

TEST_F(ReadFileToStringTest, WholeContentsAndFailures) {
  const std::string big(20000, 'b');  // more than one read
  const std::string path = dir_.Write("f", big);
  EXPECT_EQ(*ReadFileToString(path), big);
  // The limit is inclusive: a file of exactly that size passes, and one byte less, as in the table
  // below, gives EFBIG.
  EXPECT_EQ(*ReadFileToString(path, big.size()), big);
  EXPECT_EQ(*ReadFileToString(dir_.Write("empty", ""), 0), "");

  struct Case {
    std::string name;
    Result<std::string> got;
    std::string text;
    int err;
  };
  const std::string missing = dir_ / "missing";
  const Case kCases[] = {
      {"missing", ReadFileToString(missing), "open " + missing + ": No such file or directory",
       ENOENT},
      {"directory", ReadFileToString(dir_.path()), "read " + dir_.path() + ": Is a directory",
       EISDIR},
      {"above the limit", ReadFileToString(path, big.size() - 1),
       "read " + path + ": file is larger than 19999 bytes", EFBIG},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.got.error().Text(), c.text) << c.name;
    EXPECT_EQ(PosixErrno(c.got.error()), c.err) << c.name;
  }
}

TEST_F(ReadFileToStringTest, ReadFdToStringReadsFromTheCurrentOffset) {
  UniqueFd fd(::open(dir_.Write("f", "head:tail").c_str(), O_RDONLY | O_CLOEXEC));
  // Skips "head:", which is five bytes long.
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(*ReadFdToString(fd.get(), "f"), "tail");
  EXPECT_EQ(ReadFdToString(-1, "nothing").error().Text(), "read nothing: Bad file descriptor");
}

}  // namespace
}  // namespace vezevodu::base
