// Requests and responses as the diagnostic log shows them, credentials masked.
#include <fmt/format.h>

#include <algorithm>

#include "sdk/common/http.h"

namespace vezevodu::common {

bool IsCredentialHeader(std::string_view name) {
  static const std::string_view kCredentials[] = {"Authorization", "Vqt-Obo-Token",
                                                  "Proxy-Authorization"};
  // The comparison is exact, so the names in the list must be in canonical form; an entry written
  // "vqt-obo-token" would never match.
  const std::string key = CanonicalHeaderKey(name);
  return std::find(std::begin(kCredentials), std::end(kCredentials), key) != std::end(kCredentials);
}

namespace {

void AppendHeaders(const Header& header, std::string& out) {
  for (const auto& [name, values] : header.fields()) {
    for (const auto& v : values) {
      out += name;
      out += ": ";
      // Masking happens per value, so a credential header added twice still shows as two lines.
      out += IsCredentialHeader(name) ? std::string(kDumpMask) : v;
      out += "\r\n";
    }
  }
}

// Reads the body for a dump and puts an identical reader back in its place.
base::Result<std::string> TakeBodyCopy(std::shared_ptr<Body>& body) {
  if (!body) return std::string();
  auto bytes = body->ReadAll();
  // After a failed read the caller's body pointer still refers to the original body, not to a
  // copy.
  if (!bytes.ok()) return bytes.error();
  (void)body->Close();
  // Reading has used up the old body, so the new reader is what lets the message still be sent or
  // parsed after the dump. Other holders of the old pointer see it drained.
  body = NewBytesBody(*bytes);
  return bytes;
}

}  // namespace

base::Result<std::string> DumpRequestOut(HTTPRequest& request, bool with_body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.url.RequestURI());
  out += "Host: " + (request.host.empty() ? request.url.host : request.host) + "\r\n";
  // Works on a copy so that removing "Host" leaves the request itself intact; the Host line is
  // already written above and would otherwise appear twice.
  Header header = request.header;
  header.Del("Host");
  AppendHeaders(header, out);
  out += "\r\n";
  // Only the declared length is compared; -1 (unknown) passes, and the body is then read in full.
  if (with_body && request.content_length <= kMaxBodyLengthForLogging) {
    auto body = TakeBodyCopy(request.body);
    if (!body.ok()) return body.error();
    out += *body;
  }
  return out;
}

base::Result<std::string> DumpResponse(HTTPResponse& response, bool with_body) {
  // With an empty status, code 404 gives "HTTP/1.1 404 Not Found".
  std::string status = response.status.empty() ? StatusLine(response.status_code) : response.status;
  std::string out = fmt::format("{} {}\r\n", response.proto, status);
  AppendHeaders(response.header, out);
  out += "\r\n";
  if (with_body && response.content_length <= kMaxBodyLengthForLogging) {
    auto body = TakeBodyCopy(response.body);
    if (!body.ok()) return body.error();
    out += *body;
  }
  return out;
}

}  // namespace vezevodu::common
