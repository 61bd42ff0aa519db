/*
 * Implements the supporting services that run beside the plugins: health status, connection info
 * received from the host, the shutdown request and the stream of captured output. Handlers run on
 * gRPC threads, so HealthService and ConnInfoHold guard their state with a mutex. Watch and
 * StreamStdio wait in steps of kPollInterval and look for cancellation between them, while
 * StartStream blocks in Read and feeds what arrives into the hold.
 */
#include "agent/common/pluginserve/services.h"

namespace vezevodu::pluginserve {

namespace {

using grpc::health::v1::HealthCheckResponse;

// Long-running calls look at their context this often: a sync gRPC server waits for its
// handlers when it shuts down, so none may block for long without checking.
constexpr std::chrono::milliseconds kPollInterval{100};

}  // namespace

HealthService::HealthService() {
  statuses_[std::string(kHealthServiceServer)] = HealthCheckResponse::SERVING;
  statuses_[std::string(kHealthServicePlugin)] = HealthCheckResponse::SERVING;
}

void HealthService::Shutdown() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  // Watch waits for this counter to change, not for the statuses, so a notify without the
  // increment would not end its wait early.
  ++generation_;
  cv_.notify_all();
}

grpc::Status HealthService::Check(grpc::ServerContext*,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(request->service());
  if (it == statuses_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kUnknownServiceMessage));
  }
  response->set_status(it->second);
  return grpc::Status::OK;
}

// Unlike in Check, an unknown name is no error here: the client gets SERVICE_UNKNOWN and the
// stream stays open. The current status is sent at once, later ones only when they differ from the
// last one sent.
grpc::Status HealthService::Watch(
    grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
    grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) {
  std::optional<ServingStatus> last_sent;
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = statuses_.find(request->service());
    const ServingStatus now =
        it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
    // Recorded before the lock is dropped for the write: if Shutdown runs during that write,
    // generation_ no longer equals seen and the wait below returns at once.
    seen = generation_;
    if (!last_sent || *last_sent != now) {
      HealthCheckResponse response;
      response.set_status(now);
      // A slow client must not hold up Check or Shutdown, which need the same mutex.
      lock.unlock();
      if (!writer->Write(response)) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "stream has ended");
      }
      lock.lock();
      last_sent = now;
    }
    cv_.wait_for(lock, kPollInterval, [&] { return generation_ != seen; });
    if (context->IsCancelled()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "stream has ended");
    }
  }
}

// The caller must hold mu_. Checking only the front is enough because Add gives entries the same
// hold time and appends them, so expiries rise towards the back as long as the clock does not go
// backwards. An entry whose expiry equals `now` is already dropped.
void ConnInfoHold::DiscardExpired(base::TimePoint now) {
  while (!held_.empty() && held_.front().expiry <= now) held_.pop_front();
}

void ConnInfoHold::Add(const ::plugin::ConnInfo& info) {
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.Now();
  DiscardExpired(now);
  // At the limit, the oldest entry gives way to the new one.
  if (held_.size() >= kConnInfoHoldLimit) held_.pop_front();
  held_.push_back(Held{now + kConnInfoHoldTime, info});
}

std::optional<::plugin::ConnInfo> ConnInfoHold::Take(uint32_t service_id) {
  std::lock_guard lock(mu_);
  DiscardExpired(clock_.Now());
  // The search runs from the oldest entry, so with duplicate ids the earliest is taken and the
  // others stay for later calls.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->info.service_id() == service_id) {
      ::plugin::ConnInfo out = std::move(it->info);
      held_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

size_t ConnInfoHold::size() {
  std::lock_guard lock(mu_);
  DiscardExpired(clock_.Now());
  return held_.size();
}

grpc::Status BrokerService::StartStream(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) {
  // Read returns false when the host closes its side or the server stops.
  ::plugin::ConnInfo info;
  while (stream->Read(&info)) hold_.Add(info);
  return grpc::Status::OK;
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const ::plugin::Empty*,
                                         ::plugin::Empty*) {
  // The callback that Serve installs only sets a flag and wakes the main thread. Waiting here for
  // the server to stop would block, since stopping waits for this handler.
  if (on_shutdown_) on_shutdown_();
  return grpc::Status::OK;
}

grpc::Status StdioService::StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty*,
                                       grpc::ServerWriter<::plugin::StdioData>* writer) {
  while (!context->IsCancelled() && !hub_.closed()) {
    std::optional<StdioPiece> piece = hub_.Take(kPollInterval);
    if (!piece || piece->data.empty()) continue;
    ::plugin::StdioData data;
    data.set_channel(piece->channel == StdioChannel::kStdout ? ::plugin::StdioData::STDOUT
                                                             : ::plugin::StdioData::STDERR);
    data.set_data(std::move(piece->data));
    if (!writer->Write(data)) {
      // A write that failed because the call was cancelled counts as a normal end; other failures
      // are reported as UNAVAILABLE.
      if (context->IsCancelled()) break;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending stdio data failed");
    }
  }
  return grpc::Status::OK;
}

}  // namespace vezevodu::pluginserve
