/*
 * Lists the sessions of this host through the client core. A constant operation record ties the
 * HTTP method, the path and the body decoder together; the core's RunOperation takes that record
 * with the client and the request, and the request type supplies the HTTP form. The host must be
 * set from a region before a call, which the factory function at the end arranges.
 */
#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"

#include "sdk/common/marshal.h"
#include "sdk/common/pointer_string.h"
#include "sdk/common/random.h"
#include "sdk/common/regions.h"

namespace vezevodu::bastionsdpsdk {

namespace {

// Receives a body that is already parsed, so the errors left to report here are type mismatches.
// On an error `out` keeps its collection as it was.
base::Error DecodeList(const nlohmann::ordered_json& body, ListTargetHostSessionsResponse& out) {
  base::Result<TargetHostSessionCollection> collection = DecodeTargetHostSessionCollection(body);
  if (!collection.ok()) return collection.error();
  out.TargetHostSessionCollection = std::move(collection).value();
  return {};
}

constexpr common::Operation<ListTargetHostSessionsResponse> kList{
    "GET", kListTargetHostSessionsPath, DecodeList};

}  // namespace

base::Result<common::HTTPRequest> ListTargetHostSessionsRequest::MakeHTTPRequest(
    const std::string& method, const std::string& path) const {
  common::HTTPRequest request = common::MakeDefaultHTTPRequest(method, path);
  // The caller's request id is optional: with mandatory false, an absent VqtRequestId is not an
  // error.
  if (base::Error err = common::AddHeaderField(request, common::kRequestIDHeader, VqtRequestId,
                                               /*mandatory=*/false, "VqtRequestId")) {
    return err;
  }
  common::FinishRequest(request);
  return request;
}

std::string ListTargetHostSessionsRequest::PointerString() const {
  // RequestMetadata goes in as ready-made text, so it uses PointerStringField directly instead of
  // Field, which formats a value.
  return common::PointerString({
      common::Field("VqtRequestId", VqtRequestId),
      common::PointerStringField{"RequestMetadata", common::RequestMetadataText(RequestMetadata)},
  });
}

std::string ListTargetHostSessionsResponse::PointerString() const {
  return common::PointerString({
      common::PointerStringField{"RawResponse", common::RawResponseText(RawResponse)},
      common::Field("TargetHostSessionCollection", TargetHostSessionCollection),
      common::Field("VqtRequestId", VqtRequestId),
  });
}

// Replaces the whole host, including one set by hand, so a test that points the client at a local
// server has to assign host after this. It writes without a lock; call it before the client is
// shared between threads.
void TargetHostsClient::SetRegion(std::string_view region) {
  host =
      common::EndpointForTemplate(common::StringToRegion(region), kServiceName, kEndpointTemplate);
}

common::OperationOutcome<ListTargetHostSessionsResponse> TargetHostsClient::ListTargetHostSessions(
    const common::Context& ctx, const ListTargetHostSessionsRequest& request) const {
  return common::RunOperation(*this, ctx, request, kList);
}

base::Result<TargetHostsClient> NewTargetHostsClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  return common::NewServiceClient<TargetHostsClient>(std::move(provider), kBasePath);
}

}  // namespace vezevodu::bastionsdpsdk
