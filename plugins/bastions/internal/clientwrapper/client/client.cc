#include "plugins/bastions/internal/clientwrapper/client/client.h"

#include "agent/common/clients/clients.h"
#include "agent/zeq/instancemetadata/instance_metadata.h"
#include "core/base/text.h"
#include "plugins/bastions/internal/configuration/flags.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "sdk/common/regions.h"

namespace vezevodu::client {

namespace {

constexpr std::string_view kDataPlaneCreateFailed =
    "Failed to create data plane client with error: ";
constexpr std::string_view kControlPlaneCreateFailed =
    "Failed to create control plane client with error: ";
constexpr std::string_view kInstanceRegionFailed = "Failure in get instance region error: ";

// The steps both factories share once the client is built: the development switch, or the
// instance region's override.
template <class Client>
base::Result<Client> PickEndpoint(Client client, std::string_view test_region_endpoint) {
  if (configuration::GetFlags().dev) {
    client.host = std::string(kDevelopmentEndpoint);
    return client;
  }
  // The client's host already follows the provider's region; the override is decided by the
  // canonical region in the instance document, and without it the client is not used.
  base::Result<std::string> region = GetInstanceRegion();
  if (!region.ok()) {
    pluginlogger::Get().Error(std::string(kInstanceRegionFailed) + region.error().Text());
    return region.error();
  }
  if (IsInternalTestRegion(*region)) client.host = std::string(test_region_endpoint);
  return client;
}

}  // namespace

bool IsInternalTestRegion(std::string_view region) {
  // The test region's key is also its identifier.
  return base::EqualFoldASCII(region, common::kInternalTestRegion);
}

base::Result<bastionsdpsdk::TargetHostsClient> GetDataPlaneClient(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  auto made = bastionsdpsdk::NewTargetHostsClientWithConfigurationProvider(std::move(provider));
  if (!made.ok()) {
    pluginlogger::Get().Error(std::string(kDataPlaneCreateFailed) + made.error().Text());
    return made.error();
  }
  return PickEndpoint(std::move(made).value(), kTestRegionDataPlaneEndpoint);
}

base::Result<bastionssdk::BastionsInternalClient> GetControlPlaneClient(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  auto made = bastionssdk::NewBastionsInternalClientWithConfigurationProvider(std::move(provider));
  if (!made.ok()) {
    pluginlogger::Get().Error(std::string(kControlPlaneCreateFailed) + made.error().Text());
    return made.error();
  }
  return PickEndpoint(std::move(made).value(), kTestRegionControlPlaneEndpoint);
}

base::Result<std::string> GetInstanceRegion() {
  std::unique_ptr<instancemetadata::Client> metadata = instancemetadata::NewClient();
  base::Result<instancemetadata::InstanceMetadata> document = clients::GetMetadata(metadata.get());
  if (!document.ok()) return document.error();
  return document->CanonicalRegionName;
}

}  // namespace vezevodu::client
