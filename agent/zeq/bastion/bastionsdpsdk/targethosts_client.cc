#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"

#include "agent/zeq/bastion/bastionsdpsdk/operation.h"
#include "sdk/common/json.h"
#include "sdk/common/marshal.h"
#include "sdk/common/pointer_string.h"
#include "sdk/common/random.h"
#include "sdk/common/regions.h"

namespace vezevodu::bastionsdpsdk {

namespace {

constexpr std::string_view kListMethod = "GET";
constexpr std::string_view kConversionError =
    "failed to convert ZEQResponse into ListTargetHostSessionsResponse";

// The attempt of ListTargetHostSessions. Runs on the retry worker, so it owns a copy of the
// client's (immutable, shareable) BaseClient.
base::Result<common::ZEQResponsePtr> ListAttempt(const common::BaseClient& client,
                                                 const common::Context& ctx,
                                                 const common::ZEQRetryableRequest& request) {
  base::Result<common::HTTPRequest> http =
      request.MakeHTTPRequest(std::string(kListMethod), std::string(kListTargetHostSessionsPath));
  if (!http.ok()) return http.error();
  base::Result<common::ResponsePtr> sent = client.Call(ctx, *http);
  auto response = std::make_shared<ListTargetHostSessionsResponse>();
  response->RawResponse = *sent;
  // The body is read (or was, for an error status) before this returns; close it always.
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
  if (!*body || NothingToDecode(raw.status_code, **body)) return {response};
  base::Result<nlohmann::ordered_json> doc = common::DecodeJSON(**body);
  if (!doc.ok()) return {response, doc.error()};
  base::Result<TargetHostSessionCollection> collection = DecodeTargetHostSessionCollection(*doc);
  if (!collection.ok()) return {response, collection.error()};
  response->TargetHostSessionCollection = std::move(collection).value();
  return {response};
}

}  // namespace

base::Result<common::HTTPRequest> ListTargetHostSessionsRequest::MakeHTTPRequest(
    const std::string& method, const std::string& path) const {
  common::HTTPRequest request = common::MakeDefaultHTTPRequest(method, path);
  if (base::Error err = common::AddHeaderField(request, common::kRequestIDHeader, VqtRequestId,
                                               /*mandatory=*/false, "VqtRequestId")) {
    return err;
  }
  common::FinishRequest(request);
  return request;
}

const common::RetryPolicy* ListTargetHostSessionsRequest::GetRetryPolicy() const {
  return RequestMetadata.retry_policy ? &*RequestMetadata.retry_policy : nullptr;
}

std::string ListTargetHostSessionsRequest::PointerString() const {
  return common::PointerString({
      common::Field("VqtRequestId", VqtRequestId),
      common::PointerStringField{"RequestMetadata", RequestMetadataText(RequestMetadata)},
  });
}

std::string ListTargetHostSessionsResponse::PointerString() const {
  return common::PointerString({
      common::PointerStringField{
          "RawResponse",
          RawResponse ? std::optional<std::string>(RawResponse->status) : std::nullopt},
      common::Field("TargetHostSessionCollection", TargetHostSessionCollection),
      common::Field("VqtRequestId", VqtRequestId),
  });
}

void TargetHostsClient::SetRegion(std::string_view region) {
  host =
      common::EndpointForTemplate(common::StringToRegion(region), kServiceName, kEndpointTemplate);
}

base::Result<ListTargetHostSessionsResponse> TargetHostsClient::ListTargetHostSessions(
    const common::Context& ctx, const ListTargetHostSessionsRequest& request) const {
  common::BaseClient client = *this;
  return RunOperation<ListTargetHostSessionsResponse>(
      ctx, std::make_shared<ListTargetHostSessionsRequest>(request),
      [client](const common::Context& c, const common::ZEQRetryableRequest& r) {
        return ListAttempt(client, c, r);
      },
      kConversionError);
}

base::Result<TargetHostsClient> NewTargetHostsClientWithConfigurationProvider(
    std::shared_ptr<common::ConfigurationProvider> provider) {
  return NewServiceClient<TargetHostsClient>(std::move(provider));
}

}  // namespace vezevodu::bastionsdpsdk
