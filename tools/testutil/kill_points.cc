#include "tools/testutil/kill_points.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/base/fd.h"

namespace vezevodu::testutil {
namespace {

// The status of a syscall-stop: PTRACE_O_TRACESYSGOOD sets bit 7 of the SIGTRAP.
constexpr int kSyscallStop = SIGTRAP | 0x80;

bool OpensForChange(uint64_t flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

// Whether descriptor `fd` of thread `tid` is a regular file other than the standard
// streams. Writes to pipes, sockets and devices change no file (the sanitizers' runtimes,
// for one, probe memory by writing it to a pipe).
bool WritesAFile(pid_t tid, uint64_t fd) {
  if (static_cast<int>(fd) <= STDERR_FILENO) return false;
  const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  struct stat st;
  return ::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the call whose number and arguments a syscall-entry stop shows changes a file.
// Numbers that one of the supported architectures lacks (aarch64 has only the *at forms)
// are guarded.
bool ChangesFiles(pid_t tid, uint64_t nr, const uint64_t* args) {
  switch (nr) {
    case SYS_openat:
      return OpensForChange(args[2]);
#ifdef SYS_open
    case SYS_open:
      return OpensForChange(args[1]);
#endif
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_pwritev2:
      return WritesAFile(tid, args[0]);
#ifdef SYS_openat2  // its flags sit in a structure of the tracee: any opening counts
    case SYS_openat2:
#endif
#ifdef SYS_creat
    case SYS_creat:
#endif
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_renameat
    case SYS_renameat:
#endif
#ifdef SYS_link
    case SYS_link:
#endif
#ifdef SYS_symlink
    case SYS_symlink:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
#ifdef SYS_mkdir
    case SYS_mkdir:
#endif
#ifdef SYS_rmdir
    case SYS_rmdir:
#endif
#ifdef SYS_mknod
    case SYS_mknod:
#endif
#ifdef SYS_chmod
    case SYS_chmod:
#endif
#ifdef SYS_chown
    case SYS_chown:
#endif
#ifdef SYS_lchown
    case SYS_lchown:
#endif
#ifdef SYS_fchmodat2
    case SYS_fchmodat2:
#endif
    case SYS_renameat2:
    case SYS_linkat:
    case SYS_symlinkat:
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_mknodat:
    case SYS_fchmod:
    case SYS_fchmodat:
    case SYS_fchown:
    case SYS_fchownat:
    case SYS_truncate:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_copy_file_range:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_syncfs:
    case SYS_sync_file_range:
      return true;
    default:
      return false;
  }
}

// Resumes a stopped thread up to its next system call, delivering `sig` (0 for none). A
// thread that died meanwhile (ESRCH) reports its end to the next wait.
void Resume(pid_t tid, int sig) {
  (void)::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
}

// Kills the child's process and reaps what is left of its process group.
void KillAndReap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  while (::waitpid(-pid, nullptr, __WALL) > 0 || errno == EINTR) {
  }
}

// The child's side, up to the point where the parent traces it: a process group of its
// own, PTRACE_TRACEME (its errno sent down `report` when refused), then a stop that the
// parent waits for.
[[noreturn]] void StartTraced(int report, const std::function<void()>& child) {
  (void)::setpgid(0, 0);
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report);
  ::raise(SIGSTOP);
  child();
  ::_exit(0);
}

}  // namespace

base::Result<KillPointRun> RunToKillPoint(const std::function<void()>& child, int kill_at) {
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return base::PosixError("pipe", errno);
  base::UniqueFd report_in(report_fds[0]);
  base::UniqueFd report_out(report_fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::PosixError("fork", errno);
  if (pid == 0) StartTraced(report_out.get(), child);
  report_out.reset();

  int refused = 0;
  ssize_t got;
  while ((got = ::read(report_in.get(), &refused, sizeof refused)) < 0 && errno == EINTR) {
  }
  int status = 0;
  if (got == static_cast<ssize_t>(sizeof refused)) {
    (void)::waitpid(pid, &status, 0);
    return base::PosixError("ptrace PTRACE_TRACEME", refused);
  }
  pid_t stopped;
  while ((stopped = ::waitpid(pid, &status, __WALL)) < 0 && errno == EINTR) {
  }
  if (stopped != pid || !WIFSTOPPED(status)) {
    KillAndReap(pid);
    return base::Error::New("the traced child did not stop before it started");
  }
  constexpr long kOptions =
      PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(kOptions)) != 0) {
    const int err = errno;
    KillAndReap(pid);
    return base::PosixError("ptrace PTRACE_SETOPTIONS", err);
  }
  Resume(pid, 0);

  KillPointRun run;
  for (;;) {
    const pid_t tid = ::waitpid(-pid, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      KillAndReap(pid);
      return base::PosixError("waitpid", err);
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      // The leader's end is reported after every other thread's.
      if (tid != pid) continue;
      run.status = status;
      return run;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    if (sig == kSyscallStop) {
      __ptrace_syscall_info info{};
      const bool entry =
          ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY;
      if (entry && !run.killed && ChangesFiles(tid, info.entry.nr, info.entry.args) &&
          ++run.steps == kill_at) {
        // Killed in its syscall-entry stop, the thread never runs the call.
        (void)::kill(pid, SIGKILL);
        run.killed = true;
        continue;
      }
      Resume(tid, 0);
    } else if ((status >> 16) != 0 || sig == SIGSTOP) {
      // A clone or exec event, or the first stop of the child or of a new thread.
      Resume(tid, 0);
    } else {
      Resume(tid, sig);
    }
  }
}

bool PtraceRefused(const base::Error& err) { return base::PosixErrno(err) == EPERM; }

}  // namespace vezevodu::testutil
