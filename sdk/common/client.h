// The base client: turns a prepared request into one signed call to a cloud service and
// classifies the answer (status 400-599 becomes a ServiceFailure).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "sdk/common/context.h"
#include "sdk/common/http.h"
#include "sdk/common/provider.h"
#include "sdk/common/retry.h"
#include "sdk/common/signer.h"

namespace vezevodu::common {

// Runs on every request just before signing; an error stops the call.
using RequestInterceptor = std::function<base::Error(HTTPRequest&)>;

struct CustomClientConfiguration {
  std::optional<RetryPolicy> retry_policy;
};

struct ClientCallDetails {
  std::shared_ptr<HTTPRequestSigner> signer;
};

// The header that carries a delegation token.
inline constexpr std::string_view kOboTokenHeader = "vqt-obo-token";

// What one call gives: the response (null when nothing came back) beside the error that
// failed the call (no error on success). A service failure comes with its response.
struct CallOutcome {
  ResponsePtr response;
  base::Error error;
};

// A plain value: copies share the dispatcher and signer (both safe for concurrent use), and
// every call works on its own copy of the request, so one client may serve several threads.
// Owners set `host` and `base_path` right after construction.
struct BaseClient {
  std::shared_ptr<HTTPRequestDispatcher> http_client;
  std::shared_ptr<HTTPRequestSigner> signer;
  RequestInterceptor interceptor;
  // "https://host", "http://host:port", or a bare "host[:port]" (called with https).
  std::string host;
  std::string user_agent;
  // The API path prefix, e.g. "20210331" or "v1/x509".
  std::string base_path;
  CustomClientConfiguration configuration;
  // False for clients whose bodies may carry credentials (the token endpoint): their
  // request and response bodies never appear in the diagnostic log.
  bool dump_bodies = true;
  // The clock of the "Date" header (tests).
  base::Clock* clock = &base::SystemClock();

  // Call with the client's own signer.
  CallOutcome Call(const Context& ctx, const HTTPRequest& request) const;

  // One signed call: prepares a copy of the request (User-Agent, Date, scheme, host, base
  // path), runs the interceptor, signs it with `details.signer`, sends it through
  // `http_client` and checks the status. Returns:
  // - a preparation, interceptor or signing error, and no response (nothing is sent);
  // - the dispatcher's transport error, and no response;
  // - for status 400-599, the response (its body already read) and a ServiceFailure;
  // - otherwise (1xx, 2xx, 3xx) the response and no error.
  // The caller closes the body with CloseBodyIfValid.
  CallOutcome CallWithDetails(const Context& ctx, const HTTPRequest& request,
                              const ClientCallDetails& details) const;

  // `host` when it contains "http" anywhere, otherwise "https://" + `host`.
  std::string Endpoint() const;

  const std::optional<RetryPolicy>& GetRetryPolicy() const { return configuration.retry_policy; }
  void SetCustomClientConfiguration(CustomClientConfiguration c) { configuration = std::move(c); }

  // Applies the preparation rules to `request` (exposed for tests and diagnostics):
  // errors "user agent can not be blank", "host is invalid. <why>".
  base::Error PrepareRequest(HTTPRequest& request) const;
};

// A client with the default dispatcher (60 s overall time-out), the default signer over
// `key_provider`, the default user agent, no host, base path, interceptor or retry policy.
// Every construction reseeds the process-wide pseudo-random generator.
BaseClient DefaultBaseClientWithSigner(std::shared_ptr<KeyProvider> key_provider);
// The same with a given signer and dispatcher (the token endpoint's client uses this).
BaseClient NewBaseClientWithSignerAndDispatcher(std::shared_ptr<HTTPRequestSigner> signer,
                                                std::shared_ptr<HTTPRequestDispatcher> dispatcher);

// Checks the provider (TenancyXRID, UserXRID, KeyFingerprint, Region, KeyID, then
// PrivateRSAKey; the first error makes it invalid and is returned).
base::Error IsConfigurationProviderValid(ConfigurationProvider& provider);

// The constructor of the service clients: checks the provider ("can not create client, bad
// configuration: <why>"), builds the default client over it and, when the provider names a
// delegation token, sends it in "vqt-obo-token" and signs that header too.
base::Result<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider);

}  // namespace vezevodu::common
