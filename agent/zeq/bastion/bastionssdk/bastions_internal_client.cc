/*
 * Turns a list of session reports into an HTTP PUT and the answer, a bare JSON array of texts,
 * into the response's items. The operation constant ties the method, path and decoder together,
 * and the client method hands it to the shared operation runner with the request. The request type
 * builds its own HTTP form through MakeHTTPRequest, and the factory and SetRegion determine which
 * host is addressed.
 */
#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"

#include "sdk/common/json.h"
#include "sdk/common/marshal.h"
#include "sdk/common/pointer_string.h"
#include "sdk/common/random.h"
#include "sdk/common/regions.h"

namespace vezevodu::bastionssdk {

namespace {

constexpr std::string_view kIfMatchHeader = "if-match";

// Decodes into a local list first, so a body of the wrong kind leaves `out` untouched. The whole
// body is the list; "Items" just names the field in error texts. A null body gives no error and
// absent items.
base::Error DecodeUpdate(const nlohmann::ordered_json& body,
                         UpdateSessionByTargetResourceResponse& out) {
  std::optional<std::vector<std::string>> items;
  if (base::Error err = common::DecodeStringList(&body, "Items", items)) return err;
  out.Items = std::move(items);
  return {};
}

constexpr common::Operation<UpdateSessionByTargetResourceResponse> kUpdate{
    "PUT", kUpdateSessionsPath, DecodeUpdate};

}  // namespace

base::Result<common::HTTPRequest> UpdateSessionByTargetResourceRequest::MakeHTTPRequest(
    const std::string& method, const std::string& path) const {
  common::HTTPRequest request = common::MakeDefaultHTTPRequest(method, path);
  // The first step that fails ends the build, so the caller gets an error and not a half-filled
  // request.
  if (base::Error err = common::SetJSONBody(request, ToJson(UpdateSessionDetails))) return err;
  // As the field is not mandatory, an absent value leaves the header out instead of failing the
  // call.
  if (base::Error err = common::AddHeaderField(request, kIfMatchHeader, IfMatch,
                                               /*mandatory=*/false, "IfMatch")) {
    return err;
  }
  if (base::Error err = common::AddHeaderField(request, common::kRequestIDHeader, VqtRequestId,
                                               /*mandatory=*/false, "VqtRequestId")) {
    return err;
  }
  // Comes last, when the body and the optional headers are in place.
  common::FinishRequest(request);
  return request;
}

std::string UpdateSessionByTargetResourceRequest::PointerString() const {
  return common::PointerString({
      common::Field("UpdateSessionDetails", UpdateSessionDetails),
      common::Field("IfMatch", IfMatch),
      common::Field("VqtRequestId", VqtRequestId),
      common::PointerStringField{"RequestMetadata", common::RequestMetadataText(RequestMetadata)},
  });
}

std::string UpdateSessionByTargetResourceResponse::PointerString() const {
  return common::PointerString({
      common::PointerStringField{"RawResponse", common::RawResponseText(RawResponse)},
      common::Field("Items", Items),
      common::Field("VqtRequestId", VqtRequestId),
  });
}

void BastionsInternalClient::SetRegion(std::string_view region) {
  host =
      common::EndpointForTemplate(common::StringToRegion(region), kServiceName, kEndpointTemplate);
}

common::OperationOutcome<UpdateSessionByTargetResourceResponse>
BastionsInternalClient::UpdateSessionByTargetResource(
    const common::Context& ctx, const UpdateSessionByTargetResourceRequest& request) const {
  return common::RunOperation(*this, ctx, request, kUpdate);
}

base::Result<BastionsInternalClient> NewBastionsInternalClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  return common::NewServiceClient<BastionsInternalClient>(std::move(provider), kBasePath);
}

}  // namespace vezevodu::bastionssdk
