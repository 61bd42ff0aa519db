#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"

#include "agent/zeq/bastion/bastionsdpsdk/operation.h"
#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"
#include "sdk/common/json.h"
#include "sdk/common/marshal.h"
#include "sdk/common/pointer_string.h"
#include "sdk/common/random.h"
#include "sdk/common/regions.h"

namespace vezevodu::bastionssdk {

namespace {

constexpr std::string_view kUpdateMethod = "PUT";
constexpr std::string_view kIfMatchHeader = "if-match";
constexpr std::string_view kConversionError =
    "failed to convert ZEQResponse into UpdateSessionByTargetResourceResponse";

// The attempt of UpdateSessionByTargetResource. Runs on the retry worker, so it owns a copy
// of the client's (immutable, shareable) BaseClient.
base::Result<common::ZEQResponsePtr> UpdateAttempt(const common::BaseClient& client,
                                                   const common::Context& ctx,
                                                   const common::ZEQRetryableRequest& request) {
  base::Result<common::HTTPRequest> http =
      request.MakeHTTPRequest(std::string(kUpdateMethod), std::string(kUpdateSessionsPath));
  if (!http.ok()) return http.error();
  base::Result<common::ResponsePtr> sent = client.Call(ctx, *http);
  auto response = std::make_shared<UpdateSessionByTargetResourceResponse>();
  response->RawResponse = *sent;
  struct Closer {
    common::ResponsePtr r;
    ~Closer() { common::CloseBodyIfValid(r); }
  } closer{*sent};
  if (!sent.ok()) return {response, sent.error()};
  if (!*sent) return {response, base::Error::New("no HTTP response")};
  common::HTTPResponse& raw = **sent;

  response->VqtRequestId = common::ResponseHeader(raw, common::kRequestIDHeader);
  base::Result<std::optional<std::string>> body = common::ReadBodyText(raw);
  if (!body.ok()) return {response, body.error()};
  if (!*body || bastionsdpsdk::NothingToDecode(raw.status_code, **body)) return {response};
  base::Result<nlohmann::ordered_json> doc = common::DecodeJSON(**body);
  if (!doc.ok()) return {response, doc.error()};
  std::optional<std::vector<std::string>> items;
  if (base::Error err = common::DecodeStringList(&*doc, "Items", items)) {
    return {response, err};
  }
  response->Items = std::move(items);
  return {response};
}

}  // namespace

base::Result<common::HTTPRequest> UpdateSessionByTargetResourceRequest::MakeHTTPRequest(
    const std::string& method, const std::string& path) const {
  common::HTTPRequest request = common::MakeDefaultHTTPRequest(method, path);
  if (base::Error err = common::SetJSONBody(request, ToJson(UpdateSessionDetails))) return err;
  if (base::Error err = common::AddHeaderField(request, kIfMatchHeader, IfMatch,
                                               /*mandatory=*/false, "IfMatch")) {
    return err;
  }
  if (base::Error err = common::AddHeaderField(request, common::kRequestIDHeader, VqtRequestId,
                                               /*mandatory=*/false, "VqtRequestId")) {
    return err;
  }
  common::FinishRequest(request);
  return request;
}

const common::RetryPolicy* UpdateSessionByTargetResourceRequest::GetRetryPolicy() const {
  return RequestMetadata.retry_policy ? &*RequestMetadata.retry_policy : nullptr;
}

std::string UpdateSessionByTargetResourceRequest::PointerString() const {
  return common::PointerString({
      common::Field("UpdateSessionDetails", UpdateSessionDetails),
      common::Field("IfMatch", IfMatch),
      common::Field("VqtRequestId", VqtRequestId),
      common::PointerStringField{"RequestMetadata",
                                 bastionsdpsdk::RequestMetadataText(RequestMetadata)},
  });
}

std::string UpdateSessionByTargetResourceResponse::PointerString() const {
  return common::PointerString({
      common::PointerStringField{
          "RawResponse",
          RawResponse ? std::optional<std::string>(RawResponse->status) : std::nullopt},
      common::Field("Items", Items),
      common::Field("VqtRequestId", VqtRequestId),
  });
}

void BastionsInternalClient::SetRegion(std::string_view region) {
  host = common::EndpointForTemplate(common::StringToRegion(region), bastionsdpsdk::kServiceName,
                                     kEndpointTemplate);
}

base::Result<UpdateSessionByTargetResourceResponse>
BastionsInternalClient::UpdateSessionByTargetResource(
    const common::Context& ctx, const UpdateSessionByTargetResourceRequest& request) const {
  common::BaseClient client = *this;
  return bastionsdpsdk::RunOperation<UpdateSessionByTargetResourceResponse>(
      ctx, std::make_shared<UpdateSessionByTargetResourceRequest>(request),
      [client](const common::Context& c, const common::ZEQRetryableRequest& r) {
        return UpdateAttempt(client, c, r);
      },
      kConversionError);
}

base::Result<BastionsInternalClient> NewBastionsInternalClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  return bastionsdpsdk::NewServiceClient<BastionsInternalClient>(std::move(provider));
}

}  // namespace vezevodu::bastionssdk
