// The workflow's calls to the session service: each runs inside its circuit breaker, is
// timed and logged, and turns every answer that is not an HTTP 200 into an error.
#pragma once

#include <optional>
#include <vector>

#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"
#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/result.h"
#include "plugins/bastions/internal/clientwrapper/breaker/breaker.h"
#include "sdk/common/http.h"

namespace vezevodu::clientwrapper {

// Lists this host's sessions from the data plane under the breaker
// "bastionsPluginGetSessionDetails": one attempt with a fresh request id, no deadline. Returns
// the service's items and transaction id on a 200; otherwise an empty collection and
// - the breaker's refusal (nothing sent, nothing logged);
// - the client's error (service error, transport error, undecodable body), unchanged;
// - "received response from data plane. Status code: <n>" for another success status;
// - "received response from data plane is nil" when no HTTP response came.
// Every failure of the call counts against the breaker. `clock` times the call. On a 200,
// `service_clock_offset` (when given) is set to ServiceClockOffset of the answer.
base::Result<bastionsdpsdk::TargetHostSessionCollection> GetSessionDetails(
    const bastionsdpsdk::TargetHostsClient& client, breaker::CircuitBreakers& breakers,
    base::Clock& clock = base::SystemClock(),
    std::optional<base::Duration>* service_clock_offset = nullptr);

// How far the service's clock is ahead of the host's (negative when behind): the answer's
// "Date" header less `received`, the host's time when it arrived. None when the answer has
// no readable "Date". The header's whole seconds make it exact to about a second.
std::optional<base::Duration> ServiceClockOffset(const common::HTTPResponse& response,
                                                 base::TimePoint received);

// Reports the sessions' host states to the control plane, in the given order, under the
// breaker "bastionsPluginUpdateSessionCollection". Errors as GetSessionDetails, with
// "received response from control plane. Status code: <n>" and "received response from
// control plane is nil". The response body is not passed on.
base::Error PutUpdateSessions(
    const bastionssdk::BastionsInternalClient& client,
    const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>& reports,
    breaker::CircuitBreakers& breakers, base::Clock& clock = base::SystemClock());

}  // namespace vezevodu::clientwrapper
