// The serving process's signal handling: SIGINT counted and ignored, SIGPIPE harmless,
// and a dying process's last words written where the host can read them.
#pragma once

#include "agent/common/pluginserve/json_log.h"

namespace vezevodu::pluginserve {

// Ignores SIGINT from now on and logs each arrival with the running count.
void IgnoreInterrupts(FrameworkLogger* log);
// Broken pipes return an error from the write instead of ending the process; the programs
// the plugin executes still get the default action.
void KeepBrokenPipesHarmless();
// Once standard error is a pipe to the host, a dying process's last words would be lost in
// it: uncaught exceptions and fatal signals are reported on `fd`, the inherited standard
// error, instead.
void ReportDeathsOnInheritedStderr(int fd);

}  // namespace vezevodu::pluginserve
