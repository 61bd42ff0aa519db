// The supporting gRPC services of the serving layer: health, connection broker,
// controller and stdio forwarding.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/common/pluginserve/stdio.h"
#include "agent/proto/grpc/health/v1/health.grpc.pb.h"
#include "agent/proto/grpc_broker.grpc.pb.h"
#include "agent/proto/grpc_controller.grpc.pb.h"
#include "agent/proto/grpc_stdio.grpc.pb.h"
#include "core/base/clock.h"

namespace vezevodu::pluginserve {

// Names the health service knows from the start, both SERVING: the server as a whole ("")
// and the plugin.
inline constexpr std::string_view kHealthServiceServer = "";
inline constexpr std::string_view kHealthServicePlugin = "plugin";
// The message of a Check for a name the health service does not know (status NOT_FOUND).
inline constexpr std::string_view kUnknownServiceMessage = "unknown service";

// grpc.health.v1.Health: Check answers the status of a known name and fails with NOT_FOUND
// "unknown service" for any other; Watch sends the current status (SERVICE_UNKNOWN for an
// unknown name) and every change until the caller goes away or serving ends.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthService();

  // Marks every name NOT_SERVING, tells the watchers, and freezes the statuses.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ServingStatus> statuses_;
  uint64_t generation_ = 0;  // grows with every change, so watchers notice one
  bool shut_down_ = false;
};

// How long a ConnInfo from the host is held for a local consumer.
inline constexpr std::chrono::seconds kConnInfoHoldTime{5};
// At most this many ConnInfo are held at once; beyond it the oldest are dropped, so a
// host that floods the stream cannot grow the plugin's memory without bound.
inline constexpr size_t kConnInfoHoldLimit = 1024;

// The ConnInfo that the host announced, by service id, each kept for kConnInfoHoldTime.
class ConnInfoHold {
 public:
  explicit ConnInfoHold(base::Clock& clock) : clock_(clock) {}
  void Add(const ::plugin::ConnInfo& info);
  // The oldest ConnInfo still held for the id, removed from the hold.
  std::optional<::plugin::ConnInfo> Take(uint32_t service_id);
  // Number of ConnInfo still held.
  size_t size();

 private:
  void DiscardExpired(base::TimePoint now);  // mu_ held

  struct Held {
    base::TimePoint expiry;
    ::plugin::ConnInfo info;
  };
  base::Clock& clock_;
  std::mutex mu_;
  std::deque<Held> held_;  // in arrival order, so expiry order too
};

// plugin.GRPCBroker: accepts the host's stream, sends nothing, and holds what it receives.
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(base::Clock& clock) : hold_(clock) {}
  ConnInfoHold& hold() { return hold_; }

  grpc::Status StartStream(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override;

 private:
  ConnInfoHold hold_;
};

// plugin.GRPCController: Shutdown asks the serving layer to stop the server at once.
class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> on_shutdown)
      : on_shutdown_(std::move(on_shutdown)) {}

  grpc::Status Shutdown(grpc::ServerContext* context, const ::plugin::Empty* request,
                        ::plugin::Empty* response) override;

 private:
  std::function<void()> on_shutdown_;
};

// plugin.GRPCStdio: each StreamStdio call sends the pieces it takes from the hub as
// StdioData until the host ends the stream or serving ends.
class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(StdioHub& hub) : hub_(hub) {}

  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override;

 private:
  StdioHub& hub_;
};

}  // namespace vezevodu::pluginserve
