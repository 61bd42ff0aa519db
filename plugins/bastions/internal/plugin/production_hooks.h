// The lifecycle hooks of the real plugin: instance-principal authentication and the two
// service clients.
#pragma once

#include "plugins/bastions/internal/plugin/bastions_plugin.h"

namespace vezevodu::plugin {

LifecycleHooks ProductionLifecycleHooks();

}  // namespace vezevodu::plugin
