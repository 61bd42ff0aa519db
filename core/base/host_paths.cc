/*
 * An atomic pointer selects the path set that readers get: the static defaults or a live
 * override's own copy, whose destructor restores the pointer saved before it.
 */
#include "core/base/host_paths.h"

#include <atomic>

namespace vezevodu::base {

namespace {
const HostPaths kDefaults;
std::atomic<const HostPaths*> g_paths{&kDefaults};
}  // namespace

const HostPaths& GetHostPaths() { return *g_paths.load(std::memory_order_acquire); }

ScopedHostPathsForTesting::ScopedHostPathsForTesting(HostPaths paths)
    : previous_(g_paths.load()), paths_(std::move(paths)) {
  g_paths.store(&paths_);
}

// Nested overrides must end in reverse order, or the pointer is left on a destroyed object's
// paths.
ScopedHostPathsForTesting::~ScopedHostPathsForTesting() { g_paths.store(previous_); }

}  // namespace vezevodu::base
