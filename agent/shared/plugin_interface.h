// The interface between the host's plugin service and the plugin object: Start, Stop and
// Status as the plugin implements them.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"

namespace vezevodu::shared {

// How a Stop ended: whether the plugin cleaned up after itself, beside the error that is
// reported to the host instead of that outcome (no error when the stop went through).
struct StopOutcome {
  bool cleaned_up = false;
  base::Error error;
};

struct PluginStatus {
  std::string name;
  std::string version;
  std::string status;
  std::vector<std::string> messages;
};

// Implemented by the plugin object. Calls may come from several gRPC threads at once.
class TovrikCloudAgentPlugin {
 public:
  virtual ~TovrikCloudAgentPlugin() = default;
  // Turns the plugin on. The bool is the outcome reported to the host; an error is
  // reported instead of it.
  virtual base::Result<bool> Start() = 0;
  // Turns the plugin off. `cleaned_up` is the outcome reported to the host; an error is
  // reported instead of it.
  virtual StopOutcome Stop() = 0;
  // Name, version, status and messages of the plugin, or an error.
  virtual base::Result<PluginStatus> Status() = 0;
};

}  // namespace vezevodu::shared
