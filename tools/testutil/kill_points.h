// Kill points: runs a child process under ptrace and kills it right before one of the system
// calls by which it changes files, so that a test can cut a writer short at each step of its
// work instead of after a timed sleep.
#pragma once

#include <functional>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::testutil {

// How a traced child ended.
struct KillPointRun {
  // The file-changing system calls that the child entered. When it was killed, the last of
  // them is the one it was stopped at, which never ran.
  int steps = 0;
  // True when the child was stopped at the requested step and killed there.
  bool killed = false;
  // The child's wait status.
  int status = 0;
};

// Forks a child that runs `child` (which may exec another program) and then _exit(0), with
// all its threads traced. With `kill_at` 0 the child runs to its end and the result counts
// its steps; with `kill_at` n it is stopped as it enters its n-th file-changing system call
// and killed with SIGKILL: calls 1 to n-1 took effect, the n-th did not. A run from the same
// state that makes the same calls is thus cut short at the same step every time.
//
// File-changing calls: opening with write access, O_CREAT or O_TRUNC; writes to regular
// files on descriptors other than 0 to 2 (the standard streams carry logs); fsync,
// fdatasync, syncfs, sync_file_range; truncation and fallocate; renames, links, unlinks,
// mkdir, rmdir, mknod; chmod and chown in all their forms.
//
// Processes that the child starts (fork, vfork, posix_spawn) are not traced and their calls
// are not counted; an exec of the child itself is followed. The child is put in a process
// group of its own, which the waits are limited to. If the test process dies, the kernel
// kills the child.
//
// Errors: a PosixError from fork, pipe, ptrace or waitpid; ptrace refused (a yama
// ptrace_scope of 3, a seccomp filter) is EPERM, see PtraceRefused.
base::Result<KillPointRun> RunToKillPoint(const std::function<void()>& child, int kill_at);

// True when `err` says that this machine does not let the test trace its child.
bool PtraceRefused(const base::Error& err);

}  // namespace vezevodu::testutil
