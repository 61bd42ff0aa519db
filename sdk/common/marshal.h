// Building HTTP requests from request records and reading records back from responses: the
// pieces that hand-written marshalling of a service's records is made of.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "sdk/common/http.h"
#include "sdk/common/sdk_time.h"

namespace vezevodu::common {

inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kOctetStreamContentType = "application/octet-stream";

// A fresh request for `method` and `path` (scheme, host and base path come from the client)
// with "Content-Length: 0", "Date" (RFC 7231, renewed when the call is made),
// "vqt-client-info: Tovrik-SDK/27.0.0" and "Accept: */*".
HTTPRequest MakeDefaultHTTPRequest(std::string_view method, std::string_view path,
                                   base::Clock& clock = base::SystemClock());

// Text forms of header and query values: true/false, decimal integers, the shortest decimal
// of a floating-point number without exponent, texts unchanged, SDKTime as RFC 3339 with
// fractional seconds, SDKDate as YYYY-MM-DD.
std::string HeaderText(bool v);
std::string HeaderText(int64_t v);
std::string HeaderText(uint64_t v);
std::string HeaderText(int v);
std::string HeaderText(double v);
std::string HeaderText(const std::string& v);
std::string HeaderText(const SDKTime& v);
std::string HeaderText(const SDKDate& v);

// Puts a header field into the request. `field` names the record field for messages. For
// "vqt-request-id" and "vqt-client-request-id" an absent value is filled with a fresh request
// id first. Then an absent value fails when `mandatory` ("marshaling request to a header
// requires not nil pointer for field: <field>") and is skipped otherwise. "Content-Type"
// replaces an earlier value, every other header adds one; "content-length" also sets the
// declared length (a value that is not a number fails).
base::Error AddHeaderField(HTTPRequest& request, std::string_view name,
                           std::optional<std::string> value, bool mandatory,
                           std::string_view field);

// Fills a path template: every "{name}" is replaced by the escaped value when the path has a
// "{...}" element; otherwise the value is appended after a "/". An empty value fails:
// "value binded to path parameter must not be empty for field: <field>".
base::Error SetPathParam(HTTPRequest& request, std::string_view name, std::string_view value,
                         std::string_view field);

// Adds a query parameter (absent values are skipped; empty ones too with `omit_empty`).
void AddQueryParam(HTTPRequest& request, std::string_view name,
                   const std::optional<std::string>& value, bool omit_empty = false);
enum class CollectionFormat { kCSV, kMulti };
// Adds a list: joined with "," (kCSV) or one parameter per element (kMulti).
void AddQueryList(HTTPRequest& request, std::string_view name,
                  const std::vector<std::string>& values, CollectionFormat format);

// Makes `body` the JSON body of the request, written by EncodeJSON (compact, keys in
// ascending byte order, HTML-safe escapes): sets the body, its declared length, the
// "Content-Length" header, "Content-Type: application/json" and a way to re-read the body.
// Logged at verbose level as "Marshaled body is: ..." unless `log_body` is false (requests
// of clients that never dump bodies, such as the token endpoint's).
base::Error SetJSONBody(HTTPRequest& request, const nlohmann::json& body, bool log_body = true);

// Makes raw bytes the body ("Content-Type: application/octet-stream" unless one is set).
void SetBinaryBody(HTTPRequest& request, std::string bytes);

// Ends the marshalling of a request: "Content-Type: application/json" unless one is set
// (requests without a body, a GET included, carry it too).
void FinishRequest(HTTPRequest& request);

// The first value of a response header (any letter case); absent when missing or empty.
std::optional<std::string> ResponseHeader(const HTTPResponse& response, std::string_view name);

// Typed header readers: absent when the header is missing or empty; a value that does not
// convert fails with "unmarshaling response to a header failed for field <field>, due to
// <why>". Flags accept 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
base::Result<std::optional<bool>> ResponseHeaderBool(const HTTPResponse& response,
                                                     std::string_view name, std::string_view field);
base::Result<std::optional<int64_t>> ResponseHeaderInt(const HTTPResponse& response,
                                                       std::string_view name,
                                                       std::string_view field);
base::Result<std::optional<SDKTime>> ResponseHeaderTime(const HTTPResponse& response,
                                                        std::string_view name,
                                                        std::string_view field);
base::Result<std::optional<SDKDate>> ResponseHeaderDate(const HTTPResponse& response,
                                                        std::string_view name,
                                                        std::string_view field);

// Reads the whole response body as text (the body is consumed). A response without a body
// gives nullopt. Read errors are returned unchanged.
base::Result<std::optional<std::string>> ReadBodyText(HTTPResponse& response);

// Reads the whole body and decodes it as JSON. A response without a body gives nullopt
// (the field is skipped); an empty or malformed body gives the decoder's error unchanged.
base::Result<std::optional<nlohmann::ordered_json>> ReadJSONBody(HTTPResponse& response);

}  // namespace vezevodu::common
