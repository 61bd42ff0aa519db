#include "plugins/bastions/internal/helper/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "core/base/fd.h"
#include "core/base/text.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

extern char** environ;

namespace vezevodu::helper {

using base::UniqueFd;

namespace {

constexpr std::string_view kRunNilCommand = "runCommand failure supplied command(s) are nil";
constexpr std::string_view kPipedNilCommand = "runPipedCommand failure supplied command(s) are nil";
constexpr std::string_view kMsgShell = "Shell ";
constexpr std::string_view kMsgPipeSetup =
    "Error setting Command output as piped to another command";
constexpr std::string_view kMsgSkippedSearchDir =
    "Skipped a search path directory that root does not own or others can write";
constexpr std::string_view kMsgSkippedSearchEntry =
    "Skipped a search path entry that is not an absolute path to a directory";
constexpr std::string_view kDevNull = "/dev/null";
// The search path used when the environment has none.
constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::atomic<std::chrono::nanoseconds> g_deadline{kCommandDeadline};

base::Error DeadlineError() {
  return base::Errorf("killed after its deadline of {}", base::FormatDuration(g_deadline.load()));
}

// A directory programs may be taken from: owned by root, and writable by nobody else
// (no write bit for group or others, whatever the sticky bit says). Symbolic links are
// followed: what counts is the directory the lookup reads.
bool IsTrustedSearchDir(const std::string& dir) {
  struct stat st;
  // An empty or relative entry names a directory relative to wherever the process is.
  if (dir.empty() || dir.front() != '/' || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    pluginlogger::Get().Debug(kMsgSkippedSearchEntry, "entry", dir);
    return false;
  }
  if (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  pluginlogger::Get().Debug(kMsgSkippedSearchDir, "directory", dir);
  return false;
}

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

// A started program: its process id and, where the kernel offers one, a descriptor that
// becomes readable when it ends. It is reaped only by Reap: until then even an ended
// program keeps its process id, and with it the id of its process group, from being reused.
struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool ended = false;    // seen ending before the deadline (not reaped yet)
  bool overdue = false;  // still running, or holding the output open, at the deadline
  base::Error end;       // set by Reap
};

// Starts `cmd` with the given descriptors as its standard streams; -1 stands for
// /dev/null. The program leads a new process group. Every other descriptor of the plugin
// is closed in the child, and signal dispositions and the signal mask are reset to the
// defaults.
base::Result<Child> Spawn(const Command& cmd, int in, int out, int err) {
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
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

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
  Child child;
  child.pid = pid;
  // Without pidfd support the end is looked for by polling (see Supervise).
  child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return child;
}

// True once the program has ended; it stays a zombie until Reap.
bool HasEnded(const Child& child) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: nothing left to wait for
  }
  return info.si_pid == child.pid;
}

// Waits for the (ended or killed) program and turns its end into an error: none for exit
// status 0.
base::Error Reap(pid_t pid) {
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

struct Source {
  UniqueFd* fd;
  std::string* sink;
};

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineFromNow() {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(g_deadline.load());
}

// Reads every source until its end and waits until every child has ended, or until the
// deadline. `sources` carry the output of the last child. At the deadline the process
// group of every child that has not ended is killed, and when the output is still open
// every child's group (whatever a program started holds our pipes open and goes with its
// group). Then the pipes are closed and every child is
// reaped; Child::end and Child::overdue tell how each one went. Polling both pipes keeps
// a child that fills one from blocking while we wait on the other. Returns a failure to
// read or poll.
base::Error Supervise(std::span<Child> children, std::span<Source> sources,
                      Clock::time_point deadline) {
  // A child without a pidfd is looked at every few milliseconds.
  constexpr int kEndPollMillis = 5;
  char buf[65536];
  base::Error failure;
  bool overdue = false;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Source*> readers;
    std::vector<Child*> watched;
    for (Source& s : sources) {
      if (!s.fd->valid()) continue;
      fds.push_back(pollfd{s.fd->get(), POLLIN, 0});
      readers.push_back(&s);
    }
    bool unwatched = false;
    for (Child& c : children) {
      if (c.ended) continue;
      if (c.pidfd.valid()) {
        fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
        watched.push_back(&c);
      } else {
        unwatched = true;
      }
    }
    if (fds.empty() && !unwatched) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      overdue = true;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (unwatched) wait = std::min<decltype(wait)>(wait, kEndPollMillis);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = base::PosixError("poll", errno);
      break;
    }
    for (size_t i = 0; i < readers.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        readers[i]->sink->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0 && !failure) failure = base::PosixError("read", errno);
        readers[i]->fd->reset();
      }
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if (fds[readers.size() + i].revents != 0) watched[i]->ended = HasEnded(*watched[i]);
    }
    if (unwatched) {
      for (Child& c : children) {
        if (!c.ended && !c.pidfd.valid()) c.ended = HasEnded(c);
      }
    }
  }
  bool output_open = false;
  for (Source& s : sources) output_open = output_open || s.fd->valid();
  for (Child& c : children) {
    if (overdue && (!c.ended || output_open)) {
      // The output read is the last program's: when it is still open, that program's
      // command has not finished, even if the program itself has ended.
      c.overdue = !c.ended || &c == &children.back();
      // The group first, then the program itself in case it left its group. Its process
      // id is still reserved (not reaped), so neither can reach an unrelated process.
      ::kill(-c.pid, SIGKILL);
      ::kill(c.pid, SIGKILL);
    }
  }
  for (Source& s : sources) s.fd->reset();
  for (Child& c : children) {
    c.end = Reap(c.pid);
    c.pidfd.reset();
  }
  return failure;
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
    if (IsTrustedSearchDir(std::string(dir))) {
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
  const Clock::time_point deadline = DeadlineFromNow();
  base::Result<Pipes> pipes = MakePipes(2);
  if (!pipes.ok()) {
    result.error = pipes.error();
    LogShellFailure(*command, result.error, result.err);
    return result;
  }
  Pipe* out_pipe = &(*pipes)[0];
  Pipe* err_pipe = &(*pipes)[1];
  base::Result<Child> child = Spawn(*command, -1, out_pipe->write.get(), err_pipe->write.get());
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!child.ok()) {
    result.error = child.error();
    LogShellFailure(*command, result.error, result.err);
    return result;
  }
  Source sources[2] = {{&out_pipe->read, &result.out}, {&err_pipe->read, &result.err}};
  base::Error drain = Supervise(std::span(&*child, 1), sources, deadline);
  result.error = child->overdue ? DeadlineError() : child->end;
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
  const Clock::time_point deadline = DeadlineFromNow();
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

  base::Result<Child> first_child = Spawn(*first, -1, link->write.get(), -1);
  link->write.reset();
  if (!first_child.ok()) {
    result.error = first_child.error();
    LogShellFailure(*first, result.error, result.err);
    return result;
  }
  base::Result<Child> second_child =
      Spawn(*second, link->read.get(), out_pipe->write.get(), err_pipe->write.get());
  link->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!second_child.ok()) {
    // The first program now writes into a pipe nobody reads; it ends on its own (broken
    // pipe or end of input), or at the deadline, and is reaped so that no zombie stays.
    (void)Supervise(std::span(&*first_child, 1), {}, deadline);
    result.error = second_child.error();
    LogShellFailure(*second, result.error, result.err);
    return result;
  }

  Child children[2] = {std::move(*first_child), std::move(*second_child)};
  Source sources[2] = {{&out_pipe->read, &result.out}, {&err_pipe->read, &result.err}};
  base::Error drain = Supervise(children, sources, deadline);
  const auto end_of = [](const Child& c) { return c.overdue ? DeadlineError() : c.end; };
  const base::Error first_end = end_of(children[0]);
  const base::Error second_end = end_of(children[1]);
  if (first_end) {
    result.error = first_end;
    LogShellFailure(*first, result.error, result.err);
  } else if (second_end || drain) {
    result.error = second_end ? second_end : drain;
    LogShellFailure(*second, result.error, result.err);
  }
  return result;
}

ScopedCommandDeadlineForTesting::ScopedCommandDeadlineForTesting(std::chrono::nanoseconds deadline)
    : previous_(g_deadline.exchange(deadline)) {}

ScopedCommandDeadlineForTesting::~ScopedCommandDeadlineForTesting() { g_deadline.store(previous_); }

}  // namespace vezevodu::helper
