// The HTTP model of the client core: headers, URLs, bodies, requests and responses, the
// dispatcher seam through which every exchange goes, and the diagnostic dumps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "sdk/common/context.h"

namespace vezevodu::common {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper
// case, the rest lower case. A name holding a byte that is not a token character (space,
// colon, ...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields: canonical name -> values in the order added. Lookups are case-insensitive
// because every name is canonicalised on the way in.
class Header {
 public:
  // Replaces all values of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Adds one more value.
  void Add(std::string_view name, std::string value);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  // All values, or null when absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Del(std::string_view name);
  bool empty() const { return fields_.empty(); }
  // Fields in ascending order of canonical name.
  const std::map<std::string, std::vector<std::string>>& fields() const { return fields_; }

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// A parsed URL. `path` is unescaped; `raw_path` keeps the escaped form it was parsed from
// when that differs from the default escaping.
struct URL {
  std::string scheme;     // lower case, without "://"
  std::string userinfo;   // as written, without "@"
  std::string host;       // host or host:port; IPv6 literals keep their brackets
  std::string path;       // unescaped
  std::string raw_path;   // escaped form, when it is not the default escaping of `path`
  std::string raw_query;  // without "?"

  // Replaces the path (and forgets the parsed escaped form).
  void SetPath(std::string p) {
    path = std::move(p);
    raw_path.clear();
  }
  // The path in escaped form ("a b" -> "a%20b").
  std::string EscapedPath() const;
  // The escaped path ("/" when empty), then "?" and the raw query when there is one.
  std::string RequestURI() const;
  // scheme://userinfo@host/path?query, leaving out the parts that are empty.
  std::string String() const;
};

// Parses an absolute or relative URL reference. Errors read `parse "<text>": <reason>`.
base::Result<URL> ParseURL(std::string_view text);

// Escapes a query component (space as "+").
std::string QueryEscape(std::string_view s);
// Escapes a path segment.
std::string PathEscape(std::string_view s);

// A request or response body: read once, in full.
class Body {
 public:
  virtual ~Body();
  // The rest of the body. A second call gives what is left (nothing).
  virtual base::Result<std::string> ReadAll() = 0;
  virtual base::Error Close() = 0;
};

// A body over bytes in memory; Close never fails.
std::shared_ptr<Body> NewBytesBody(std::string bytes);

// Per-request transport options.
struct RequestOptions {
  // Connect directly, whatever the proxy environment says. Every request to the instance
  // metadata service sets this: through a proxy it would reach the proxy host's metadata.
  bool bypass_proxy = false;
  // Overall limit for this request (connection, redirects and body included). The
  // dispatcher uses the shortest of this, its own limit and the context's deadline.
  std::optional<base::Duration> timeout;
};

struct HTTPRequest {
  std::string method = "GET";
  URL url;
  // Host to send instead of url.host, when not empty.
  std::string host;
  Header header;
  // No body when null.
  std::shared_ptr<Body> body;
  // Declared body length; -1 when unknown. The dispatcher writes the Content-Length line
  // from the bytes it actually sends, never from the "Content-Length" header field.
  int64_t content_length = 0;
  // Gives a fresh reader over the same body, when set. Each call of the base client then
  // sends a fresh reader and the request can be sent again; without it, a body is read once.
  std::function<base::Result<std::shared_ptr<Body>>()> get_body;
  Context context;
  RequestOptions options;
};

struct HTTPResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Header header;
  // No body when null.
  std::shared_ptr<Body> body;
  // Declared body length; -1 when unknown.
  int64_t content_length = -1;
};

using ResponsePtr = std::shared_ptr<HTTPResponse>;

// The seam that every HTTP exchange of the client core goes through. Implementations are
// safe for concurrent use.
class HTTPRequestDispatcher {
 public:
  virtual ~HTTPRequestDispatcher();
  // Sends the request and returns the response, whatever its status. On a transport
  // failure (connection, TLS, time-out, an ended context) it returns no response and an
  // error that wraps the context's error when the context ended.
  virtual base::Result<ResponsePtr> Do(const HTTPRequest& request) = 0;
};

// Wraps or replaces a dispatcher (e.g. to add settings); applied in order, each to the
// result of the one before.
using DispatcherModifier = std::function<base::Result<std::shared_ptr<HTTPRequestDispatcher>>(
    std::shared_ptr<HTTPRequestDispatcher>)>;

// A dispatcher made of a function (tests, adapters).
class FuncDispatcher : public HTTPRequestDispatcher {
 public:
  using Func = std::function<base::Result<ResponsePtr>(const HTTPRequest&)>;
  explicit FuncDispatcher(Func f) : f_(std::move(f)) {}
  base::Result<ResponsePtr> Do(const HTTPRequest& request) override { return f_(request); }

 private:
  Func f_;
};

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);
// "404 Not Found".
std::string StatusLine(int code);

// Closes the response body when there is a response with a body.
void CloseBodyIfValid(const ResponsePtr& response);

// The mask that dumps show instead of a credential header's value.
inline constexpr std::string_view kDumpMask = "<masked>";
// True for header names whose values never appear in a dump ("Authorization",
// "vqt-obo-token" and the other credential headers).
bool IsCredentialHeader(std::string_view name);

// The largest body that dumps and log copies include.
inline constexpr int64_t kMaxBodyLengthForLogging = 1024000;

// The HTTP/1.1 form of an outgoing request: request line, headers (credentials masked),
// blank line and, with `with_body`, the body. Reading the body puts an identical reader
// back. A declared length over kMaxBodyLengthForLogging leaves the body out.
base::Result<std::string> DumpRequestOut(HTTPRequest& request, bool with_body);
// The same for a response: status line, headers, body.
base::Result<std::string> DumpResponse(HTTPResponse& response, bool with_body);

}  // namespace vezevodu::common
