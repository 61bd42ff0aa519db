// Stack traces of faults in jobs: taken where the exception was thrown, before the stack is
// unwound to the handler that reports it, and written with function names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vezevodu::scheduler {

using StackFrames = std::vector<void*>;

// While an object of this type lives on a thread, every exception thrown on that thread
// records the stack at its throw point (the throwing function first). Nests.
class ThrowSiteRecording {
 public:
  ThrowSiteRecording();
  ~ThrowSiteRecording();
  ThrowSiteRecording(const ThrowSiteRecording&) = delete;
  ThrowSiteRecording& operator=(const ThrowSiteRecording&) = delete;
};

// Inside a catch block on a recording thread: the stack where the exception being handled
// was thrown. `object` is the caught object's address (its most derived object), or null
// when the handler cannot name it; then the last throw recorded on the thread counts. Falls
// back to the handler's own stack when nothing was recorded for it (an exception thrown
// before recording began).
StackFrames HandledExceptionStack(const void* object);

// The calling thread's stack, its caller first.
StackFrames CurrentStack();

// Inside a catch block: the demangled type of the exception being handled
// ("std::runtime_error"), or "unknown" outside one.
std::string HandledExceptionTypeName();

// One frame per line, "#<n> 0x<address> <function>+0x<offset> (<object file>)", the
// function's name read from the object's dynamic or static symbol table ("??" when neither
// names it), at most `max_bytes` long.
std::string FormatStackTrace(const StackFrames& frames, size_t max_bytes);

}  // namespace vezevodu::scheduler
