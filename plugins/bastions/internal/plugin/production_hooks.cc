/*
 * Builds the set of callables through which the plugin reaches its provider and its two services,
 * each step handing back an error value instead of going on. The two client hooks take a
 * configuration provider and return a call object that already holds its client, so building a
 * client and using it fail separately.
 */
#include "plugins/bastions/internal/plugin/production_hooks.h"

#include "agent/zeq/auth/instance_principal.h"
#include "plugins/bastions/internal/clientwrapper/client/client.h"
#include "plugins/bastions/internal/clientwrapper/wrappers.h"

namespace vezevodu::plugin {

LifecycleHooks ProductionLifecycleHooks() {
  LifecycleHooks h;
  // No region given (the instance's own) and no request modifier.
  h.instance_principal_provider =
      []() -> base::Result<std::shared_ptr<common::ConfigurationProvider>> {
    auto provider = auth::NewInstancePrincipalConfigurationProvider();
    if (!provider.ok()) return provider.error();
    return std::shared_ptr<common::ConfigurationProvider>(*provider);
  };
  h.data_plane_client =
      [](const std::shared_ptr<common::ConfigurationProvider>& p) -> base::Result<GetSessionsCall> {
    auto dp = client::GetDataPlaneClient(p);
    if (!dp.ok()) return dp.error();
    // The client moves into the returned call and is used again by each fetch, while the breakers
    // stay the caller's and come in by reference.
    return GetSessionsCall([dp = std::move(dp).value()](
                               breaker::CircuitBreakers& breakers) -> base::Result<ListedSessions> {
      // Stays empty unless GetSessionDetails fills it in; a failed listing returns only its error,
      // so any offset is dropped then.
      std::optional<base::Duration> offset;
      auto listed = clientwrapper::GetSessionDetails(dp, breakers, base::SystemClock(), &offset);
      if (!listed.ok()) return listed.error();
      return ListedSessions{std::move(listed->Items), std::move(listed->TransactionId), offset};
    });
  };
  h.control_plane_client =
      [](const std::shared_ptr<common::ConfigurationProvider>& p) -> base::Result<PutReportsCall> {
    auto cp = client::GetControlPlaneClient(p);
    if (!cp.ok()) return cp.error();
    return PutReportsCall(
        [cp = std::move(cp).value()](
            breaker::CircuitBreakers& breakers,
            const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>& reports) {
          // The result goes back unchanged, so a failed report reaches the caller as it is.
          return clientwrapper::PutUpdateSessions(cp, reports, breakers);
        });
  };
  return h;
}

}  // namespace vezevodu::plugin
