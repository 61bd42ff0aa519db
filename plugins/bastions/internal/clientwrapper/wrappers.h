// The workflow's calls to the session service: each runs inside its circuit breaker, is
// timed and logged, and turns every answer that is not an HTTP 200 into an error.
#pragma once

#include <vector>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/result.h"
#include "agent/zeq/bastion/bastionsdpsdk/targethosts_client.h"
#include "agent/zeq/bastion/bastionssdk/bastions_internal_client.h"
#include "plugins/bastions/internal/clientwrapper/breaker/breaker.h"

namespace vezevodu::clientwrapper {

// Lists this host's sessions from the data plane under the breaker
// "bastionsPluginGetSessionDetails": one attempt with a fresh request id, no deadline. Returns
// the service's items and transaction id on a 200; otherwise an empty collection and
// - the breaker's refusal (nothing sent, nothing logged);
// - the client's error (service error, transport error, undecodable body), unchanged;
// - "received response from data plane. Status code: <n>" for another success status;
// - "received response from data plane is nil" when no HTTP response came.
// Every failure of the call counts against the breaker. `clock` times the call.
base::Result<bastionsdpsdk::TargetHostSessionCollection> GetSessionDetails(
    const bastionsdpsdk::TargetHostsClient& client, breaker::CircuitBreakers& breakers,
    base::Clock& clock = base::SystemClock());

// Reports the sessions' host states to the control plane, in the given order, under the
// breaker "bastionsPluginUpdateSessionCollection". Errors as GetSessionDetails, with
// "received response from control plane. Status code: <n>" and "received response from
// control plane is nil". The response body is not passed on.
base::Error PutUpdateSessions(
    const bastionssdk::BastionsInternalClient& client,
    const std::vector<bastionssdk::UpdateSessionsByTargetResourceAgentDetails>& reports,
    breaker::CircuitBreakers& breakers, base::Clock& clock = base::SystemClock());

}  // namespace vezevodu::clientwrapper
