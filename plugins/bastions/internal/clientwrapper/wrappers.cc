#include "plugins/bastions/internal/clientwrapper/wrappers.h"

#include <functional>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "sdk/common/context.h"
#include "sdk/common/sdk_time.h"

namespace vezevodu::clientwrapper {

namespace {

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kRequestIdKey = "vqtRequestId";
constexpr int kStatusOK = 200;
constexpr std::string_view kDateHeader = "Date";

// The texts of one plane's call: its breaker, log lines and errors.
struct Plane {
  std::string_view breaker;
  std::string_view took;
  std::string_view time_key;
  std::string_view failed;
  std::string_view request_id;
  std::string_view request_id_nil;
  // The error when no HTTP response came.
  std::string_view response_nil;
  // Logged with that error under "error"; when empty, the error's text alone is logged.
  std::string_view response_nil_log;
  // Followed by the status code: the error for a success status other than 200.
  std::string_view status_prefix;
};

constexpr Plane kDataPlane{
    breaker::kGetSessionDetailsBreaker,
    "Get sessions details took",
    "time (ms)",
    "Failed to perform ListTargetHostSessions operation",
    "Received VqtRequestId from data plane",
    "Received VqtRequestId from data plane is nil",
    "received response from data plane is nil",
    "ListTargetHostSessionResponse is Nil",
    "received response from data plane. Status code: ",
};

constexpr Plane kControlPlane{
    breaker::kUpdateSessionCollectionBreaker,
    "Put update sessions took",
    "time(ms)",
    "Failed to perform UpdateSessionByTargetResource operation",
    "Received VqtRequestId from control plane",
    "Received VqtRequestId from control plane is nil",
    "received response from control plane is nil",
    "",
    "received response from control plane. Status code: ",
};

// Runs `call` inside the plane's breaker, times and logs it, and hands back `take` of the
// response on a 200; every other outcome is an error (see GetSessionDetails).
template <class Value, class Response>
base::Result<Value> GuardedCall(const Plane& plane, breaker::CircuitBreakers& breakers,
                                base::Clock& clock,
                                const std::function<common::OperationOutcome<Response>()>& call,
                                const std::function<Value(Response&)>& take) {
  auto cb = breakers.GetDefaultBastionPluginCircuitBreaker(plane.breaker);
  return cb->Execute<Value>([&]() -> base::Result<Value> {
    logger::Logger& log = pluginlogger::Get();
    const base::TimePoint start = clock.Now();
    common::OperationOutcome<Response> outcome = call();
    log.Info(plane.took, plane.time_key, base::FormatTimingDuration(clock.Now() - start));
    // The client has read and closed the body already; closing again is harmless.
    common::CloseBodyIfValid(outcome.response.RawResponse);
    if (outcome.error) {
      log.Error(plane.failed, kErrorKey, outcome.error);
      return outcome.error;
    }
    Response* response = &outcome.response;
    if (response->VqtRequestId) {
      log.Info(plane.request_id, kRequestIdKey, *response->VqtRequestId);
    } else {
      log.Error(plane.request_id_nil);
    }
    if (!response->RawResponse) {
      const base::Error err = base::Error::New(std::string(plane.response_nil));
      if (plane.response_nil_log.empty()) {
        log.Error(plane.response_nil);
      } else {
        log.Error(plane.response_nil_log, kErrorKey, err);
      }
      return err;
    }
    const int status = response->RawResponse->status_code;
    if (status == kStatusOK) return take(*response);
    const base::Error err = base::Errorf("{}{}", plane.status_prefix, status);
    log.Error(err.Text());
    return err;
  });
}

}  // namespace

std::optional<base::Duration> ServiceClockOffset(const common::HTTPResponse& response,
                                                 base::TimePoint received) {
  const std::vector<std::string>* date = response.header.Values(kDateHeader);
  if (date == nullptr || date->empty()) return std::nullopt;
  base::Result<base::TimePoint> served =
      common::TryParsingTimeWithValidFormatsForHeaders(date->front(), kDateHeader);
  if (!served.ok()) return std::nullopt;
  return *served - received;
}

base::Result<bastionsdpsdk::TargetHostSessionCollection> GetSessionDetails(
    const bastionsdpsdk::TargetHostsClient& client, breaker::CircuitBreakers& breakers,
    base::Clock& clock, std::optional<base::Duration>* service_clock_offset) {
  using Response = bastionsdpsdk::ListTargetHostSessionsResponse;
  using Collection = bastionsdpsdk::TargetHostSessionCollection;
  return GuardedCall<Collection, Response>(
      kDataPlane, breakers, clock,
      [&] {
        // No request id and no retry policy: the client generates a fresh id and makes one
        // attempt.
        return client.ListTargetHostSessions(common::Context::Background(), {});
      },
      [&](Response& r) {
        if (service_clock_offset != nullptr && r.RawResponse) {
          *service_clock_offset = ServiceClockOffset(*r.RawResponse, clock.Now());
        }
        return std::move(r.TargetHostSessionCollection);
      });
}

base::Error PutUpdateSessions(
    const bastionssdk::BastionsInternalClient& client,
    const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>& reports,
    breaker::CircuitBreakers& breakers, base::Clock& clock) {
  using Response = bastionssdk::UpdateSessionByTargetResourceResponse;
  base::Result<bool> done = GuardedCall<bool, Response>(
      kControlPlane, breakers, clock,
      [&] {
        bastionssdk::UpdateSessionByTargetResourceRequest request;
        request.UpdateSessionDetails.Items = reports;
        return client.UpdateSessionByTargetResource(common::Context::Background(), request);
      },
      [](Response&) { return true; });
  return done.error();
}

}  // namespace vezevodu::clientwrapper
