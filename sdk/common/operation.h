// What the clients of a cloud service share: their construction, and the call of one
// operation (build the request, send it, read the request id, read and decode the body) run
// through the retry loop and handed back as a typed response.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/common/base/error.h"
#include "agent/common/base/result.h"
#include "sdk/common/client.h"
#include "sdk/common/context.h"
#include "sdk/common/http.h"
#include "sdk/common/provider.h"
#include "sdk/common/retry.h"

namespace vezevodu::common {

// The members every operation's request has.
struct OperationRequest : ZEQRetryableRequest {
  // Sent as "vqt-request-id"; a fresh id is generated for every call when absent.
  std::optional<std::string> VqtRequestId;
  // Not sent. Without a retry policy the call makes exactly one attempt.
  common::RequestMetadata RequestMetadata;

  // The policy of RequestMetadata, or null.
  const RetryPolicy* GetRetryPolicy() const override;
};

// The members every operation's response has.
struct OperationResponse : ZEQResponse {
  // The HTTP response the record was read from (body closed); null when none came.
  ResponsePtr RawResponse;
  // From the response header "vqt-request-id"; absent when missing or empty.
  std::optional<std::string> VqtRequestId;

  ResponsePtr GetHTTPResponse() const override { return RawResponse; }
};

// One operation of a service client. The texts must outlive every call (constants).
template <class Response>
struct Operation {
  std::string_view method;
  // The operation's path below the client's base path.
  std::string_view path;
  // The failure when the retry loop hands back a response of another type.
  std::string_view conversion_error;
  // Decodes a success body (a JSON document) into `out`; its error fails the attempt.
  base::Error (*decode)(const nlohmann::ordered_json& body, Response& out);
};

// One attempt of an operation: builds the HTTP request from `request` for `method` and
// `path`, sends it with `client` (Call), and fills `response`: RawResponse (whenever the call
// gave one, a service error's included), then VqtRequestId from the response header, then the
// body through `decode`. The response body is closed before this returns. Returns:
// - the request's marshalling error and no response (nothing was sent);
// - otherwise `response` with the call's error, "no HTTP response", a body read error, the
//   JSON decoder's error or `decode`'s error; or no error.
// A success status other than 200 whose body is empty or blank (204 and 304 never have one)
// is handed back undecoded and without error, so that the caller sees its status instead of
// a decoder error.
base::Result<ZEQResponsePtr> SendAndDecode(
    const BaseClient& client, const Context& ctx, const ZEQRetryableRequest& request,
    std::string_view method, std::string_view path, std::shared_ptr<OperationResponse> response,
    const std::function<base::Error(const nlohmann::ordered_json&)>& decode);

// The response of a failed operation: only the last HTTP response of `outcome` (if any) and
// its "vqt-request-id"; anything decoded from the body is dropped.
void KeepOnlyHTTPResponse(const ZEQResponsePtr& outcome, OperationResponse& failed);

// Runs `op` for `request` with a copy of `client` under the request's retry policy (one
// attempt when it has none), each attempt as SendAndDecode. Returns the typed response; on
// failure the error and a response as KeepOnlyHTTPResponse; a result of another type fails
// with `op.conversion_error`.
template <class Response>
base::Result<Response> RunOperation(const BaseClient& client, const Context& ctx,
                                    std::shared_ptr<const ZEQRetryableRequest> request,
                                    const Operation<Response>& op) {
  // The attempt runs on the retry worker and may outlive this call, so it owns a copy of the
  // (immutable, shareable) client.
  ZEQOperation attempt = [client, op](const Context& c, const ZEQRetryableRequest& r) {
    auto response = std::make_shared<Response>();
    return SendAndDecode(client, c, r, op.method, op.path, response,
                         [&response, &op](const nlohmann::ordered_json& body) {
                           return op.decode(body, *response);
                         });
  };
  RetryPolicy policy = PolicyFor(*request);
  base::Result<ZEQResponsePtr> outcome =
      Retry(ctx, std::move(request), std::move(attempt), std::move(policy));
  if (!outcome.ok()) {
    Response failed;
    KeepOnlyHTTPResponse(*outcome, failed);
    return {std::move(failed), outcome.error()};
  }
  auto typed = std::dynamic_pointer_cast<Response>(*outcome);
  if (!typed) return base::Error::New(std::string(op.conversion_error));
  return *typed;
}

// A service client: the client core's BaseClient (with its generic operations) and the
// configuration provider it was built from. Holds no mutable state after construction.
struct ServiceClient : BaseClient {
  std::shared_ptr<ConfigurationProvider> config;
};

// Builds a service client `Client` (a ServiceClient with SetRegion): the core's
// client over `provider` (its error as is), `base_path`, the provider check, and the host from
// the provider's region.
template <class Client>
base::Result<Client> NewServiceClient(std::shared_ptr<ConfigurationProvider> provider,
                                      std::string_view base_path) {
  base::Result<BaseClient> base = NewClientWithConfig(provider);
  if (!base.ok()) return base.error();
  Client client;
  static_cast<BaseClient&>(client) = std::move(base).value();
  client.base_path = std::string(base_path);
  if (base::Error err = IsConfigurationProviderValid(*provider)) return err;
  base::Result<std::string> region = provider->Region();
  if (!region.ok()) return region.error();
  client.SetRegion(*region);
  client.config = std::move(provider);
  return client;
}

// The text form of a request's metadata: "{ RetryPolicy=<nil> }" or
// "{ RetryPolicy={ MaximumNumberAttempts=3 } }".
std::string RequestMetadataText(const RequestMetadata& m);

// The text form of a response's RawResponse field: its status line, or absent.
std::optional<std::string> RawResponseText(const ResponsePtr& raw);

}  // namespace vezevodu::common
