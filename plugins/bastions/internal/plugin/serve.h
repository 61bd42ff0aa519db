// Serving the bastions plugin: the last steps of start-up, from the scheduler to serving.
#pragma once

#include "agent/common/pluginserve/cookie.h"

namespace vezevodu::plugin {

// Creates the scheduler and the BastionsPlugin over it, registers the plugin under
// "AgentPlugin" and serves it with `handshake` until the host ends serving, which ends the
// process with status 0 at once, whatever Start, Stop or workflow run is still going.
// Returns only when serving could not begin; may end the process itself as Serve
// describes.
void ServeBastionsPlugin(const pluginserve::HandshakeConfig& handshake);

}  // namespace vezevodu::plugin
