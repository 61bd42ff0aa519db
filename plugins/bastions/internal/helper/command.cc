#include "plugins/bastions/internal/helper/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent/common/base/text.h"
#include "plugins/bastions/internal/helper/unique_fd.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

extern char** environ;

namespace vezevodu::helper {

namespace {

constexpr std::string_view kRunNilCommand = "runCommand failure supplied command(s) are nil";
constexpr std::string_view kPipedNilCommand = "runPipedCommand failure supplied command(s) are nil";
constexpr std::string_view kMsgShell = "Shell ";
constexpr std::string_view kMsgPipeSetup =
    "Error setting Command output as piped to another command";
constexpr std::string_view kDevNull = "/dev/null";
// The search path used when the environment has none.
constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Moves a descriptor above the standard three, so that setting up a child's 0, 1 and 2
// can never close or overwrite one of our pipe ends.
base::Error LiftAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return base::PosixError("fcntl", errno);
  fd.reset(lifted);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::PosixError("pipe", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (base::Error e = LiftAboveStdio(p.read)) return e;
  if (base::Error e = LiftAboveStdio(p.write)) return e;
  return p;
}

using Pipes = std::vector<Pipe>;

base::Result<Pipes> MakePipes(int count) {
  Pipes pipes;
  for (int i = 0; i < count; ++i) {
    base::Result<Pipe> p = MakePipe();
    if (!p.ok()) return p.error();
    pipes.push_back(std::move(*p));
  }
  return pipes;
}

// Starts `cmd` with the given descriptors as its standard streams; -1 stands for
// /dev/null. Every other descriptor of the plugin is closed in the child, and signal
// dispositions and the signal mask are reset to the defaults.
base::Result<pid_t> Spawn(const Command& cmd, int in, int out, int err) {
  if (cmd.path.empty()) return base::Error::New("start: no program given");
  std::string program = cmd.path;
  if (program.find('/') == std::string::npos) {
    base::Result<std::string> found = LookPath(program);
    if (!found.ok()) return found.error();
    program = *found;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  const std::string dev_null(kDevNull);
  const int targets[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (targets[target] < 0) {
      ::posix_spawn_file_actions_addopen(&actions, target, dev_null.c_str(),
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, targets[target], target);
    }
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = cmd.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::PosixError("start " + program, rc);
  return pid;
}

// Waits for the child and turns its end into an error: none for exit status 0.
base::Error Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::PosixError("wait", errno);
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? base::Error() : base::Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    return base::Errorf("signal: {}", base::ToLowerASCII(::strsignal(WTERMSIG(status))));
  }
  return base::Errorf("unexpected wait status {}", status);
}

// Reads both descriptors until each reaches its end. Polling both keeps a child that
// fills one pipe from blocking while we wait on the other.
base::Error Drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
  struct Source {
    UniqueFd* fd;
    std::string* sink;
  };
  Source sources[2] = {{&out_fd, &out}, {&err_fd, &err}};
  char buf[65536];
  base::Error failure;
  for (;;) {
    pollfd fds[2];
    int count = 0;
    Source* which[2];
    for (Source& s : sources) {
      if (!s.fd->valid()) continue;
      fds[count] = pollfd{s.fd->get(), POLLIN, 0};
      which[count++] = &s;
    }
    if (count == 0) return failure;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      failure = base::PosixError("poll", errno);
      for (Source& s : sources) s.fd->reset();
      return failure;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        which[i]->sink->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0 && !failure) failure = base::PosixError("read", errno);
        which[i]->fd->reset();
      }
    }
  }
}

void LogShellFailure(const Command& cmd, const base::Error& err, const std::string& debug) {
  pluginlogger::Get().Error(kMsgShell, "command", cmd.Text(), "error", err, "debug message", debug);
}

}  // namespace

std::string Command::Text() const {
  std::string text = path;
  for (const std::string& a : args) {
    text += ' ';
    text += a;
  }
  return text;
}

base::Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return base::Error::New("executable file name is empty");
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return base::Errorf("executable file \"{}\" not found", name);
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? std::string_view(env) : kDefaultSearchPath;
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Errorf("executable file \"{}\" not found in $PATH", name);
}

CommandOutput RunCommand(const Command* command) {
  CommandOutput result;
  if (command == nullptr) {
    result.error = base::Error::New(std::string(kRunNilCommand));
    return result;
  }
  base::Result<Pipes> pipes = MakePipes(2);
  if (!pipes.ok()) {
    result.error = pipes.error();
    LogShellFailure(*command, result.error, result.err);
    return result;
  }
  Pipe* out_pipe = &(*pipes)[0];
  Pipe* err_pipe = &(*pipes)[1];
  base::Result<pid_t> pid = Spawn(*command, -1, out_pipe->write.get(), err_pipe->write.get());
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!pid.ok()) {
    result.error = pid.error();
    LogShellFailure(*command, result.error, result.err);
    return result;
  }
  base::Error drain = Drain(out_pipe->read, result.out, err_pipe->read, result.err);
  result.error = Wait(*pid);
  if (!result.error) result.error = drain;
  if (result.error) LogShellFailure(*command, result.error, result.err);
  return result;
}

CommandOutput RunPipedCommand(const Command* first, const Command* second) {
  CommandOutput result;
  if (first == nullptr || second == nullptr) {
    result.error = base::Error::New(std::string(kPipedNilCommand));
    return result;
  }
  base::Result<Pipes> pipes = MakePipes(3);
  if (!pipes.ok()) {
    result.error = pipes.error();
    pluginlogger::Get().Error(kMsgPipeSetup, "commandOne", first->Text(), "commandTwo",
                              second->Text(), "error", result.error, "debug message", result.err);
    return result;
  }
  Pipe* link = &(*pipes)[0];
  Pipe* out_pipe = &(*pipes)[1];
  Pipe* err_pipe = &(*pipes)[2];

  base::Result<pid_t> first_pid = Spawn(*first, -1, link->write.get(), -1);
  link->write.reset();
  if (!first_pid.ok()) {
    result.error = first_pid.error();
    LogShellFailure(*first, result.error, result.err);
    return result;
  }
  base::Result<pid_t> second_pid =
      Spawn(*second, link->read.get(), out_pipe->write.get(), err_pipe->write.get());
  link->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!second_pid.ok()) {
    // The first program now writes into a pipe nobody reads; it ends on its own (broken
    // pipe or end of input) and is reaped here so that no zombie stays behind.
    (void)Wait(*first_pid);
    result.error = second_pid.error();
    LogShellFailure(*second, result.error, result.err);
    return result;
  }

  base::Error drain = Drain(out_pipe->read, result.out, err_pipe->read, result.err);
  base::Error first_end = Wait(*first_pid);
  base::Error second_end = Wait(*second_pid);
  if (first_end) {
    result.error = first_end;
    LogShellFailure(*first, result.error, result.err);
  } else if (second_end || drain) {
    result.error = second_end ? second_end : drain;
    LogShellFailure(*second, result.error, result.err);
  }
  return result;
}

}  // namespace vezevodu::helper
