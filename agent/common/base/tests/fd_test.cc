/*
 * Checks the whole-write loop against a real pipe: the fixture opens a fresh pair for each test,
 * which writes to fds_[1] and may read back from fds_[0].
 */
#include "agent/common/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vezevodu::base {
namespace {

// Reads what is waiting in a pipe's read end.
std::string Drain(int fd) {
  // The pipe is non-blocking, so once it is empty read fails with EAGAIN instead of waiting; end
  // of file and errors end the loop alike.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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
      if (fd >= 0) ::close(fd);
    }
  }
  // -1 marks an end that was never opened, which TearDown must not close.
  int fds_[2] = {-1, -1};
};

TEST_F(WriteFullyTest, WritesEverything) {
  // Starts at 99 so that the 0 below proves an empty text still stores its count.
  size_t written = 99;
  EXPECT_EQ(WriteFully(fds_[1], "", &written), 0);
  EXPECT_EQ(written, 0u);
  const std::string text(1000, 'x');
  EXPECT_EQ(WriteFully(fds_[1], text, &written), 0);
  EXPECT_EQ(written, text.size());
  EXPECT_EQ(Drain(fds_[0]), text);
}

TEST_F(WriteFullyTest, ReportsTheFailureAndWhatWasWrittenBeforeIt) {
  // A full non-blocking pipe takes part of the text, then refuses the rest.
  const int capacity = ::fcntl(fds_[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string text(static_cast<size_t>(capacity) + 10, 'y');
  size_t written = 0;
  EXPECT_EQ(WriteFully(fds_[1], text, &written), EAGAIN);
  EXPECT_EQ(written, static_cast<size_t>(capacity));
  EXPECT_EQ(WriteFully(-1, "z"), EBADF);
}

}  // namespace
}  // namespace vezevodu::base
