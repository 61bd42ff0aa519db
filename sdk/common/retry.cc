#include "sdk/common/retry.h"

#include <execinfo.h>

#include "sdk/common/sdk_logger.h"

namespace vezevodu::common {

namespace {

constexpr size_t kMaxStackBytes = 1024;
constexpr int kMaxFrames = 32;
// The panic text of a thrown value that is no std::exception.
constexpr std::string_view kUnknownException = "unknown exception";

// Up to kMaxStackBytes of the current stack, one frame a line.
std::string StackText() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols != nullptr && i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbols[i];
    if (out.size() >= kMaxStackBytes) break;
  }
  free(symbols);  // NOLINT: allocated by backtrace_symbols
  if (out.size() > kMaxStackBytes) out.resize(kMaxStackBytes);
  return out;
}

}  // namespace

RetryPolicy NoRetryPolicy() {
  return RetryPolicy{
      1,
      [](const ZEQOperationResponse&) { return false; },
      [](const ZEQOperationResponse&) { return base::Duration::zero(); },
  };
}

RetryPolicy PolicyFor(const ZEQRetryableRequest& request) {
  const RetryPolicy* own = request.GetRetryPolicy();
  return own ? *own : NoRetryPolicy();
}

const base::Error& ErrDeadlineExceededByBackoff() {
  static const base::Error err =
      base::Error::New("now() + computed backoff duration exceeds request deadline");
  return err;
}

namespace retry_internal {

void LogAttempt(unsigned attempt) { Debugf("operation attempt #{}", attempt); }

std::optional<base::Error> AfterAttempt(const Context& ctx, const RetryPolicy& policy,
                                        const ZEQOperationResponse& outcome) {
  if (!policy.should_retry_operation || !policy.should_retry_operation(outcome)) {
    return outcome.error;
  }
  // The last allowed attempt is not followed by a wait.
  if (policy.maximum_number_attempts != 0 &&
      outcome.attempt_number >= policy.maximum_number_attempts) {
    return outcome.error;
  }
  const base::Duration wait =
      policy.next_duration ? policy.next_duration(outcome) : base::Duration::zero();
  base::Clock& clock = ctx.clock();
  if (auto deadline = ctx.Deadline(); deadline && clock.Now() + wait > *deadline) {
    return ErrDeadlineExceededByBackoff();
  }
  Debugf("waiting {} before retrying operation", wait);
  clock.SleepFor(wait, ctx.cancel_token());
  // Once the context has ended, further attempts would only fail, or with a policy that never
  // gives up, loop on forever.
  if (base::Error ended = ctx.Err()) return ended;
  return std::nullopt;
}

base::Error PanicError(std::exception_ptr thrown) {
  std::string what(kUnknownException);
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return base::Errorf("panicked while retrying operation. Panic was: {}\nStack: {}", what,
                      StackText());
}

}  // namespace retry_internal

}  // namespace vezevodu::common
