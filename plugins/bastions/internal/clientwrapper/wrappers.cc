#include "plugins/bastions/internal/clientwrapper/wrappers.h"

#include "agent/common/base/text.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"
#include "sdk/common/context.h"

namespace vezevodu::clientwrapper {

namespace {

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kRequestIdKey = "vqtRequestId";
constexpr int kStatusOK = 200;

// Data plane.
constexpr std::string_view kListTook = "Get sessions details took";
constexpr std::string_view kListTimeKey = "time (ms)";
constexpr std::string_view kListFailed = "Failed to perform ListTargetHostSessions operation";
constexpr std::string_view kDataPlaneRequestId = "Received VqtRequestId from data plane";
constexpr std::string_view kDataPlaneRequestIdNil = "Received VqtRequestId from data plane is nil";
constexpr std::string_view kDataPlaneResponseNil = "received response from data plane is nil";
constexpr std::string_view kListResponseNil = "ListTargetHostSessionResponse is Nil";
constexpr char kDataPlaneStatus[] = "received response from data plane. Status code: {}";

// Control plane.
constexpr std::string_view kUpdateTook = "Put update sessions took";
constexpr std::string_view kUpdateTimeKey = "time(ms)";
constexpr std::string_view kUpdateFailed =
    "Failed to perform UpdateSessionByTargetResource operation";
constexpr std::string_view kControlPlaneRequestId = "Received VqtRequestId from control plane";
constexpr std::string_view kControlPlaneRequestIdNil =
    "Received VqtRequestId from control plane is nil";
constexpr std::string_view kControlPlaneResponseNil = "received response from control plane is nil";
constexpr char kControlPlaneStatus[] = "received response from control plane. Status code: {}";

}  // namespace

base::Result<bastionsdpsdk::TargetHostSessionCollection> GetSessionDetails(
    const bastionsdpsdk::TargetHostsClient& client, breaker::CircuitBreakers& breakers,
    base::Clock& clock) {
  using Collection = bastionsdpsdk::TargetHostSessionCollection;
  auto cb = breakers.GetDefaultBastionPluginCircuitBreaker(breaker::kGetSessionDetailsBreaker);
  return cb->Execute<Collection>([&]() -> base::Result<Collection> {
    logger::Logger& log = pluginlogger::Get();
    const base::TimePoint start = clock.Now();
    // No request id and no retry policy: the client generates a fresh id and makes one attempt.
    base::Result<bastionsdpsdk::ListTargetHostSessionsResponse> response =
        client.ListTargetHostSessions(common::Context::Background(), {});
    log.Info(kListTook, kListTimeKey, base::FormatTimingDuration(clock.Now() - start));
    // The client has read and closed the body already; closing again is harmless.
    common::CloseBodyIfValid(response->RawResponse);
    if (!response.ok()) {
      log.Error(kListFailed, kErrorKey, response.error());
      return response.error();
    }
    if (response->VqtRequestId) {
      log.Info(kDataPlaneRequestId, kRequestIdKey, *response->VqtRequestId);
    } else {
      log.Error(kDataPlaneRequestIdNil);
    }
    if (!response->RawResponse) {
      const base::Error err = base::Error::New(std::string(kDataPlaneResponseNil));
      log.Error(kListResponseNil, kErrorKey, err);
      return err;
    }
    if (response->RawResponse->status_code == kStatusOK) {
      return std::move(response->TargetHostSessionCollection);
    }
    const base::Error err = base::Errorf(kDataPlaneStatus, response->RawResponse->status_code);
    log.Error(err.Text());
    return err;
  });
}

base::Error PutUpdateSessions(
    const bastionssdk::BastionsInternalClient& client,
    const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>& reports,
    breaker::CircuitBreakers& breakers, base::Clock& clock) {
  auto cb =
      breakers.GetDefaultBastionPluginCircuitBreaker(breaker::kUpdateSessionCollectionBreaker);
  base::Result<bool> done = cb->Execute<bool>([&]() -> base::Result<bool> {
    logger::Logger& log = pluginlogger::Get();
    const base::TimePoint start = clock.Now();
    bastionssdk::UpdateSessionByTargetResourceRequest request;
    request.UpdateSessionDetails.Items = reports;
    base::Result<bastionssdk::UpdateSessionByTargetResourceResponse> response =
        client.UpdateSessionByTargetResource(common::Context::Background(), request);
    log.Info(kUpdateTook, kUpdateTimeKey, base::FormatTimingDuration(clock.Now() - start));
    common::CloseBodyIfValid(response->RawResponse);
    if (!response.ok()) {
      log.Error(kUpdateFailed, kErrorKey, response.error());
      return response.error();
    }
    if (response->VqtRequestId) {
      log.Info(kControlPlaneRequestId, kRequestIdKey, *response->VqtRequestId);
    } else {
      log.Error(kControlPlaneRequestIdNil);
    }
    if (!response->RawResponse) {
      log.Error(kControlPlaneResponseNil);
      return base::Error::New(std::string(kControlPlaneResponseNil));
    }
    if (response->RawResponse->status_code == kStatusOK) return true;
    const base::Error err = base::Errorf(kControlPlaneStatus, response->RawResponse->status_code);
    log.Error(err.Text());
    return err;
  });
  return done.error();
}

}  // namespace vezevodu::clientwrapper
