// The agent's entry points to its instance metadata client.
#pragma once

#include "agent/zeq/instancemetadata/instance_metadata.h"
#include "core/base/result.h"

namespace vezevodu::clients {

// The decoded instance document from `c` (see instancemetadata::Client::Get). A null client
// fails with "instance metadata c is null".
base::Result<instancemetadata::InstanceMetadata> GetMetadata(instancemetadata::Client* c);

}  // namespace vezevodu::clients
