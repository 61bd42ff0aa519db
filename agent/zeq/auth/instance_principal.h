// The instance-principal configuration provider: the client core's ConfigurationProvider for
// a process that signs its requests as the compute instance it runs on (region, identity
// certificates and key from the metadata service; security token from the federation).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/zeq/auth/federation_client.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "sdk/common/http.h"
#include "sdk/common/provider.h"
#include "sdk/common/regions.h"

namespace vezevodu::auth {

// What AuthType() always answers with: no delegation token is in use.
inline constexpr std::string_view kAuthTypeUnsupported = "unsupported, keep the interface";
// The key id prefix of requests signed under a security token.
inline constexpr std::string_view kSecurityTokenKeyIDPrefix = "ST$";

// The resources after the metadata base ("<root>/vqt/v2", or "<root>/vqt/v1" after the
// fallback).
inline constexpr std::string_view kRegionPath = "/instance/region";
inline constexpr std::string_view kLeafCertificatePath = "/identity/cert.pem";
inline constexpr std::string_view kLeafPrivateKeyPath = "/identity/key.pem";
inline constexpr std::string_view kIntermediateCertificatePath = "/identity/intermediate.pem";

// The four metadata URLs of the instance-principal provider.
struct InstancePrincipalURLs {
  std::string region;
  std::string leaf_certificate;
  std::string leaf_private_key;
  std::string intermediate_certificate;
};

// The URLs in effect: process-wide, set from the v2 base by every provider construction and
// switched to v1 by its fallback; they stay until the next construction.
InstancePrincipalURLs CurrentInstancePrincipalURLs();

// The key provider: the region and tenancy found at construction, and the federation client.
class InstancePrincipalKeyProvider : public common::KeyProvider {
 public:
  InstancePrincipalKeyProvider(common::Region region, std::shared_ptr<FederationClient> federation,
                               std::string tenancy_id)
      : region_(std::move(region)),
        federation_client_(std::move(federation)),
        tenancy_id_(std::move(tenancy_id)) {}

  // "ST$<security token>"; renews the token when it is missing or due. Error: "failed to get
  // security token: <why>".
  base::Result<std::string> KeyID() override;
  // The session private key of the current token (same renewal). Error: "failed to get
  // private key: <why>".
  base::Result<common::RSAPrivateKey> PrivateRSAKey() override;

  const common::Region& RegionForFederationClient() const { return region_; }
  const std::string& TenancyID() const { return tenancy_id_; }
  const std::shared_ptr<FederationClient>& federation_client() const { return federation_client_; }

 private:
  const common::Region region_;
  const std::shared_ptr<FederationClient> federation_client_;
  const std::string tenancy_id_;
};

// The provider. Its operations may be called from any thread.
class InstancePrincipalConfigurationProvider : public common::ConfigurationProvider {
 public:
  InstancePrincipalConfigurationProvider(std::shared_ptr<InstancePrincipalKeyProvider> key_provider,
                                         std::optional<std::string> region)
      : key_provider_(std::move(key_provider)), region_(std::move(region)) {}

  // Always the error "unsupported, keep the interface": no delegation token is in use.
  base::Result<common::AuthConfig> AuthType() override;
  // Empty, no error.
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> KeyID() override { return key_provider_->KeyID(); }
  base::Result<common::RSAPrivateKey> PrivateRSAKey() override {
    return key_provider_->PrivateRSAKey();
  }
  // The caller's region if one was given, otherwise the region found at construction.
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyXRID() override { return key_provider_->TenancyID(); }
  // Empty, no error.
  base::Result<std::string> UserXRID() override;

  const InstancePrincipalKeyProvider& key_provider() const { return *key_provider_; }

 private:
  const std::shared_ptr<InstancePrincipalKeyProvider> key_provider_;
  const std::optional<std::string> region_;
};

// Seams of the provider for tests; the plugin uses the defaults.
struct InstancePrincipalOptions {
  // Token validity, renewal waits and the "Date" of token requests.
  base::Clock* clock = &base::SystemClock();
  // The session keys (null: fresh 2048-bit keys).
  std::shared_ptr<SessionKeySupplier> session_key_supplier;
};

// Builds the provider: switches on the region core's metadata lookup, resets the URLs to v2,
// reads the region (falling back to v1 for all four URLs only when the v2 region fetch
// answers 404), fetches the leaf certificate and key, takes the tenancy id from the leaf and
// builds the federation client. No token is fetched here. Every metadata request goes
// directly (never through a proxy) and is bounded by kMetadataFetchTimeout. `region` empty:
// Region() answers the instance's region. `modifier` (may be null) adjusts both the
// metadata client and the token client. Error: "failed to create a new key provider for
// instance principal: <why>", where <why> is "failed to modify client: <err>", "failed to
// get the region name from <url>: <err>", "failed to refresh the leaf certificate: <err>" or
// "failed to create federation client: <err>".
base::Result<std::shared_ptr<InstancePrincipalConfigurationProvider>>
NewInstancePrincipalConfigurationProvider(const std::string& region = "",
                                          common::DispatcherModifier modifier = nullptr,
                                          InstancePrincipalOptions options = {});

}  // namespace vezevodu::auth
