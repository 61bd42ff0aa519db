// The service error: what an error response (status 400-599) of a cloud service says.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "sdk/common/http.h"

namespace vezevodu::common {

// A typed error body; recognise it with AsServiceFailure (or base::Error::As). Its text is
// "Service error:<code>. <message>. http status code: <status>. Vqt request id: <id>".
class ServiceFailure : public base::ErrorDetail {
 public:
  ServiceFailure(int status_code, std::string code, std::string message,
                 std::string vqt_request_id);

  int GetHTTPStatusCode() const { return status_code_; }
  const std::string& GetMessage() const { return message_; }
  const std::string& GetCode() const { return code_; }
  const std::string& GetVqtRequestID() const { return vqt_request_id_; }

 private:
  int status_code_;
  std::string code_;
  std::string message_;
  std::string vqt_request_id_;
};

// The code a service failure carries when the body names none.
inline constexpr std::string_view kBadErrorResponseCode = "BadErrorResponse";

// Builds the service error of a response: the status code, the "vqt-request-id" header, and
// what the JSON body says under "code", "message", "vqt-request-id" and "StatusCode" (keys
// in any letter case; a key in the body wins over the status line and header). Reads the
// whole body. An unreadable body gives the message "The body of the response was not
// readable, due to :<why>"; a body that is not a JSON object of that shape gives "Failed to
// parse json from response body due to: <why>. With response body <body>.".
base::Error NewServiceFailureFromResponse(HTTPResponse& response);

// The service failure inside `err` (or one it wraps), or null.
inline const ServiceFailure* AsServiceFailure(const base::Error& err) {
  return err.As<ServiceFailure>();
}

// True for the status codes 400-599.
inline bool IsErrorStatus(int status_code) { return status_code >= 400 && status_code <= 599; }

}  // namespace vezevodu::common
