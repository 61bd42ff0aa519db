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

#include "core/base/error.h"
#include "core/base/result.h"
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
  // Decodes a success body (a JSON document) into `out`; its error fails the attempt.
  base::Error (*decode)(const nlohmann::ordered_json& body, Response& out);
};

// How one attempt of an operation ended: `sent` is false only when the request could not be
// built (nothing was sent and the attempt has no response; `error` says why).
struct AttemptEnd {
  bool sent = false;
  base::Error error;
};

// One attempt of an operation: builds the HTTP request from `request` for `method` and
// `path`, sends it with `client` (Call), and fills `response`: RawResponse (whenever the call
// gave one, a service error's included), then VqtRequestId from the response header, then the
// body through `decode`. The response body is closed before this returns. Returns:
// - not sent, with the request's marshalling error;
// - otherwise sent, with the call's error, "no HTTP response", a body read error, the JSON
//   decoder's error or `decode`'s error; or no error.
// A success status other than 200 whose body is empty or blank (204 and 304 never have one)
// is handed back undecoded and without error, so that the caller sees its status instead of
// a decoder error.
AttemptEnd SendAndDecode(const BaseClient& client, const Context& ctx,
                         const ZEQRetryableRequest& request, std::string_view method,
                         std::string_view path, OperationResponse& response,
                         const std::function<base::Error(const nlohmann::ordered_json&)>& decode);

// The response of a failed operation: only the last HTTP response of `outcome` (if any) and
// its "vqt-request-id"; anything decoded from the body is dropped.
void KeepOnlyHTTPResponse(const ZEQResponsePtr& outcome, OperationResponse& failed);

// What a call of an operation gives: the typed response beside the error that failed the call
// (no error on success). A failed call's response holds only what KeepOnlyHTTPResponse keeps.
template <class Response>
struct OperationOutcome {
  Response response;
  base::Error error;
};

// Runs `op` for `request` with `client` under the request's retry policy (one attempt when it
// has none), each attempt as SendAndDecode on the caller's thread. Returns the typed response;
// on failure the error and a response as KeepOnlyHTTPResponse.
template <class Response>
OperationOutcome<Response> RunOperation(const BaseClient& client, const Context& ctx,
                                        const ZEQRetryableRequest& request,
                                        const Operation<Response>& op) {
  auto attempt = [&client, &op](const Context& c,
                                const ZEQRetryableRequest& r) -> RetryOutcome<Response> {
    auto response = std::make_shared<Response>();
    AttemptEnd end = SendAndDecode(client, c, r, op.method, op.path, *response,
                                   [&response, &op](const nlohmann::ordered_json& body) {
                                     return op.decode(body, *response);
                                   });
    if (!end.sent) return {nullptr, std::move(end.error)};
    return {std::move(response), std::move(end.error)};
  };
  RetryOutcome<Response> outcome = Retry<Response>(ctx, request, attempt, PolicyFor(request));
  if (outcome.error) {
    Response failed;
    KeepOnlyHTTPResponse(outcome.response, failed);
    return {std::move(failed), outcome.error};
  }
  // A success always carries its attempt's response: only an attempt that sent nothing has
  // none, and that attempt failed.
  return {*outcome.response, {}};
}

// A service client: the client core's BaseClient (with its generic operations) and the
// configuration provider it was built from. Holds no mutable state after construction.
struct ServiceClient : BaseClient {
  std::shared_ptr<ConfigurationProvider> config;
};

// Builds a service client `Client` (a ServiceClient with SetRegion): the core's
// client over `provider` (its error as is; it has checked the provider), `base_path`, and the
// host from the provider's region.
template <class Client>
base::Result<Client> NewServiceClient(std::shared_ptr<ConfigurationProvider> provider,
                                      std::string_view base_path) {
  base::Result<BaseClient> base = NewClientWithConfig(provider);
  if (!base.ok()) return base.error();
  Client client;
  static_cast<BaseClient&>(client) = std::move(base).value();
  client.base_path = std::string(base_path);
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
