/*
 * Runs one attempt of an operation and shapes what its caller gets back. SendAndDecode builds,
 * sends, reads and decodes in turn, filling response as it goes, so a step that fails leaves what
 * the earlier steps stored. RunOperation calls it through Retry and, when the call fails, has
 * KeepOnlyHTTPResponse carry the last HTTP response into a fresh record.
 */
#include "sdk/common/operation.h"

#include "sdk/common/json.h"
#include "sdk/common/marshal.h"
#include "sdk/common/pointer_string.h"
#include "sdk/common/random.h"

namespace vezevodu::common {

namespace {

constexpr int kStatusOK = 200;

// True when a success response carries nothing to decode: a status other than 200 with an
// empty or blank body.
bool NothingToDecode(int status_code, const std::string& body) {
  // A 204 with an empty body has nothing to decode; a 200 with an empty body gives false here and
  // goes on to the decoder.
  return status_code != kStatusOK && body.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

const RetryPolicy* OperationRequest::GetRetryPolicy() const {
  // The pointer aims into this request, so it lasts only as long as the request and its policy do.
  return RequestMetadata.retry_policy ? &*RequestMetadata.retry_policy : nullptr;
}

AttemptEnd SendAndDecode(const BaseClient& client, const Context& ctx,
                         const ZEQRetryableRequest& request, std::string_view method,
                         std::string_view path, OperationResponse& response,
                         const std::function<base::Error(const nlohmann::ordered_json&)>& decode) {
  base::Result<HTTPRequest> http = request.MakeHTTPRequest(std::string(method), std::string(path));
  if (!http.ok()) return {false, http.error()};
  const CallOutcome sent = client.Call(ctx, *http);
  // Stored before the error check, so that a service error keeps its response.
  response.RawResponse = sent.response;
  // The body is read (or was, for an error status) before this returns; close it always.
  struct Closer {
    ResponsePtr r;
    ~Closer() { CloseBodyIfValid(r); }
  } closer{sent.response};
  if (sent.error) return {true, sent.error};
  if (!sent.response) return {true, base::Error::New("no HTTP response")};
  HTTPResponse& raw = *sent.response;

  // Read before the body, so the id survives a body that cannot be read or decoded.
  response.VqtRequestId = ResponseHeader(raw, kRequestIDHeader);
  base::Result<std::optional<std::string>> body = ReadBodyText(raw);
  if (!body.ok()) return {true, body.error()};
  if (!*body || NothingToDecode(raw.status_code, **body)) return {true, {}};
  base::Result<nlohmann::ordered_json> doc = DecodeJSON(**body);
  if (!doc.ok()) return {true, doc.error()};
  return {true, decode(*doc)};
}

void KeepOnlyHTTPResponse(const ZEQResponsePtr& outcome, OperationResponse& failed) {
  // An attempt that sent nothing has a null outcome; failed then stays as it was.
  if (!outcome) return;
  if (ResponsePtr http = outcome->GetHTTPResponse()) {
    failed.RawResponse = http;
    failed.VqtRequestId = ResponseHeader(*http, kRequestIDHeader);
  }
}

std::string RequestMetadataText(const RequestMetadata& m) {
  std::optional<std::string> policy;
  if (m.retry_policy) {
    policy =
        PointerString({Field("MaximumNumberAttempts", m.retry_policy->maximum_number_attempts)});
  }
  return PointerString({{"RetryPolicy", policy}});
}

std::optional<std::string> RawResponseText(const ResponsePtr& raw) {
  return raw ? std::optional<std::string>(raw->status) : std::nullopt;
}

}  // namespace vezevodu::common
