// The retry loop of service operations: attempts run one after another on the caller's thread
// under a RetryPolicy, and the end of the caller's context ends the loop.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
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

namespace retry_internal {

// Logs the start of attempt `attempt` (counted from 1).
void LogAttempt(unsigned attempt);

// What follows a finished attempt whose outcome is `outcome`: no value when another attempt
// is due (its back-off has then been slept), else the error the loop ends with: the attempt's
// own when the policy says stop or the attempts are used up, ErrDeadlineExceededByBackoff()
// when the back-off would pass the context's deadline, or the context's error when it ended
// during the back-off.
std::optional<base::Error> AfterAttempt(const Context& ctx, const RetryPolicy& policy,
                                        const ZEQOperationResponse& outcome);

// "panicked while retrying operation. Panic was: <what>\nStack: <up to 1024 bytes>", where
// <what> is the exception's own text ("unknown exception" for one not derived from
// std::exception).
base::Error PanicError(std::exception_ptr thrown);

}  // namespace retry_internal

// What one attempt, or the whole retry loop, gives: the response (null when none came)
// beside the error that failed it (no error on success).
template <class Response>
struct RetryOutcome {
  std::shared_ptr<Response> response;
  base::Error error;
};

// Runs `attempt` (callable as (context, request) -> RetryOutcome<Response>) on the caller's
// thread until the policy says stop, the attempts are used up, or the next
// back-off would pass the context's deadline (then the last response and
// ErrDeadlineExceededByBackoff()). Back-offs are slept on the context's clock and a
// cancellation cuts them short. An attempt that ends after the context has ended is dropped:
// the call then returns the context's error with the response of the latest attempt that ended
// before (null if none) and starts no further attempt; attempts are expected to honour the
// context themselves (the HTTP dispatcher does). An exception thrown by an attempt or by the
// policy ends the loop with no response and the panic error above (the context's error instead,
// when the context has ended).
template <class Response, class Attempt>
RetryOutcome<Response> Retry(const Context& ctx, const ZEQRetryableRequest& request,
                             Attempt&& attempt, const RetryPolicy& policy) {
  static_assert(std::is_base_of_v<ZEQResponse, Response>);
  using Outcome = RetryOutcome<Response>;
  // The response of the latest attempt that ended while the context was live.
  std::shared_ptr<Response> kept;
  std::exception_ptr thrown;
  try {
    for (unsigned number = 1;; ++number) {
      retry_internal::LogAttempt(number);
      Outcome r = attempt(ctx, request);
      if (base::Error ended = ctx.Err()) return Outcome{std::move(kept), ended};
      kept = r.response;
      const ZEQOperationResponse outcome{kept, r.error, number};
      if (std::optional<base::Error> end = retry_internal::AfterAttempt(ctx, policy, outcome)) {
        return Outcome{std::move(kept), std::move(*end)};
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (base::Error ended = ctx.Err()) return Outcome{std::move(kept), ended};
  return Outcome{nullptr, retry_internal::PanicError(thrown)};
}

}  // namespace vezevodu::common
