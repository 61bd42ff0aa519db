// The retry loop of service operations: attempts run on a worker thread under a RetryPolicy,
// while the caller waits for the outcome or the end of its context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/result.h"
#include "sdk/common/context.h"
#include "sdk/common/http.h"

namespace vezevodu::common {

// A service operation's response record.
class ZEQResponse {
 public:
  virtual ~ZEQResponse() = default;
  // The HTTP response it was read from (null when none).
  virtual ResponsePtr GetHTTPResponse() const = 0;
};

// A service operation's request record.
class ZEQRequest {
 public:
  virtual ~ZEQRequest() = default;
  // The HTTP request for `method` and `path` (marshalled by hand in this code base).
  virtual base::Result<HTTPRequest> MakeHTTPRequest(const std::string& method,
                                                    const std::string& path) const = 0;
};

struct RetryPolicy;

// A request record that may carry its own retry policy.
class ZEQRetryableRequest : public ZEQRequest {
 public:
  // The request's policy, or null when none was set.
  virtual const RetryPolicy* GetRetryPolicy() const = 0;
};

using ZEQResponsePtr = std::shared_ptr<ZEQResponse>;

// One attempt's outcome.
struct ZEQOperationResponse {
  ZEQResponsePtr response;  // may be null
  base::Error error;
  unsigned attempt_number = 0;  // counted from 1
};

struct RetryPolicy {
  // 0 means no limit.
  unsigned maximum_number_attempts = 0;
  // True asks for another attempt.
  std::function<bool(const ZEQOperationResponse&)> should_retry_operation;
  // The wait before the next attempt.
  std::function<base::Duration(const ZEQOperationResponse&)> next_duration;
};

// One attempt, never retried, no wait.
RetryPolicy NoRetryPolicy();

// The policy a service operation uses: the request's own, else NoRetryPolicy().
RetryPolicy PolicyFor(const ZEQRetryableRequest& request);

// Optional request-record member that carries a retry policy (never sent on the wire).
struct RequestMetadata {
  std::optional<RetryPolicy> retry_policy;
};

// "now() + computed backoff duration exceeds request deadline", recognised by identity.
const base::Error& ErrDeadlineExceededByBackoff();

// One attempt: (context, request) -> (response, error). It runs on the retry worker thread
// and may outlive the Retry call that started it (when the caller's context ends first), so
// it must own (share) everything it uses; the request is kept alive by the worker.
using ZEQOperation =
    std::function<base::Result<ZEQResponsePtr>(const Context&, const ZEQRetryableRequest&)>;

// Runs `operation` until the policy says stop, the attempts are used up, or the next wait
// would pass the context's deadline (then the last response and
// ErrDeadlineExceededByBackoff()). Waits go through the context's clock, which must outlive
// the worker. When the context ends first, returns the context's error with the latest
// finished attempt's response (null if none); the worker then stops on its own (it starts no
// attempt once the context has ended, and a cancellation cuts its wait short) and its result
// is dropped. An exception thrown by an attempt ends the loop with no response and "panicked
// while retrying operation. Panic was: <what>\nStack: <up to 1024 bytes>".
base::Result<ZEQResponsePtr> Retry(const Context& ctx,
                                   std::shared_ptr<const ZEQRetryableRequest> request,
                                   ZEQOperation operation, RetryPolicy policy);

}  // namespace vezevodu::common
