// Helpers for tests that must know where another thread of the test process is.
#pragma once

#include <sys/types.h>

#include <functional>

namespace vezevodu::testutil {

// The kernel's id of the calling thread.
pid_t ThisThreadId();

// Polls `done` until it holds, at most 10 s; true unless the time ran out.
bool WaitUntil(const std::function<bool()>& done);

// Waits (at most 10 s) until thread `tid` of this process sleeps in the kernel, as a thread
// blocked on a lock or a condition does, or until `done` holds (when given). True unless the
// time ran out.
bool WaitUntilThreadSleeps(pid_t tid, const std::function<bool()>& done = {});

}  // namespace vezevodu::testutil
