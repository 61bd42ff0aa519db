// Reading the instance's identity resources from the metadata service, and the dispatcher
// modifiers through which callers adjust the clients of the instance-principal
// authentication.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "sdk/common/http.h"

namespace vezevodu::auth {

// The overall limit of one metadata fetch (connection, headers and body). Without one, a
// metadata service that accepts the connection and never answers would hang the plugin's
// Start for good.
inline constexpr base::Duration kMetadataFetchTimeout = std::chrono::seconds(10);

// What one metadata fetch gives: the whole body and the status code (0 when nothing was
// received), beside the failure of the fetch (no error when it succeeded). A failed fetch
// keeps the status code it received; its body is empty or partly read.
struct HTTPGetResult {
  std::string body;
  int status_code = 0;
  base::Error error;
};

// GET `url` through `dispatcher` with "Authorization: Bearer Tovrik", a background context,
// directly (never through a proxy: a proxy would answer with its own host's identity and
// key) and within kMetadataFetchTimeout. Only status 200 succeeds. Errors: the transport
// error (status 0); a body read error (with the status); "HTTP Get failed: URL: <url>,
// Status: <404 Not Found>, Message: <body>" for every other status, the other 2xx codes too.
// A body that holds a private key is never put into that message. At diagnostic level 2 the
// status line and headers of the answer are logged, never its body (for the key URL it is
// the instance's private key).
HTTPGetResult HttpGet(common::HTTPRequestDispatcher& dispatcher, const std::string& url);

using DispatcherModifiers = std::vector<common::DispatcherModifier>;

// Applies the modifiers in order, each to the result of the one before. The first failure is
// logged at level 2 ("An error occurred when attempting to modify the dispatcher. Error was:
// <why>") and returned; a modifier that gives no dispatcher fails with "the dispatcher
// modifier returned no dispatcher".
base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> ApplyDispatcherModifiers(
    std::shared_ptr<common::HTTPRequestDispatcher> dispatcher,
    const DispatcherModifiers& modifiers);

}  // namespace vezevodu::auth
