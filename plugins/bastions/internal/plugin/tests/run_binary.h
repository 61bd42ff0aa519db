// Runs a real binary of the project in a test and collects what it wrote and its status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace vezevodu::plugin::testing {

// Spawns a program with its standard output and standard error each going into a pipe, drains both
// pipes, then collects the exit status. A RunResult whose status is still -1 also results when the
// program could not be spawned, and the test is then marked failed. Lines splits the captured text
// so that a test can check it line by line.
struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// A final newline adds no empty element: "a\nb\n" gives two lines, and empty text gives none.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs `binary` with `args` in `cwd` under exactly `env`, collecting both outputs.
inline RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& cwd) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the copies that adddup2 makes on
  // descriptors 1 and 2 lack the flag and survive the exec.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    return r;
  }
  // Both pipes are watched together, because a child blocked on a full error pipe would never
  // finish its output. The parent's write ends are closed by now, so end of file comes once the
  // child's side is closed.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, though only POLLIN was requested, so the read below gets to
      // see the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace vezevodu::plugin::testing
