/*
 * Turns an error response into a typed error that callers can inspect. The status line and the
 * request id header supply the starting values, the body is read in full and decoded on top of
 * them, and the outcome goes into an immutable object whose text is formatted once, at
 * construction. A body that can't be read or decoded still yields such an error, with the reason
 * as its message.
 */
#include "sdk/common/service_failure.h"

#include <fmt/format.h>

#include "sdk/common/json.h"
#include "sdk/common/sdk_logger.h"

namespace vezevodu::common {

namespace {

constexpr std::string_view kRequestIDHeader = "vqt-request-id";

std::string FailureText(int status, std::string_view code, std::string_view message,
                        std::string_view request_id) {
  return fmt::format("Service error:{}. {}. http status code: {}. Vqt request id: {}", code,
                     message, status, request_id);
}

// Fills the four fields from a decoded body the way a lenient decoder would: every member
// that matches a field (in any letter case) is assigned; the first value of a wrong kind is
// remembered while the others are still assigned.
base::Error DecodeFailureBody(const nlohmann::ordered_json& body, int& status, std::string& code,
                              std::string& message, std::string& request_id) {
  // A JSON null is no error and leaves the defaults in place, so the failure keeps the code
  // "BadErrorResponse" and an empty message.
  if (body.is_null()) return {};
  if (!body.is_object()) {
    return base::Errorf("cannot unmarshal {} into a service error object", JSONKind(body));
  }
  base::Error first;
  KeepFirst(first,
            DecodeInt(FindMemberFold(body, "StatusCode"), "servicefailure.StatusCode", status));
  KeepFirst(first, DecodeString(FindMemberFold(body, "code"), "servicefailure.code", code));
  KeepFirst(first,
            DecodeString(FindMemberFold(body, "message"), "servicefailure.message", message));
  KeepFirst(first, DecodeString(FindMemberFold(body, kRequestIDHeader),
                                "servicefailure.vqt-request-id", request_id));
  return first;
}

}  // namespace

// The base class is initialised before the members, so the text is formatted while the strings
// still hold their values; the moves come after.
ServiceFailure::ServiceFailure(int status_code, std::string code, std::string message,
                               std::string vqt_request_id)
    : base::ErrorDetail(FailureText(status_code, code, message, vqt_request_id)),
      status_code_(status_code),
      code_(std::move(code)),
      message_(std::move(message)),
      vqt_request_id_(std::move(vqt_request_id)) {}

base::Error NewServiceFailureFromResponse(HTTPResponse& response) {
  int status = response.status_code;
  std::string code(kBadErrorResponseCode);
  std::string message;
  std::string request_id = response.header.Get(kRequestIDHeader);
  base::Result<std::string> body = response.body ? response.body->ReadAll() : std::string();
  if (!body.ok()) {
    message =
        fmt::format("The body of the response was not readable, due to :{}", body.error().Text());
  } else {
    auto decoded = DecodeJSON(*body);
    // Fields are overwritten in place, so the good ones survive a bad neighbour:
    // {"code":"X","message":7} keeps the code X, though its message becomes the parse error built
    // below.
    base::Error err = decoded.ok() ? DecodeFailureBody(*decoded, status, code, message, request_id)
                                   : decoded.error();
    if (err) {
      Debugf("Error response could not be parsed due to: {}", err);
      message = fmt::format(
          "Failed to parse json from response body due to: {}. With response "
          "body {}.",
          err.Text(), *body);
    }
  }
  return base::Error(std::make_shared<const ServiceFailure>(
      status, std::move(code), std::move(message), std::move(request_id)));
}

}  // namespace vezevodu::common
