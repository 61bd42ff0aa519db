// Regions and endpoints: region keys and identifiers, their realms and second-level domains,
// the lookup that learns unlisted regions from three optional sources, and the builders of
// service endpoints. All tables and flags are guarded by one process-wide lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "sdk/common/http.h"

namespace vezevodu::common {

// A region identifier, e.g. "novaris-aldport-1" (lower case).
using Region = std::string;

// The platform's internal test region: its key is also its identifier; it belongs to no
// realm, so its endpoints use the default realm's domain.
inline constexpr std::string_view kInternalTestRegion = "zqa";
// The default (commercial) realm and its domain.
inline constexpr std::string_view kDefaultRealm = "zc1";
inline constexpr std::string_view kDefaultRealmDomain = "tovrikcloud.com";

// The variable that may hold one region schema as a JSON object.
inline constexpr std::string_view kRegionMetadataEnv = "ZEQ_REGION_METADATA";
// The regions file: <home>/.zeq/regions-config.json, a JSON array of region schemas.
inline constexpr std::string_view kRegionsConfigDir = ".zeq";
inline constexpr std::string_view kRegionsConfigFile = "regions-config.json";
// The metadata service resource with the instance's region schema (version 2 only).
inline constexpr std::string_view kRegionInfoPath = "/instance/regionInfo";

// Turns `text` (a short region key or an identifier, any letter case) into a region
// identifier. An unlisted text is looked up in the regions file (once per process), then in
// ZEQ_REGION_METADATA (once per process), then in the metadata service (when switched on,
// until the first successful fetch); schemas found there are learned for good. Unresolved
// text comes back unchanged (case kept). Never fails.
Region StringToRegion(std::string_view text);

// "<service>.<region>.<second-level domain>".
std::string Endpoint(const Region& region, std::string_view service);

// The template with its first "{serviceEndpointPrefix}", "{region}" and "{secondLevelDomain}"
// replaced (in that order); Endpoint(region, service) for an empty template.
std::string EndpointForTemplate(const Region& region, std::string_view service,
                                std::string_view endpoint_template);

// The domain of the region's realm, or the default realm's domain when the region has none.
std::string SecondLevelDomain(const Region& region);

// Switches on the lookup of unlisted regions in the metadata service (the instance-principal
// provider does this when it is created).
void EnableInstanceMetadataServiceRegionLookup();

// Fetches the region schema text from the metadata service.
using RegionInfoFetcher = std::function<base::Result<std::string>()>;
// Replaces the fetch (null restores the default, GetRegionInfoFromInstanceMetadataServiceProd).
void SetRegionInfoFetcher(RegionInfoFetcher fetcher);

// GET <metadata root>/vqt/v2/instance/regionInfo with "Authorization: Bearer Tovrik", directly
// (never through a proxy: a proxy would answer with its own host's region), 10 seconds
// overall, through `dispatcher` (default: NewInstanceMetadataDispatcher). Errors: "Failed to
// call instance metadata service. Error: <why>", "Failed to get region information from
// response body. Error: <why>", "HTTP Get failed: URL: <url>, Status: <200 OK>, Message:
// <body>".
base::Result<std::string> GetRegionInfoFromInstanceMetadataServiceProd(
    std::shared_ptr<HTTPRequestDispatcher> dispatcher = nullptr);

// Tests only: the built-in tables, the initial flags and the default fetch again.
void ResetRegionsForTesting();
// Tests only: the home directory for the regions file instead of the user database's
// (nullopt restores the normal lookup).
void SetHomeDirectoryForTesting(std::optional<std::string> home);

}  // namespace vezevodu::common
