// The bastion service's control-plane client: reports the state each session reached on
// this host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/zeq/bastion/bastionssdk/models.h"
#include "core/base/result.h"
#include "sdk/common/client.h"
#include "sdk/common/context.h"
#include "sdk/common/operation.h"
#include "sdk/common/provider.h"
#include "sdk/common/retry.h"

namespace vezevodu::bastionssdk {

// The API version in front of every operation path; the data plane's client has the same.
inline constexpr std::string_view kBasePath = "20210331";
// The service name under which the endpoint is looked up; the data plane's too.
inline constexpr std::string_view kServiceName = "bastion";
// The control plane's endpoint; "{region}" and "{secondLevelDomain}" are filled from the
// region.
inline constexpr std::string_view kEndpointTemplate =
    "https://bastion-internal.{region}.tovrik.{secondLevelDomain}";
inline constexpr std::string_view kUpdateSessionsPath = "/sessions/action/updateSessions";

// With VqtRequestId and RequestMetadata.
struct UpdateSessionByTargetResourceRequest : common::OperationRequest {
  // The body.
  UpdateTargetResourceSessionsCollection UpdateSessionDetails;
  // Sent as "if-match" only when present.
  std::optional<std::string> IfMatch;

  // `method` `path` with the default headers, the JSON body (compact, keys in ascending
  // order, "Content-Type: application/json", "Content-Length"), "if-match" when present
  // and "vqt-request-id".
  base::Result<common::HTTPRequest> MakeHTTPRequest(const std::string& method,
                                                    const std::string& path) const override;
  std::string PointerString() const;
};

// RawResponse, Items, VqtRequestId.
struct UpdateSessionByTargetResourceResponse : common::OperationResponse {
  // The whole response body: a JSON array of texts.
  std::optional<std::vector<std::string>> Items;

  std::string PointerString() const;
};

// The control-plane client: the client core's BaseClient (with its generic operations) and
// the configuration provider it was built from. Holds no mutable state after construction.
class BastionsInternalClient : public common::ServiceClient {
 public:
  // Sets the host from `region` (a key or identifier, any letter case) and kEndpointTemplate.
  void SetRegion(std::string_view region);

  // PUT /20210331/sessions/action/updateSessions with the reports as {"items":[...]}. Runs
  // under the request's retry policy, or makes exactly one attempt. Returns the body's texts,
  // the "vqt-request-id" and the HTTP response (body closed). Failures as
  // TargetHostsClient::ListTargetHostSessions: the core's errors, or a body that does not
  // decode as a JSON array of texts; a success status other than 200 without a body is
  // returned without error and without items.
  common::OperationOutcome<UpdateSessionByTargetResourceResponse> UpdateSessionByTargetResource(
      const common::Context& ctx, const UpdateSessionByTargetResourceRequest& request) const;
};

// Builds the client: the core's client over `provider` (errors as NewClientWithConfig), base
// path "20210331", a provider check, and the host from the provider's region.
base::Result<BastionsInternalClient> NewBastionsInternalClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider);

}  // namespace vezevodu::bastionssdk
