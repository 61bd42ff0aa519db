#include "plugins/bastions/internal/plugin/production_hooks.h"

namespace vezevodu::plugin {

LifecycleHooks ProductionLifecycleHooks() {
  LifecycleHooks h;
  h.instance_principal_provider = []() -> base::Result<std::shared_ptr<void>> {
    return base::Error::New("instance principal authentication is not wired in yet");
  };
  h.data_plane_client = [](const std::shared_ptr<void>&) -> base::Result<GetSessionsCall> {
    return base::Error::New("data plane client is not wired in yet");
  };
  h.control_plane_client = [](const std::shared_ptr<void>&) -> base::Result<PutReportsCall> {
    return base::Error::New("control plane client is not wired in yet");
  };
  return h;
}

}  // namespace vezevodu::plugin
