// Between the interposed __cxa_throw and the stack trace code (not for other callers).
#pragma once

namespace vezevodu::scheduler::internal {

// Called on every throw; records the stack when the thread records. Never allocates and
// never throws.
void RecordThrowSite(const void* object) noexcept;

// Defined beside the interposed __cxa_throw; calling it links that file.
bool ThrowHookLinked();

}  // namespace vezevodu::scheduler::internal
