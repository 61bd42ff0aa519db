// The default HTTP dispatcher: libcurl with TLS verification always on, under the process's
// TLS policy, an overall time-out per request and a cap on the response body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "sdk/common/http.h"

namespace vezevodu::common {

// The overall time-out of the default client: connection, redirects and body included.
inline constexpr base::Duration kDefaultClientTimeout = std::chrono::seconds(60);
// The largest response body the default dispatcher accepts.
inline constexpr int64_t kDefaultMaxResponseBody = 32 * 1024 * 1024;

struct DispatcherOptions {
  // Overall limit per request; zero means none (the context's deadline and the request's
  // own time-out still apply).
  base::Duration timeout = kDefaultClientTimeout;
  // A PEM file of trusted roots instead of the system's (tests with their own CA). Peer
  // verification itself can never be switched off.
  std::string ca_file;
  // A larger response body ends the exchange with an error.
  int64_t max_response_body = kDefaultMaxResponseBody;
  // Redirects are followed (at most 10), never from https to http.
  bool follow_redirects = true;
};

// A dispatcher over libcurl. Every request: the certificate chain and the host name of
// https peers are verified; TLS follows the process policy of
// ensurefips::InstallProcessTLSPolicy(), which the first request installs if start-up has not
// yet; requests with RequestOptions::bypass_proxy never use a proxy; the exchange ends early
// when the request's context ends. The "Content-Length" header field is not sent as given:
// the length line is written from the body actually sent, so a GET without a body has none.
// The "Host" line is the request's host field, or the URL's host with its port as written
// when that is empty (a default port such as ":80" is kept, as the signature has it).
// Safe for concurrent use.
std::shared_ptr<HTTPRequestDispatcher> NewDefaultDispatcher(DispatcherOptions options = {});

}  // namespace vezevodu::common
