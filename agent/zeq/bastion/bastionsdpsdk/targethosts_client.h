// The bastion service's data-plane client: lists the sessions that target this host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "core/base/result.h"
#include "sdk/common/client.h"
#include "sdk/common/context.h"
#include "sdk/common/operation.h"
#include "sdk/common/provider.h"
#include "sdk/common/retry.h"

namespace vezevodu::bastionsdpsdk {

// The API version in front of every operation path.
inline constexpr std::string_view kBasePath = "20210331";
// The service name under which the endpoint is looked up.
inline constexpr std::string_view kServiceName = "bastion";
// The data plane's endpoint; "{region}" and "{secondLevelDomain}" are filled from the region.
inline constexpr std::string_view kEndpointTemplate =
    "https://host-sessions.{region}.tovrik.{secondLevelDomain}";
inline constexpr std::string_view kListTargetHostSessionsPath = "/targetHosts/sessions";

// With VqtRequestId and RequestMetadata.
struct ListTargetHostSessionsRequest : common::OperationRequest {
  // GET `path` with the default headers, "vqt-request-id" and "Content-Type:
  // application/json"; no query, no body.
  base::Result<common::HTTPRequest> MakeHTTPRequest(const std::string& method,
                                                    const std::string& path) const override;
  std::string PointerString() const;
};

// RawResponse, the collection, VqtRequestId.
struct ListTargetHostSessionsResponse : common::OperationResponse {
  bastionsdpsdk::TargetHostSessionCollection TargetHostSessionCollection;

  std::string PointerString() const;
};

// The data-plane client: the client core's BaseClient (with its generic operations) and
// the configuration provider it was built from. Holds no mutable state after construction.
class TargetHostsClient : public common::ServiceClient {
 public:
  // Sets the host from `region` (a key or identifier, any letter case) and kEndpointTemplate.
  void SetRegion(std::string_view region);

  // GET /20210331/targetHosts/sessions. Runs under the request's retry policy, or makes
  // exactly one attempt. Returns the service's collection, its "vqt-request-id" and the HTTP
  // response (body closed). On failure returns the error and, when an HTTP response came,
  // also that response with its request id and no collection:
  // - the core's errors (preparation, signing, transport, or a ServiceFailure for 400-599);
  // - a body that does not decode (an empty body of a 200 included), with the decoder's text.
  // A success status other than 200 without a body (204, 304) is returned without error and
  // with an empty collection; the caller decides what the status means.
  common::OperationOutcome<ListTargetHostSessionsResponse> ListTargetHostSessions(
      const common::Context& ctx, const ListTargetHostSessionsRequest& request) const;
};

// Builds the client: the core's client over `provider` (errors as NewClientWithConfig), base
// path "20210331", a provider check, and the host from the provider's region.
base::Result<TargetHostsClient> NewTargetHostsClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider);

}  // namespace vezevodu::bastionsdpsdk
