#include "sdk/common/retry.h"

#include <execinfo.h>

#include <exception>
#include <mutex>
#include <thread>

#include "sdk/common/sdk_logger.h"

namespace vezevodu::common {

namespace {

constexpr size_t kMaxStackBytes = 1024;
constexpr int kMaxFrames = 32;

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

base::Error PanicError(std::string_view what) {
  return base::Errorf("panicked while retrying operation. Panic was: {}\nStack: {}", what,
                      StackText());
}

// What the worker hands over. The caller may be gone by then: the worker only writes here,
// under the lock, and never waits for anyone.
struct HandOff {
  std::mutex mu;
  ZEQResponsePtr latest;
  bool delivered = false;
  ZEQResponsePtr response;
  base::Error error;
  std::stop_source done;

  void Record(const ZEQResponsePtr& r) {
    std::lock_guard lock(mu);
    latest = r;
  }
  void Deliver(ZEQResponsePtr r, base::Error e) {
    {
      std::lock_guard lock(mu);
      if (delivered) return;
      delivered = true;
      response = std::move(r);
      error = std::move(e);
    }
    done.request_stop();
  }
};

void RunAttempts(const Context& ctx, const ZEQRetryableRequest& request,
                 const ZEQOperation& operation, const RetryPolicy& policy, HandOff& out) {
  base::Clock& clock = ctx.clock();
  ZEQResponsePtr response;
  base::Error error;
  for (unsigned attempt = 1;
       policy.maximum_number_attempts == 0 || attempt <= policy.maximum_number_attempts;
       ++attempt) {
    Debugf("operation attempt #{}", attempt);
    base::Result<ZEQResponsePtr> r = operation(ctx, request);
    response = r.value();
    error = r.error();
    out.Record(response);
    const ZEQOperationResponse outcome{response, error, attempt};
    if (!policy.should_retry_operation || !policy.should_retry_operation(outcome)) break;
    // The last allowed attempt is not followed by a wait.
    if (policy.maximum_number_attempts != 0 && attempt >= policy.maximum_number_attempts) break;
    const base::Duration wait =
        policy.next_duration ? policy.next_duration(outcome) : base::Duration::zero();
    if (auto deadline = ctx.Deadline(); deadline && clock.Now() + wait > *deadline) {
      out.Deliver(response, ErrDeadlineExceededByBackoff());
      return;
    }
    Debugf("waiting {} before retrying operation", wait);
    clock.SleepFor(wait, ctx.cancel_token());
    // Once the context has ended the caller returns (or has returned) its error: further
    // attempts would only fail, or with a policy that never gives up, loop on forever.
    if (base::Error ended = ctx.Err()) {
      out.Deliver(response, ended);
      return;
    }
  }
  out.Deliver(response, error);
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

base::Result<ZEQResponsePtr> Retry(const Context& ctx,
                                   std::shared_ptr<const ZEQRetryableRequest> request,
                                   ZEQOperation operation, RetryPolicy policy) {
  auto hand_off = std::make_shared<HandOff>();
  std::thread([ctx, request = std::move(request), operation = std::move(operation),
               policy = std::move(policy), hand_off] {
    try {
      RunAttempts(ctx, *request, operation, policy, *hand_off);
    } catch (const std::exception& e) {
      hand_off->Deliver(nullptr, PanicError(e.what()));
    } catch (...) {
      hand_off->Deliver(nullptr, PanicError("unknown exception"));
    }
  }).detach();

  const base::Error ctx_err = ctx.Wait(hand_off->done.get_token());
  std::lock_guard lock(hand_off->mu);
  if (hand_off->delivered) {
    if (hand_off->error) return base::Result<ZEQResponsePtr>(hand_off->response, hand_off->error);
    return hand_off->response;
  }
  return base::Result<ZEQResponsePtr>(hand_off->latest, ctx_err);
}

}  // namespace vezevodu::common
