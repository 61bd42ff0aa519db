// Helpers for tests that must know where another thread of the test process is.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace vezevodu::testutil {

// The kernel's id of the calling thread.
pid_t ThisThreadId();

// Polls `done` every `every` until it holds, for at most `limit`; true unless the time ran
// out. A condition that is costly to check (a request, a file read) takes a longer period.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(1));

// Waits (at most 10 s) until thread `tid` of this process sleeps in the kernel, as a thread
// blocked on a lock or a condition does, or until `done` holds (when given). True unless the
// time ran out.
bool WaitUntilThreadSleeps(pid_t tid, const std::function<bool()>& done = {});

}  // namespace vezevodu::testutil
