// Builds the plugin's two session service clients and picks their endpoints: the region's,
// the local development service, or the internal test region's pre-production services.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"
#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"
#include "core/base/result.h"
#include "sdk/common/provider.h"

namespace vezevodu::client {

// The endpoint of both clients under the "dev" switch: a plain-HTTP service on this host.
inline constexpr std::string_view kDevelopmentEndpoint = "http://localhost:8081";
// The pre-production endpoints used on an instance of the internal test region.
inline constexpr std::string_view kTestRegionDataPlaneEndpoint =
    "https://host-sessions-preprod.zqa.tovrik.tovrikcloud.com";
inline constexpr std::string_view kTestRegionControlPlaneEndpoint =
    "https://bastion-internal-preprod.zqa.tovrik.tovrikcloud.com";

// True for the internal test region's key or identifier, in any letter case.
bool IsInternalTestRegion(std::string_view region);

// The data-plane client over `provider` (the provider is checked, which may exchange a
// token). Under the "dev" switch its host is kDevelopmentEndpoint; otherwise the instance's
// canonical region is read from the instance metadata service and, for the internal test
// region, the host becomes kTestRegionDataPlaneEndpoint. Errors: the construction error,
// logged as "Failed to create data plane client with error: <error>"; the metadata error,
// logged as "Failure in get instance region error: <error>".
base::Result<bastionsdpsdk::TargetHostsClient> GetDataPlaneClient(
    std::shared_ptr<common::ConfigurationProvider> provider);

// The control-plane client, as GetDataPlaneClient (kTestRegionControlPlaneEndpoint; the
// construction error is logged as "Failed to create control plane client with error: ").
base::Result<bastionssdk::BastionsInternalClient> GetControlPlaneClient(
    std::shared_ptr<common::ConfigurationProvider> provider);

// The instance's canonical region name from a fresh instance metadata client, or its error.
base::Result<std::string> GetInstanceRegion();

}  // namespace vezevodu::client
