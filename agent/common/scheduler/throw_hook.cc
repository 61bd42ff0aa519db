// The process's C++ throw entry point, interposed so that a throw on a thread that records
// (ThrowSiteRecording) keeps its stack before the unwinder discards it. Everything else
// goes on to the C++ runtime's own __cxa_throw unchanged.
//
// This file must not include <cxxabi.h>, which declares __cxa_throw with a type_info
// parameter; the ABI passes the same pointer.
#include <dlfcn.h>

#include "agent/common/scheduler/throw_site.h"

namespace {
using CxaThrow = void (*)(void*, void*, void (*)(void*));
}

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  vezevodu::scheduler::internal::RecordThrowSite(object, __builtin_return_address(0));
  static const auto next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  __builtin_unreachable();
}

namespace vezevodu::scheduler::internal {
// Called by the recorder, so that this file (and with it the interposed __cxa_throw) is
// linked wherever recording is used, even into a program with no throw of its own.
bool ThrowHookLinked() { return true; }
}  // namespace vezevodu::scheduler::internal
