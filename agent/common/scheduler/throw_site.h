// Between the interposed __cxa_throw and the stack trace code (not for other callers).
#pragma once

namespace vezevodu::scheduler::internal {

// Called on every throw with the return address into the throwing function; records the
// stack from that frame on when the thread records. Never allocates and never throws.
void RecordThrowSite(const void* object, const void* thrower) noexcept;

// Defined beside the interposed __cxa_throw; calling it links that file.
bool ThrowHookLinked();

}  // namespace vezevodu::scheduler::internal
