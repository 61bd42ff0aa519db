// The adapters between the plugin service "proto.plugin" and TovrikCloudAgentPlugin: the
// server that answers the host, the client that a host calls it with, and the entry of the
// served plugin set that ties them to the serving layer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "agent/common/pluginserve/serve.h"
#include "agent/proto/tovrik_cloud_agent_plugin.grpc.pb.h"
#include "agent/shared/plugin_interface.h"
#include "core/base/error.h"

namespace vezevodu::shared {

// The key of the plugin in the served plugin set.
inline constexpr std::string_view kAgentPluginName = "AgentPlugin";

// Answers proto.plugin from `Impl`. A call whose operation returns an error ends with
// status UNKNOWN carrying the error's text and no response message. The call context
// (deadline, cancellation) is not consulted: an operation runs to its end.
class GRPCServer final : public ::proto::plugin::Service {
 public:
  explicit GRPCServer(std::shared_ptr<TovrikCloudAgentPlugin> impl) : Impl(std::move(impl)) {}

  grpc::Status Start(grpc::ServerContext* context, const ::proto::Empty* request,
                     ::proto::StartResponse* response) override;
  grpc::Status Stop(grpc::ServerContext* context, const ::proto::Empty* request,
                    ::proto::StopResponse* response) override;
  grpc::Status Status(grpc::ServerContext* context, const ::proto::Empty* request,
                      ::proto::StatusResponse* response) override;

  std::shared_ptr<TovrikCloudAgentPlugin> Impl;
};

// A failed gRPC call as an error value: its status code and message survive, and the text
// reads "rpc error: code = Unknown desc = <message>".
class RPCError : public base::ErrorDetail {
 public:
  RPCError(grpc::StatusCode code, std::string message);
  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// "OK", "Canceled", "Unknown", "InvalidArgument", ... "Unauthenticated".
std::string_view StatusCodeName(grpc::StatusCode code);

// No error for an OK status, an RPCError otherwise.
base::Error StatusToError(const grpc::Status& status);

// The host's side of proto.plugin, offering the operations of TovrikCloudAgentPlugin.
// Each call sends an Empty request without a deadline. Start and Stop give (false, error)
// when the call fails; Status gives empty fields and the error.
class GRPCClient final : public TovrikCloudAgentPlugin {
 public:
  explicit GRPCClient(std::shared_ptr<grpc::Channel> channel)
      : client_(::proto::plugin::NewStub(channel)) {}

  base::Result<bool> Start() override;
  StopOutcome Stop() override;
  base::Result<PluginStatus> Status() override;

 private:
  std::unique_ptr<::proto::plugin::Stub> client_;
};

// The entry of the served plugin set: registers proto.plugin backed by `Impl` on the
// plugin side, and makes a GRPCClient on the host side.
class TovrikCloudAgentGRPCPlugin final : public pluginserve::GRPCPlugin {
 public:
  explicit TovrikCloudAgentGRPCPlugin(std::shared_ptr<TovrikCloudAgentPlugin> impl)
      : Impl(std::move(impl)) {}

  // Registers a new GRPCServer holding Impl; never fails.
  base::Error GRPCServer(pluginserve::ServiceRegistrar& registrar) override;
  // A client of proto.plugin over the connection.
  static std::shared_ptr<GRPCClient> GRPCClientFor(std::shared_ptr<grpc::Channel> channel);

  std::shared_ptr<TovrikCloudAgentPlugin> Impl;
};

}  // namespace vezevodu::shared
