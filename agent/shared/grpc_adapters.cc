/*
 * Each handler on the server side runs its operation inside Guarded and fills the response only
 * after the operation has succeeded; an error value or a thrown exception becomes an UNKNOWN
 * status instead. The client side undoes this: the stub's status goes through StatusToError, so a
 * plugin error reaches the host as an RPCError whose message is the original text. Nothing here
 * takes a lock, so calls that arrive together reach Impl together.
 */
#include "agent/shared/grpc_adapters.h"

#include <fmt/format.h>

#include <exception>
#include <functional>

#include "agent/common/logger/logger.h"

namespace vezevodu::shared {

namespace {

constexpr std::string_view kFaultFormat = "{} failed unexpectedly: {}";
constexpr std::string_view kUnknownFault = "an exception of unknown type";

grpc::Status ErrorStatus(const base::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

// Runs one call of the plugin. The plugin reports failures as error values; should
// anything throw all the same, it ends here as an error status (and a line in the plain
// log) instead of leaving the handler.
grpc::Status Guarded(std::string_view method, const std::function<grpc::Status()>& call) {
  std::string what;
  try {
    return call();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = kUnknownFault;
  }
  // fmt::runtime puts off the check of the format to run time, so kFaultFormat must keep exactly
  // as many placeholders as there are arguments. For Start and a fault "x" the text is "Start
  // failed unexpectedly: x".
  const std::string text = fmt::format(fmt::runtime(kFaultFormat), method, what);
  // The text goes in as an argument, not as the format, because an exception's message may itself
  // contain braces.
  logger::Printf("{}", text);
  return ErrorStatus(base::Error::New(text));
}

}  // namespace

grpc::Status GRPCServer::Start(grpc::ServerContext*, const ::proto::Empty*,
                               ::proto::StartResponse* response) {
  return Guarded("Start", [&] {
    base::Result<bool> r = Impl->Start();
    if (!r.ok()) return ErrorStatus(r.error());
    // A false outcome is not a failure: it travels as success=false under an OK status.
    response->set_success(*r);
    return grpc::Status::OK;
  });
}

grpc::Status GRPCServer::Stop(grpc::ServerContext*, const ::proto::Empty*,
                              ::proto::StopResponse* response) {
  return Guarded("Stop", [&] {
    const StopOutcome r = Impl->Stop();
    // The error is tested first, so cleaned_up is dropped whenever both are set.
    if (r.error) return ErrorStatus(r.error);
    response->set_success(r.cleaned_up);
    return grpc::Status::OK;
  });
}

grpc::Status GRPCServer::Status(grpc::ServerContext*, const ::proto::Empty*,
                                ::proto::StatusResponse* response) {
  return Guarded("Status", [&] {
    base::Result<PluginStatus> r = Impl->Status();
    if (!r.ok()) return ErrorStatus(r.error());
    response->set_name(r->name);
    response->set_version(r->version);
    response->set_status(r->status);
    for (const std::string& m : r->messages) response->add_messages(m);
    return grpc::Status::OK;
  });
}

// The base is built before the members, so the text is formatted from `message` before the move
// empties it.
RPCError::RPCError(grpc::StatusCode code, std::string message)
    : base::ErrorDetail(
          fmt::format("rpc error: code = {} desc = {}", StatusCodeName(code), message)),
      code_(code),
      message_(std::move(message)) {}

std::string_view StatusCodeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code is the index, so kNames must stay in the numeric order of the enum: 2 gives
  // "Unknown", 14 "Unavailable". A negative code turns into a huge index and, like 17, gives
  // "Code".
  const auto i = static_cast<size_t>(code);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Code");
}

base::Error StatusToError(const grpc::Status& status) {
  if (status.ok()) return {};
  return base::Error(std::make_shared<RPCError>(status.error_code(), status.error_message()));
}

base::Result<bool> GRPCClient::Start() {
  grpc::ClientContext ctx;
  ::proto::StartResponse resp;
  grpc::Status st = client_->Start(&ctx, ::proto::Empty(), &resp);
  if (!st.ok()) return StatusToError(st);
  return resp.success();
}

StopOutcome GRPCClient::Stop() {
  grpc::ClientContext ctx;
  ::proto::StopResponse resp;
  grpc::Status st = client_->Stop(&ctx, ::proto::Empty(), &resp);
  if (!st.ok()) return {false, StatusToError(st)};
  return {resp.success(), {}};
}

base::Result<PluginStatus> GRPCClient::Status() {
  grpc::ClientContext ctx;
  ::proto::StatusResponse resp;
  grpc::Status st = client_->Status(&ctx, ::proto::Empty(), &resp);
  if (!st.ok()) return StatusToError(st);
  PluginStatus out{resp.name(), resp.version(), resp.status(), {}};
  out.messages.assign(resp.messages().begin(), resp.messages().end());
  return out;
}

base::Error TovrikCloudAgentGRPCPlugin::GRPCServer(pluginserve::ServiceRegistrar& registrar) {
  // The qualifier is needed because inside this class plain GRPCServer names the method.
  registrar.Register(std::make_shared<shared::GRPCServer>(Impl));
  return {};
}

std::shared_ptr<GRPCClient> TovrikCloudAgentGRPCPlugin::GRPCClientFor(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<GRPCClient>(std::move(channel));
}

}  // namespace vezevodu::shared
