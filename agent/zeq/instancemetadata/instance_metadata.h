// Reads the instance's own metadata document from the instance metadata service (version 2
// first, version 1 as the fallback), keeps the raw bytes for a minute and decodes them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "sdk/common/http.h"

namespace vezevodu::instancemetadata {

// The document's resource below the version prefix.
inline constexpr std::string_view kInstanceEndpoint = "instance/";
// The overall limit of one request to the service (connection, headers and body).
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
// How long fetched bytes are served from the cache.
inline constexpr base::Duration kCacheLifetime = std::chrono::seconds(60);

// One entry of "pluginsConfig".
struct PluginsConfig {
  std::string Name;          // "name"
  std::string DesiredState;  // "desiredState"
  bool operator==(const PluginsConfig&) const = default;
};

// The document's "agentConfig" object (the host agent's settings for this instance).
struct AgentConfig {
  bool MonitoringDisabled = false;                             // "monitoringDisabled"
  bool ManagementDisabled = false;                             // "managementDisabled"
  bool AllPluginsDisabled = false;                             // "allPluginsDisabled"
  std::vector<instancemetadata::PluginsConfig> PluginsConfig;  // "pluginsConfig"
  bool operator==(const AgentConfig&) const = default;
};

// The document's "regionInfo" object.
struct RegionInfo {
  std::string RealmKey;              // "realmKey"
  std::string RealmDomainComponent;  // "realmDomainComponent"
  std::string RegionKey;             // "regionKey"
  std::string RegionIdentifier;      // "regionIdentifier"
  bool operator==(const RegionInfo&) const = default;
};

// The instance document. Missing text members are empty; the two objects are absent when
// missing.
struct InstanceMetadata {
  std::string AvailabilityDomain;                            // "availabilityDomain"
  std::string FaultDomain;                                   // "faultDomain"
  std::string CompartmentID;                                 // "compartmentId"
  std::string ID;                                            // "id"
  std::string Image;                                         // "image"
  std::string Region;                                        // "region"
  std::string CanonicalRegionName;                           // "canonicalRegionName"
  std::string Shape;                                         // "shape"
  std::string State;                                         // "state"
  std::string InstancePoolID;                                // "instancePoolId"
  std::string DedicatedVmHostId;                             // "dedicatedVmHostId"
  std::string DisplayName;                                   // "displayName"
  std::string HostName;                                      // "hostname"
  std::optional<instancemetadata::AgentConfig> AgentConfig;  // "agentConfig"
  std::optional<instancemetadata::RegionInfo> RegionInfo;    // "regionInfo"
  std::map<std::string, std::string> FreeformTags;           // "freeformTags"
  std::string ZeqAdName;                                     // "zeqAdName"
  bool operator==(const InstanceMetadata&) const = default;
};

// Decodes a document into `record` the way a JSON decoder fills an existing value: member
// names match without regard to letter case; a missing member or a null text leaves its
// field as it was; null for "agentConfig", "regionInfo" or "freeformTags" clears it; an
// object member is decoded into the existing object (created when absent); "freeformTags"
// entries are added to the existing ones; "pluginsConfig" is replaced as a whole. A member
// of the wrong kind is skipped and the first such error returned after the others are read.
// Syntax errors leave `record` untouched.
base::Error DecodeInstanceMetadata(std::string_view document, InstanceMetadata& record);

// The module-wide metadata file: when set, BaseClient::Get reads the document from this
// file instead of the service. Empty (the service) by default; nothing in the plugin sets it.
void SetMetadataFilePath(std::string path);
std::string MetadataFilePath();

// The raw document that BaseClient::Get gives: the bytes of the last successful fetch
// (empty when there was none) beside the failure of the read or refresh that should have
// renewed them (no error when they are fresh).
struct MetadataBytes {
  std::string bytes;
  base::Error error;
};

// Fetches the document and caches the raw bytes. Not safe for concurrent use.
class BaseClient {
 public:
  // `transport` is wrapped so that every request goes directly (never through a proxy) and
  // is limited to kRequestTimeout; null means the default HTTP transport with its own
  // connection pool. `clock` measures the cache lifetime and must outlive the client.
  BaseClient(base::Clock& clock, std::shared_ptr<common::HTTPRequestDispatcher> transport);

  // The raw document: from the metadata file when one is set (read once and then kept for
  // good); otherwise the cached bytes while they are younger than kCacheLifetime, else a
  // refresh. A failed refresh returns its error together with the bytes of the last
  // successful fetch (empty when there was none).
  MetadataBytes Get();

 private:
  base::Error Refresh();
  base::Result<common::ResponsePtr> Fetch(const std::string& base, bool with_authorization);
  MetadataBytes ReadFromFile(const std::string& path);

  base::Clock* clock_;
  base::TimePoint expiry_time_;
  std::shared_ptr<common::HTTPRequestDispatcher> http_client_;
  std::string imds_endpoint_ = std::string(kInstanceEndpoint);
  std::string metadata_;
  bool read_from_file_ = false;
};

// A BaseClient that decodes the document into one record, kept across calls.
class Client : public BaseClient {
 public:
  using BaseClient::BaseClient;

  // The decoded document. Each call decodes into the same record, so members missing from a
  // newer document keep their earlier values. Fails with the fetch error when there are no
  // bytes at all, or with the decode error (also written to the plain logger). A refresh
  // error is dropped when stale bytes were available and decoded.
  base::Result<InstanceMetadata> Get();

 private:
  std::optional<InstanceMetadata> instance_metadata_;
};

// A client over the default transport: requests direct, 10 s each, nothing cached.
std::unique_ptr<Client> NewClient();
// The same on another clock and transport (tests).
std::unique_ptr<Client> NewClient(base::Clock& clock,
                                  std::shared_ptr<common::HTTPRequestDispatcher> transport);

}  // namespace vezevodu::instancemetadata
