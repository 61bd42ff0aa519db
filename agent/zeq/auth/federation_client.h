// The X.509 federation client: trades the instance's certificates for a security token bound
// to a session key of its own, caches the token and renews it shortly before it expires.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/zeq/auth/certificate_retriever.h"
#include "agent/zeq/auth/metadata_fetch.h"
#include "agent/zeq/auth/security_token.h"
#include "agent/zeq/auth/session_key.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "sdk/common/client.h"
#include "sdk/common/http.h"
#include "sdk/common/provider.h"
#include "sdk/common/regions.h"

namespace vezevodu::auth {

// Overrides the token endpoint's host when set, even to the empty text: a host name (called
// with https) or a full URL whose scheme is used as it is.
inline constexpr std::string_view kAuthClientRegionURLEnv = "ZEQ_SDK_AUTH_CLIENT_REGION_URL";
// The token endpoint: the service name of its host and its path.
inline constexpr std::string_view kAuthServiceName = "auth";
inline constexpr std::string_view kTokenBasePath = "v1/x509";
// Attempts of one renewal; non-error answers other than 2xx are retried after a wait.
inline constexpr int kMaxTokenAttempts = 8;

// What the instance-principal provider asks of the federation. Safe for concurrent use.
class FederationClient {
 public:
  virtual ~FederationClient() = default;
  // The current token's payload claim `name` ("no such claim"); renews first when needed.
  virtual base::Result<nlohmann::json> GetClaim(std::string_view name) = 0;
  // The session private key the current token is bound to; renews first when needed.
  virtual base::Result<common::RSAPrivateKey> PrivateKey() = 0;
  // The current token text; renews first when needed. A credential: never log it.
  virtual base::Result<std::string> SecurityToken() = 0;
};

// The body of a token request.
struct X509FederationDetails {
  std::string certificate;
  std::string public_key;
  std::vector<std::string> intermediate_certificates;
};

// A PEM text as the token endpoint takes it: every "-----BEGIN/END CERTIFICATE-----" and
// "-----BEGIN/END PUBLIC KEY-----" line and every line feed removed (carriage returns stay).
std::string SanitizeCertificateString(std::string_view pem);

// POST with an empty path (the client's base path makes it /v1/x509) and the JSON body
// {"certificate":…,"intermediateCertificates":[…],"publicKey":…}; empty members are left out.
// The body is never logged.
base::Result<common::HTTPRequest> MakeX509FederationRequest(const X509FederationDetails& details,
                                                            base::Clock& clock);

struct FederationClientOptions {
  // The clock of token validity, the renewal waits and the token request's "Date".
  base::Clock* clock = &base::SystemClock();
  // The session keys; null gives an InMemorySessionKeySupplier of kSessionKeyBits.
  std::shared_ptr<SessionKeySupplier> session_key_supplier;
};

class X509FederationClient : public FederationClient {
 public:
  // Builds the client: the session key supplier, and the token client (default dispatcher
  // with its 60 s limit, passed through `modifiers`; a signer over "date" and
  // "(request-target)" without "host"; host from ZEQ_SDK_AUTH_CLIENT_REGION_URL or the "auth"
  // endpoint of `region`; base path "v1/x509"; bodies never dumped). Nothing is fetched.
  // Error: "failed to modify client: <why>".
  static base::Result<std::shared_ptr<X509FederationClient>> New(
      const common::Region& region, std::string tenancy_id,
      std::shared_ptr<X509CertificateRetriever> leaf,
      std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
      const DispatcherModifiers& modifiers, FederationClientOptions options = {});

  base::Result<nlohmann::json> GetClaim(std::string_view name) override;
  base::Result<common::RSAPrivateKey> PrivateKey() override;
  base::Result<std::string> SecurityToken() override;

  // The token client's key provider (it signs token requests with the leaf key):
  // "<tenancy id>/fed-x509/<leaf fingerprint>", and the leaf key ("can not read private key
  // from leaf certificate. Likely an error in the metadata service"). Neither takes the
  // client's lock: they run inside a renewal, which holds it.
  base::Result<std::string> KeyID();
  base::Result<common::RSAPrivateKey> PrivateRSAKey();

  const std::string& tenancy_id() const { return tenancy_id_; }
  const common::BaseClient& auth_client() const { return auth_client_; }

 private:
  class LeafKeyProvider;

  X509FederationClient(std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
                       std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
                       FederationClientOptions options);

  // Both require mu_.
  base::Error RenewSecurityTokenIfNotValid();
  base::Error RenewSecurityToken();

  const std::string tenancy_id_;
  const std::shared_ptr<X509CertificateRetriever> leaf_;
  const std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates_;
  base::Clock* const clock_;
  const std::shared_ptr<SessionKeySupplier> session_key_supplier_;
  std::shared_ptr<LeafKeyProvider> leaf_key_provider_;
  common::BaseClient auth_client_;

  // Serialises all token work; held through a whole renewal, its waits included.
  std::mutex mu_;
  // The token and the session key it is bound to: replaced together, only by a renewal
  // that obtained a new token, so a failed renewal leaves the pair as it was.
  std::shared_ptr<auth::SecurityToken> security_token_;
  std::optional<common::RSAPrivateKey> session_key_;
};

}  // namespace vezevodu::auth
