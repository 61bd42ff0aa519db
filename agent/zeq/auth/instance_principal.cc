/*
 * Builds a configuration provider that signs requests as the compute instance. Construction resets
 * the shared metadata URLs, reads the region, which may switch those URLs to v1, then fetches the
 * leaf certificate, takes the tenancy from it and creates the federation client. That order
 * matters, because the certificate URLs are read only after the region step has settled the
 * version. Later KeyID and PrivateRSAKey calls go through the key provider to the federation
 * client, which obtains the token on first use.
 */
#include "agent/zeq/auth/instance_principal.h"

#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/imds.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::auth {

namespace {

constexpr int kStatusNotFound = 404;
constexpr std::string_view kWhitespace = " \t\r\n";

// Guards the object behind URLs(); take it before using the reference that URLs() returns.
std::mutex g_urls_mu;
InstancePrincipalURLs& URLs() {
  // Allocated once and not deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static auto* urls = new InstancePrincipalURLs();
  return *urls;
}

// The values are matched to the struct by position. All four members are strings, so reordering
// them in the struct without reordering them here would still compile and mix up the URLs.
InstancePrincipalURLs URLsFromBase(const std::string& base) {
  return InstancePrincipalURLs{
      base + std::string(kRegionPath),
      base + std::string(kLeafCertificatePath),
      base + std::string(kLeafPrivateKeyPath),
      base + std::string(kIntermediateCertificatePath),
  };
}

void SetURLs(InstancePrincipalURLs urls) {
  std::lock_guard lock(g_urls_mu);
  URLs() = std::move(urls);
}

// For "\tabc\n" the first kept index is 1 and the last is 3, giving length 3 - 1 + 1 = 3 and
// "abc". The result is a view into `s` and is valid only as long as that text.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhitespace);
  // Text of whitespace only ends here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

// Reads the region at `url`; a 404 of the v2 region URL switches all four URLs to v1 and
// reads the v1 region URL instead (no further fallback). `url` ends as the URL last read.
base::Result<common::Region> GetRegionForFederationClient(common::HTTPRequestDispatcher& dispatcher,
                                                          std::string& url) {
  auto fetched = HttpGet(dispatcher, url);
  if (!fetched.error) {
    // A line feed after the name is not part of it.
    const std::string_view text = Trim(fetched.body);
    if (text.empty()) return base::Error::New("the metadata service answered an empty region");
    return common::StringToRegion(text);
  }
  const std::string v2_region_url = URLsFromBase(common::InstanceMetadataV2Base()).region;
  // The URL comparison limits the fallback to one step: after the switch `url` holds the v1
  // address, so a second 404 falls through to the error. Other statuses and failed connections do
  // not switch versions.
  if (fetched.status_code == kStatusNotFound && url == v2_region_url) {
    const std::string v1_base = common::InstanceMetadataV1Base();
    common::Logf("Falling back to {} to try again...\n", v1_base);
    InstancePrincipalURLs v1 = URLsFromBase(v1_base);
    // Copied before SetURLs takes the struct by move.
    url = v1.region;
    SetURLs(std::move(v1));
    return GetRegionForFederationClient(dispatcher, url);
  }
  return fetched.error;
}

base::Result<std::shared_ptr<InstancePrincipalKeyProvider>> NewInstancePrincipalKeyProvider(
    const common::DispatcherModifier& modifier, const InstancePrincipalOptions& options) {
  // Starts again from v2 even if an earlier construction in this process fell back to v1.
  SetURLs(URLsFromBase(common::InstanceMetadataV2Base()));

  // The platform client without an overall limit of its own, the caller's modifier, and
  // then the wrapper that makes every request direct and bounded, whatever the modifier
  // returned.
  common::DispatcherOptions unbounded;
  unbounded.timeout = base::Duration::zero();
  // Used twice: here for the metadata client and below for the token client, so the modifier runs
  // once on each dispatcher.
  DispatcherModifiers modifiers;
  if (modifier) modifiers.push_back(modifier);
  auto modified = ApplyDispatcherModifiers(common::NewDefaultDispatcher(unbounded), modifiers);
  if (!modified.ok()) {
    return base::Wrapf(modified.error(), "failed to modify client: {}", modified.error());
  }
  std::shared_ptr<common::HTTPRequestDispatcher> dispatcher =
      common::NewInstanceMetadataDispatcher(kMetadataFetchTimeout, std::move(modified).value());

  // A local copy that the region read may overwrite, so the error below names the URL that was
  // tried last.
  std::string region_url = CurrentInstancePrincipalURLs().region;
  auto region = GetRegionForFederationClient(*dispatcher, region_url);
  if (!region.ok()) {
    base::Error err = base::Wrapf(region.error(), "failed to get the region name from {}: {}",
                                  region_url, region.error());
    common::Logf("{}\n", err);
    return err;
  }

  // Read again only now, because the region step may have replaced all four URLs; a copy taken
  // earlier could still point at v2.
  const InstancePrincipalURLs urls = CurrentInstancePrincipalURLs();
  auto leaf = std::make_shared<URLBasedX509CertificateRetriever>(
      urls.leaf_certificate, urls.leaf_private_key, "", dispatcher);
  // The second argument, the key URL, is empty: only the leaf key signs, and the intermediate is
  // sent as a certificate alone.
  auto intermediate = std::make_shared<URLBasedX509CertificateRetriever>(
      urls.intermediate_certificate, "", "", dispatcher);
  // The tenancy is read from the fetched leaf, so this refresh has to succeed first.
  if (base::Error err = leaf->Refresh()) {
    return base::Wrapf(err, "failed to refresh the leaf certificate: {}", err);
  }
  // The token exchange fetches the intermediate certificate; the federation client checks the
  // tenancy again at every renewal.
  std::string tenancy_id = TenancyIDFromCertificate(leaf->Certificate());

  FederationClientOptions federation_options;
  federation_options.clock = options.clock;
  federation_options.session_key_supplier = options.session_key_supplier;
  // Takes a copy of tenancy_id, which is moved into the key provider further down.
  auto federation = X509FederationClient::New(*region, tenancy_id, leaf, {intermediate}, modifiers,
                                              std::move(federation_options));
  if (!federation.ok()) {
    return base::Wrapf(federation.error(), "failed to create federation client: {}",
                       federation.error());
  }
  return std::make_shared<InstancePrincipalKeyProvider>(*region, std::move(federation).value(),
                                                        std::move(tenancy_id));
}

}  // namespace

// Returns a copy made under the lock, so a later fallback or construction does not change what the
// caller holds.
InstancePrincipalURLs CurrentInstancePrincipalURLs() {
  std::lock_guard lock(g_urls_mu);
  return URLs();
}

base::Result<std::string> InstancePrincipalKeyProvider::KeyID() {
  auto token = federation_client_->SecurityToken();
  if (!token.ok()) {
    return base::Wrapf(token.error(), "failed to get security token: {}", token.error());
  }
  // A token "abc" gives the key id "ST$abc".
  return std::string(kSecurityTokenKeyIDPrefix) + *token;
}

base::Result<common::RSAPrivateKey> InstancePrincipalKeyProvider::PrivateRSAKey() {
  auto key = federation_client_->PrivateKey();
  if (!key.ok()) return base::Wrapf(key.error(), "failed to get private key: {}", key.error());
  return key;
}

base::Result<common::AuthConfig> InstancePrincipalConfigurationProvider::AuthType() {
  return base::Error::New(std::string(kAuthTypeUnsupported));
}

base::Result<std::string> InstancePrincipalConfigurationProvider::KeyFingerprint() {
  return std::string();
}

base::Result<std::string> InstancePrincipalConfigurationProvider::Region() {
  // Tests presence, not content: an empty string passed straight to the constructor would be
  // returned as the region.
  if (region_) return *region_;
  const common::Region& region = key_provider_->RegionForFederationClient();
  common::Debugf(
      "Region in instance principal configuration provider is nil. Returning federation "
      "clients region: {}",
      region);
  return region;
}

base::Result<std::string> InstancePrincipalConfigurationProvider::UserXRID() {
  return std::string();
}

base::Result<std::shared_ptr<InstancePrincipalConfigurationProvider>>
NewInstancePrincipalConfigurationProvider(const std::string& region,
                                          common::DispatcherModifier modifier,
                                          InstancePrincipalOptions options) {
  common::Debugf("Set visitIMDS 'true' to enable IMDS Lookup.");
  // Switched on before the provider is built, and left on if that construction fails.
  common::EnableInstanceMetadataServiceRegionLookup();
  auto key_provider = NewInstancePrincipalKeyProvider(modifier, options);
  if (!key_provider.ok()) {
    return base::Wrapf(key_provider.error(),
                       "failed to create a new key provider for instance principal: {}",
                       key_provider.error());
  }
  // An empty region becomes no value, which makes Region() answer with the instance's own region.
  std::optional<std::string> own_region;
  if (!region.empty()) own_region = region;
  return std::make_shared<InstancePrincipalConfigurationProvider>(std::move(key_provider).value(),
                                                                  std::move(own_region));
}

}  // namespace vezevodu::auth
