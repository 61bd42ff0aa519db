// What the two session service clients share: their construction, and the call pattern of
// an operation (run through the client core's retry loop, handed back as a typed response).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/common/base/result.h"
#include "sdk/common/client.h"
#include "sdk/common/marshal.h"
#include "sdk/common/pointer_string.h"
#include "sdk/common/random.h"
#include "sdk/common/retry.h"

namespace vezevodu::bastionsdpsdk {

// The API version in front of every operation path of both session service clients.
inline constexpr std::string_view kBasePath = "20210331";

// Builds a session service client `Client` (a BaseClient with `config` and SetRegion): the
// core's client over `provider` (its error as is), base path kBasePath, the provider check,
// and the host from the provider's region.
template <class Client>
base::Result<Client> NewServiceClient(std::shared_ptr<common::ConfigurationProvider> provider) {
  base::Result<common::BaseClient> base = common::NewClientWithConfig(provider);
  if (!base.ok()) return base.error();
  Client client;
  static_cast<common::BaseClient&>(client) = std::move(base).value();
  client.base_path = std::string(kBasePath);
  if (base::Error err = common::IsConfigurationProviderValid(*provider)) return err;
  base::Result<std::string> region = provider->Region();
  if (!region.ok()) return region.error();
  client.SetRegion(*region);
  client.config = std::move(provider);
  return client;
}

// Runs `attempt` for `request` under the request's retry policy (one attempt when it has
// none). `Response` is a ZEQResponse with the members RawResponse and VqtRequestId.
// - Failure: the error, and a response that holds only the last HTTP response (if any) and
//   its "vqt-request-id"; anything decoded from the body is dropped.
// - A result of another type: `conversion_error`.
template <class Response>
base::Result<Response> RunOperation(const common::Context& ctx,
                                    std::shared_ptr<const common::ZEQRetryableRequest> request,
                                    common::ZEQOperation attempt,
                                    std::string_view conversion_error) {
  common::RetryPolicy policy = common::PolicyFor(*request);
  base::Result<common::ZEQResponsePtr> outcome =
      common::Retry(ctx, std::move(request), std::move(attempt), std::move(policy));
  if (!outcome.ok()) {
    Response failed;
    if (*outcome) {
      if (common::ResponsePtr http = (*outcome)->GetHTTPResponse()) {
        failed.RawResponse = http;
        failed.VqtRequestId = common::ResponseHeader(*http, common::kRequestIDHeader);
      }
    }
    return {std::move(failed), outcome.error()};
  }
  auto typed = std::dynamic_pointer_cast<Response>(*outcome);
  if (!typed) return base::Error::New(std::string(conversion_error));
  return *typed;
}

// The text form of a request's metadata: "{ RetryPolicy=<nil> }" or
// "{ RetryPolicy={ MaximumNumberAttempts=3 } }".
inline std::string RequestMetadataText(const common::RequestMetadata& m) {
  std::optional<std::string> policy;
  if (m.retry_policy) {
    policy = common::PointerString(
        {common::Field("MaximumNumberAttempts", m.retry_policy->maximum_number_attempts)});
  }
  return common::PointerString({{"RetryPolicy", policy}});
}

// True when a success response carries nothing to decode: a status other than 200 with an
// empty body (204 and 304 never have one). Such a response is handed back undecoded so that
// the caller sees its status instead of a decoder error.
inline bool NothingToDecode(int status_code, const std::string& body) {
  return status_code != 200 && body.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace vezevodu::bastionsdpsdk
