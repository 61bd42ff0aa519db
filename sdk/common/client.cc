/*
 * Sends signed HTTP requests to a service and builds the clients that do so. A call works on a
 * copy of the caller's request: it sets the headers and the address, runs the optional
 * interceptor, signs, and then hands the copy to the dispatcher. Signing comes after all header
 * changes, so a header to be signed must be in place by then. An error status gives back both the
 * response and a failure built from it. The factory functions supply the signer, dispatcher and
 * user agent; the host and base path are not set by them.
 */
#include "sdk/common/client.h"

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/base/text.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/random.h"
#include "sdk/common/sdk_logger.h"
#include "sdk/common/service_failure.h"
#include "sdk/common/version.h"

namespace vezevodu::common {

namespace {

constexpr std::string_view kUserAgentHeader = "User-Agent";
constexpr std::string_view kDateHeader = "Date";
constexpr std::string_view kHTTPText = "http";
constexpr std::string_view kDefaultScheme = "https://";

std::string WithScheme(const std::string& host) {
  return host.find(kHTTPText) == std::string::npos ? std::string(kDefaultScheme) + host : host;
}

// A dump that fails is logged as its error and does not disturb the call.
void LogDump(const base::Result<std::string>& dump, std::string_view title) {
  if (!dump.ok()) {
    Logf("{}", dump.error());
    return;
  }
  Logf("{} {}", title, *dump);
}

// Dumps at level 1 and above; with `with_body`, a body over the logging limit is left out
// after a line that says so.
void DumpRequest(HTTPRequest& request, bool with_body) {
  if (with_body && request.content_length > kMaxBodyLengthForLogging) {
    Logf("not dumping body too big\n");
    with_body = false;
  }
  LogDump(DumpRequestOut(request, with_body), "Dump Request");
}

void DumpResponseLine(HTTPResponse& response, bool with_body) {
  if (with_body && response.content_length > kMaxBodyLengthForLogging) {
    Logf("not dumping body too big\n");
    with_body = false;
  }
  LogDump(DumpResponse(response, with_body), "Dump Response");
}

}  // namespace

CallOutcome BaseClient::Call(const Context& ctx, const HTTPRequest& request) const {
  return CallWithDetails(ctx, request, ClientCallDetails{signer});
}

std::string BaseClient::Endpoint() const { return WithScheme(host); }

// Overwrites any User-Agent, Date, scheme and host that the request already has. It must run
// before signing, which works on the finished request.
base::Error BaseClient::PrepareRequest(HTTPRequest& request) const {
  if (user_agent.empty()) return base::Error::New("user agent can not be blank");
  request.header.Set(kUserAgentHeader, user_agent);
  request.header.Set(kDateHeader, base::FormatHTTPDate(clock->Now()));
  auto parsed = ParseURL(WithScheme(host));
  if (!parsed.ok()) return base::Errorf("host is invalid. {}", parsed.error().Text());
  // Only the scheme and the host come from `host`; any path in it is ignored.
  request.url.scheme = parsed->scheme;
  request.url.host = parsed->host;
  // With base path "v1", "/instances" is joined to "/v1//instances" and then cleaned. A path that
  // already contains "/v1" is left alone, so a prepared request does not get the prefix twice.
  if (request.url.path.find("/" + base_path) == std::string::npos) {
    request.url.SetPath(base::CleanPath("/" + base_path + "/" + request.url.path));
  }
  return {};
}

CallOutcome BaseClient::CallWithDetails(const Context& ctx, const HTTPRequest& request,
                                        const ClientCallDetails& details) const {
  Debugf("Atempting to call downstream service");
  // The caller's request is const and is not altered; headers, address and body are changed on
  // this copy.
  HTTPRequest req = request;
  req.context = ctx;
  // A request that can reproduce its body gets a fresh reader, so that the caller's request
  // keeps its own and may be sent again.
  if (req.get_body) {
    auto fresh = req.get_body();
    if (!fresh.ok()) return {nullptr, fresh.error()};
    req.body = std::move(fresh).value();
  }
  if (base::Error err = PrepareRequest(req)) return {nullptr, err};
  // After the standard headers, so that the interceptor can replace them, and before signing, so
  // that the signer sees what it adds.
  if (interceptor) {
    if (base::Error err = interceptor(req)) return {nullptr, err};
  }
  if (!details.signer) return {nullptr, base::Error::New("can not sign the request: no signer")};
  if (base::Error err = details.signer->Sign(req)) return {nullptr, err};
  if (!http_client)
    return {nullptr, base::Error::New("can not send the request: no HTTP dispatcher")};

  const int level = GetSDKLogger().LogLevel();
  // A copy of the body for the diagnostic log, only when something may be logged.
  std::string body_copy;
  // Reading uses up the body, so the bytes are copied for the log and a new reader over them is
  // put back for sending. The size limit keeps large bodies from being held in memory for this.
  if (level >= kLogLevelInfo && dump_bodies && req.body &&
      req.content_length <= kMaxBodyLengthForLogging) {
    auto bytes = req.body->ReadAll();
    if (bytes.ok()) {
      (void)req.body->Close();
      body_copy = *bytes;
      req.body = NewBytesBody(std::move(bytes).value());
    }
  }
  // The request is dumped before it is sent; its body is included from the verbose level up.
  IfDebug([&] { DumpRequest(req, dump_bodies && level >= kLogLevelVerbose); });

  base::Result<ResponsePtr> sent = http_client->Do(req);
  if (!sent.ok()) {
    IfInfo([&] { Logf("{}", sent.error()); });
    return {nullptr, sent.error()};
  }
  ResponsePtr response = sent.value();
  // A dispatcher may report success and still hand over a null pointer, which the status check
  // below would dereference.
  if (!response) return {nullptr, base::Error::New("the HTTP dispatcher returned no response")};

  if (IsErrorStatus(response->status_code)) {
    // At the verbose level the request was already dumped before sending, so it is repeated here
    // just for lower levels, with the body taken from the copy because sending may have used up
    // the reader.
    IfInfo([&] {
      if (level < kLogLevelVerbose) {
        DumpRequest(req, false);
        if (dump_bodies) Logf("Dump Request Body: \n{}", body_copy);
      }
      DumpResponseLine(*response, dump_bodies);
    });
    base::Error failure = NewServiceFailureFromResponse(*response);
    // The response goes along with the failure, so the caller can still look at its status and
    // headers.
    return {response, failure};
  }
  IfDebug([&] { DumpResponseLine(*response, dump_bodies && level >= kLogLevelVerbose); });
  return {response, {}};
}

BaseClient NewBaseClientWithSignerAndDispatcher(std::shared_ptr<HTTPRequestSigner> signer,
                                                std::shared_ptr<HTTPRequestDispatcher> dispatcher) {
  ReseedProcessRandom();
  BaseClient c;
  c.user_agent = DefaultUserAgent();
  c.signer = std::move(signer);
  c.http_client = std::move(dispatcher);
  return c;
}

BaseClient DefaultBaseClientWithSigner(std::shared_ptr<KeyProvider> key_provider) {
  return NewBaseClientWithSignerAndDispatcher(DefaultRequestSigner(std::move(key_provider)),
                                              NewDefaultDispatcher());
}

// Calls each getter for its error and discards the value. The first failure is returned, so the
// order decides which problem is reported when there are several.
base::Error IsConfigurationProviderValid(ConfigurationProvider& provider) {
  if (auto r = provider.TenancyXRID(); !r.ok()) return r.error();
  if (auto r = provider.UserXRID(); !r.ok()) return r.error();
  if (auto r = provider.KeyFingerprint(); !r.ok()) return r.error();
  if (auto r = provider.Region(); !r.ok()) return r.error();
  if (auto r = provider.KeyID(); !r.ok()) return r.error();
  if (auto r = provider.PrivateRSAKey(); !r.ok()) return r.error();
  return {};
}

base::Result<BaseClient> NewClientWithConfig(std::shared_ptr<ConfigurationProvider> provider) {
  if (!provider) return base::Error::New("can not create client, bad configuration: no provider");
  if (base::Error err = IsConfigurationProviderValid(*provider)) {
    return base::Errorf("can not create client, bad configuration: {}", err.Text());
  }
  BaseClient client = DefaultBaseClientWithSigner(provider);
  auto auth = provider->AuthType();
  // A provider that cannot tell its authentication type is no failure: the client keeps the plain
  // signer and gets no interceptor.
  if (auth.ok() && auth->obo_token) {
    const std::string token = *auth->obo_token;
    // The token is captured by value, so the client does not depend on the auth object, and it
    // stays the one read when the client was made.
    client.interceptor = [token](HTTPRequest& r) {
      r.header.Set(kOboTokenHeader, token);
      return base::Error();
    };
    std::vector<std::string> headers = DefaultGenericHeaders();
    headers.emplace_back(kOboTokenHeader);
    // The signer is replaced by one that also covers the token header. The two belong together:
    // the interceptor sets that header on a request before this signer runs.
    client.signer = RequestSignerWithGenericHeaders(provider, std::move(headers));
    Debugf("using authentication type: {}", auth->auth_type);
  }
  return client;
}

}  // namespace vezevodu::common
