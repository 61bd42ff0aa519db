/*
 * Answers reflection requests by looking up descriptors in the pool compiled into the program and
 * sending them back serialized. ServerReflectionInfo passes each request on a stream to Answer,
 * which picks the lookup by request kind and leaves file results to FileAnswer. Service names take
 * another path: ServiceNamesOption puts a plugin into the server builder, and that plugin copies
 * the names into the ReflectionService while the server is being built. Answer reads that list
 * without a lock, so it must not change once requests can arrive.
 */
#include "agent/common/pluginserve/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <set>

namespace vezevodu::pluginserve {

namespace {

namespace pb = google::protobuf;

// Appends `file` and then, depth first, the files it depends on, each at most once.
void AddFileAndDependencies(const pb::FileDescriptor* file, std::set<std::string>* seen,
                            reflection::FileDescriptorResponse* out) {
  // Marking the file before descending keeps shared imports single: if A imports B and C and both
  // import D, the output is A, B, D, C, and the second visit to D returns here.
  if (!seen->insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // CopyTo leaves the JSON names out, so they need this second copy into the same proto.
  file->CopyJsonNameTo(&proto);
  out->add_file_descriptor_proto(proto.SerializeAsString());
  for (int i = 0; i < file->dependency_count(); ++i) {
    AddFileAndDependencies(file->dependency(i), seen, out);
  }
}

// A null `file` stands for a failed lookup and becomes an error_response inside an ordinary
// answer, so the stream stays usable for the next request.
void FileAnswer(const pb::FileDescriptor* file, std::string_view not_found,
                reflection::ServerReflectionResponse* out) {
  if (file == nullptr) {
    out->mutable_error_response()->set_error_code(grpc::StatusCode::NOT_FOUND);
    out->mutable_error_response()->set_error_message(std::string(not_found));
    return;
  }
  // The set lives for one answer only, so a file already sent on this stream is sent again in
  // full.
  std::set<std::string> seen;
  AddFileAndDependencies(file, &seen, out->mutable_file_descriptor_response());
}

// Registers nothing; only reads the finished server's service list.
class ServiceNamesPlugin : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceNamesPlugin(ReflectionService* service) : service_(service) {}
  std::string name() override { return "vezevodu_reflection_service_names"; }
  void InitServer(grpc::ServerInitializer*) override {}
  // The builder calls this after it has registered the services and before it starts the server,
  // so the list is complete and is stored before a handler can read it.
  void Finish(grpc::ServerInitializer* si) override {
    service_->SetServiceNames(*si->GetServiceList());
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  ReflectionService* service_;
};

class ServiceNamesBuilderOption : public grpc::ServerBuilderOption {
 public:
  explicit ServiceNamesBuilderOption(ReflectionService* service) : service_(service) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceNamesPlugin>(service_));
  }

 private:
  ReflectionService* service_;
};

}  // namespace

reflection::ServerReflectionResponse ReflectionService::Answer(
    const reflection::ServerReflectionRequest& request) const {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // A new response for every request: nothing of an earlier answer may leak into it.
  reflection::ServerReflectionResponse out;
  out.set_valid_host(request.host());
  *out.mutable_original_request() = request;
  using Request = reflection::ServerReflectionRequest;
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      FileAnswer(pool->FindFileByName(request.file_by_filename()), kReflectionFileNotFound, &out);
      break;
    case Request::kFileContainingSymbol:
      FileAnswer(pool->FindFileContainingSymbol(request.file_containing_symbol()),
                 kReflectionSymbolNotFound, &out);
      break;
    case Request::kFileContainingExtension: {
      const reflection::ExtensionRequest& ext = request.file_containing_extension();
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      // An unknown type must be caught before the second lookup, which needs a descriptor; both
      // misses end in the same extension-not-found answer.
      const pb::FieldDescriptor* field =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
      FileAnswer(field == nullptr ? nullptr : field->file(), kReflectionExtensionNotFound, &out);
      break;
    }
    case Request::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type =
          pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        out.mutable_error_response()->set_error_code(grpc::StatusCode::NOT_FOUND);
        out.mutable_error_response()->set_error_message(std::string(kReflectionTypeNotFound));
        break;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      reflection::ExtensionNumberResponse* numbers = out.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const pb::FieldDescriptor* e : extensions) numbers->add_extension_number(e->number());
      break;
    }
    case Request::kListServices:
      for (const std::string& name : services_) {
        out.mutable_list_services_response()->add_service()->set_name(name);
      }
      break;
    // Also reached when the request has no kind set.
    default:
      out.mutable_error_response()->set_error_code(grpc::StatusCode::UNIMPLEMENTED);
      out.mutable_error_response()->set_error_message(std::string(kReflectionNotSupported));
      break;
  }
  return out;
}

grpc::Status ReflectionService::ServerReflectionInfo(
    grpc::ServerContext*, grpc::ServerReaderWriter<reflection::ServerReflectionResponse,
                                                   reflection::ServerReflectionRequest>* stream) {
  reflection::ServerReflectionRequest request;
  while (stream->Read(&request)) {
    // A failed write means the stream is broken, so no further request is read; the call still
    // ends with OK.
    if (!stream->Write(Answer(request))) break;
  }
  return grpc::Status::OK;
}

std::unique_ptr<grpc::ServerBuilderOption> ServiceNamesOption(ReflectionService* service) {
  return std::make_unique<ServiceNamesBuilderOption>(service);
}

}  // namespace vezevodu::pluginserve
