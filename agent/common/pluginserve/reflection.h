// The gRPC server reflection service (grpc.reflection.v1alpha) over the services this
// server registered and the descriptors compiled into the program.
#pragma once

#include <grpcpp/impl/server_builder_option.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/proto/src/proto/grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace vezevodu::pluginserve {

namespace reflection = ::grpc::reflection::v1alpha;

// Error texts of the answers (error_response, with the gRPC status code as its number).
inline constexpr std::string_view kReflectionFileNotFound = "File not found.";
inline constexpr std::string_view kReflectionSymbolNotFound = "Symbol not found.";
inline constexpr std::string_view kReflectionTypeNotFound = "Type not found.";
inline constexpr std::string_view kReflectionExtensionNotFound = "Extension not found.";
inline constexpr std::string_view kReflectionNotSupported = "The request is not supported.";

// ServerReflectionInfo answers every request on a stream with an answer of its own, in
// order. A file answer holds the requested file first (the one named, or the one that
// declares the symbol or extension), then each file it depends on, directly or not, once;
// nothing from earlier answers. Files carry their fields' JSON names.
class ReflectionService final : public reflection::ServerReflection::Service {
 public:
  // The services that list_services names, in this order. Must be set before the server
  // starts (see ServiceNamesOption); read-only afterwards.
  void SetServiceNames(std::vector<std::string> names) { services_ = std::move(names); }

  // The answer to one request.
  reflection::ServerReflectionResponse Answer(
      const reflection::ServerReflectionRequest& request) const;

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<reflection::ServerReflectionResponse,
                               reflection::ServerReflectionRequest>* stream) override;

 private:
  std::vector<std::string> services_;
};

// A server builder option that, when the server is built, hands the names of all its
// registered services to `service` (which must outlive the build).
std::unique_ptr<grpc::ServerBuilderOption> ServiceNamesOption(ReflectionService* service);

}  // namespace vezevodu::pluginserve
