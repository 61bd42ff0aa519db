/*
 * Carries out the text commands of a session against a running plugin and prints what came of
 * each. Connect brings the gRPC channel up, and Run picks an action by the command's first word,
 * using the channel, process, captured output and time limit held in the Session. A remote call
 * that fails is printed as a result like any other, whereas an unknown signal or an await that
 * times out also sets `s.failed`. The reflection command walks the plugin's services and files
 * over a single stream and prints their shape in a stable order.
 */
#include "tools/host/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/proto/grpc/health/v1/health.grpc.pb.h"
#include "agent/proto/grpc_broker.grpc.pb.h"
#include "agent/proto/grpc_controller.grpc.pb.h"
#include "agent/proto/src/proto/grpc/reflection/v1alpha/reflection.pb.h"
#include "agent/shared/grpc_adapters.h"
#include "core/base/text.h"
#include "google/protobuf/descriptor.pb.h"

namespace vezevodu::host {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kReflectionMethod =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// The names of the files in a reflection answer, in order, and the parsed files.
std::vector<google::protobuf::FileDescriptorProto> AnswerFiles(
    const grpc::reflection::v1alpha::ServerReflectionResponse& resp, std::string* names) {
  std::vector<google::protobuf::FileDescriptorProto> files;
  for (const std::string& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    // A file that does not parse stays in the list under the name "?", so the count and order
    // still match the answer.
    if (!file.ParseFromString(bytes)) file.set_name("?");
    *names += (names->empty() ? "" : ",") + file.name();
    files.push_back(std::move(file));
  }
  return files;
}

// "bool", "repeated string", "message .proto.Empty", ...
std::string FieldTypeText(const google::protobuf::FieldDescriptorProto& f) {
  using F = google::protobuf::FieldDescriptorProto;
  // TYPE_BOOL becomes "bool" once the five characters of "TYPE_" are dropped. Messages and enums
  // also carry a type name, which is appended.
  std::string type = base::ToLowerASCII(F::Type_Name(f.type()).substr(5));  // "TYPE_..."
  if (!f.type_name().empty()) type += " " + f.type_name();
  return (f.label() == F::LABEL_REPEATED ? "repeated " : "") + type;
}

void DescribeFile(const google::protobuf::FileDescriptorProto& file) {
  std::string deps;
  for (const std::string& d : file.dependency()) deps += (deps.empty() ? "" : ",") + d;
  // Descriptors of proto2 files leave the syntax field empty, so the name is filled in here.
  Out("reflect-file: " + file.name() + " package=" + file.package() +
      " syntax=" + (file.syntax().empty() ? "proto2" : file.syntax()) + " imports=" + deps);
  for (const auto& m : file.message_type()) {
    std::string line = "reflect-message: " + file.name() + " " + m.name();
    for (const auto& f : m.field()) {
      line += " " + f.name() + "=" + std::to_string(f.number()) + "," + FieldTypeText(f) +
              ",json=" + f.json_name();
    }
    Out(line);
  }
  for (const auto& s : file.service()) {
    std::string line = "reflect-service: " + file.name() + " " + s.name();
    for (const auto& m : s.method()) {
      // A method that takes one message and streams its answers reads like "Watch(.a.Req)=stream
      // .a.Resp".
      line += " " + m.name() + "(" + (m.client_streaming() ? "stream " : "") + m.input_type() +
              ")=" + (m.server_streaming() ? "stream " : "") + m.output_type();
    }
    Out(line);
  }
}

// Everything on one stream, so that answers that carry over from one request to the next
// show.
void Reflect(const std::shared_ptr<grpc::Channel>& channel) {
  using grpc::reflection::v1alpha::ServerReflectionRequest;
  using grpc::reflection::v1alpha::ServerReflectionResponse;
  const grpc::internal::RpcMethod method(std::string(kReflectionMethod).c_str(),
                                         grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  // Declared before the stream because the stream uses it until it is destroyed.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<ServerReflectionRequest, ServerReflectionResponse>>
      stream(grpc::internal::ClientReaderWriterFactory<
             ServerReflectionRequest, ServerReflectionResponse>::Create(channel.get(), method,
                                                                        &ctx));
  // Sends one request and waits for one answer, which keeps the two in step. False means that the
  // stream has ended, and Finish then tells why.
  auto ask = [&](const ServerReflectionRequest& req, ServerReflectionResponse* resp) -> bool {
    return stream->Write(req) && stream->Read(resp);
  };
  ServerReflectionRequest list;
  list.set_list_services("*");
  ServerReflectionResponse resp;
  // A plugin without reflection ends up here, and its status is printed in place of a listing.
  if (!ask(list, &resp) || !resp.has_list_services_response()) {
    stream->WritesDone();
    Out("reflect: " + StatusText(stream->Finish()));
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  // Makes the output independent of the order in which the server lists its services.
  std::sort(names.begin(), names.end());
  // Gathers the files from the first round, sorted and without repeats, so that a file shared by
  // several services is asked for once in the second.
  std::set<std::string> files_seen;
  for (const std::string& name : names) {
    ServerReflectionRequest file_req;
    file_req.set_file_containing_symbol(name);
    ServerReflectionResponse file_resp;
    std::string line = "reflect: " + name;
    // An error answer has no descriptor part and is reported without ending the walk. The check
    // for zero files is what makes files.front() valid below.
    if (!ask(file_req, &file_resp) || !file_resp.has_file_descriptor_response() ||
        file_resp.file_descriptor_response().file_descriptor_proto_size() == 0) {
      Out(line + " file=?");
      continue;
    }
    std::string answer;
    std::vector<google::protobuf::FileDescriptorProto> files = AnswerFiles(file_resp, &answer);
    for (const auto& f : files) files_seen.insert(f.name());
    // The first file must be the one that declares the service.
    const google::protobuf::FileDescriptorProto& first = files.front();
    // Descriptors hold the bare service name while the listing holds the full one: package
    // "grpc.health.v1" and service "Health" must be joined to match.
    const std::string prefix = first.package().empty() ? "" : first.package() + ".";
    std::string file_name = "?", methods;
    for (const auto& svc : first.service()) {
      // If no service in the first file matches, `file_name` keeps its "?" and the method list
      // stays empty.
      if (prefix + svc.name() != name) continue;
      file_name = first.name();
      for (const auto& m : svc.method()) methods += (methods.empty() ? "" : ",") + m.name();
    }
    Out(line + " file=" + file_name + " methods=" + methods);
    Out("reflect-answer: symbol=" + name + " files=" + answer);
  }
  // The second round asks for the same files by name, so the two kinds of lookup can be compared
  // in the output.
  for (const std::string& name : files_seen) {
    ServerReflectionRequest file_req;
    file_req.set_file_by_filename(name);
    ServerReflectionResponse file_resp;
    if (!ask(file_req, &file_resp) || !file_resp.has_file_descriptor_response() ||
        file_resp.file_descriptor_response().file_descriptor_proto_size() == 0) {
      Out("reflect-answer: file=" + name + " files=?");
      continue;
    }
    std::string answer;
    std::vector<google::protobuf::FileDescriptorProto> files = AnswerFiles(file_resp, &answer);
    Out("reflect-answer: file=" + name + " files=" + answer);
    // Describes the first file of the answer. Others sent along with it are described in their own
    // turn if the first round saw them.
    DescribeFile(files.front());
  }
  stream->WritesDone();
  (void)stream->Finish();
}

// Announces one made-up connection on the broker stream, then counts what the plugin sends back
// until the stream ends.
void Broker(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds limit) {
  auto stub = ::plugin::GRPCBroker::NewStub(channel);
  grpc::ClientContext ctx;
  // Bounds the whole exchange; without it the read loop would wait for as long as the plugin kept
  // the stream open.
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  auto stream = stub->StartStream(&ctx);
  ::plugin::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address("/nonexistent/broker-test");
  // True means that gRPC took the message for sending, not that the plugin acted on it.
  const bool sent = stream->Write(info);
  stream->WritesDone();
  int received = 0;
  ::plugin::ConnInfo in;
  while (stream->Read(&in)) ++received;
  // Called once Read has returned false, when no messages are left and the final status can be
  // collected.
  grpc::Status st = stream->Finish();
  Out("broker: sent=" + std::to_string(sent ? 1 : 0) + " received=" + std::to_string(received) +
      (st.ok() ? " ok" : " " + StatusText(st)));
}

}  // namespace

void SocketLine(const std::string& label, const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a socket is printed as "other".
  if (::lstat(path.c_str(), &st) != 0) {
    Out(label + ": path=" + path + " missing");
    return;
  }
  // The mask drops the file type and keeps the permission and special bits: a mode of 0140700 is
  // printed as "0700".
  Out(fmt::format("{}: path={} mode={:04o} type={}", label, path, st.st_mode & 07777,
                  S_ISSOCK(st.st_mode) ? "socket" : "other"));
}

// Expects at least one word in `cmd`, and a second one for the commands that read cmd[1]; the
// caller must have seen to that.
void Run(Session& s, const std::vector<std::string>& cmd) {
  const std::string& name = cmd[0];
  const std::chrono::milliseconds limit = s.options.timeout;
  if (name == "status") {
    base::Result<shared::PluginStatus> r = shared::GRPCClient(s.channel).Status();
    if (!r.ok()) return Out("status: " + RPCErrorText(r.error()));
    return Out("status: name=" + base::Quote(r->name) + " version=" + base::Quote(r->version) +
               " status=" + base::Quote(r->status) + " messages=" + base::BracketList(r->messages));
  }
  if (name == "stop-async") {
    // Captures a copy of the channel pointer, so the channel stays alive for the call and the
    // session itself is not touched from it.
    s.calls.emplace_back([channel = s.channel] {
      const shared::StopOutcome r = shared::GRPCClient(channel).Stop();
      Out(!r.error ? "stop: success=" + base::ToText(r.cleaned_up)
                   : "stop: " + RPCErrorText(r.error));
    });
    return Out("stop-async: called");
  }
  if (name == "start" || name == "stop") {
    shared::GRPCClient client(s.channel);
    if (name == "start") {
      base::Result<bool> r = client.Start();
      if (!r.ok()) return Out(name + ": " + RPCErrorText(r.error()));
      // "success=false" is the plugin's own answer and is kept apart from a call that failed,
      // which prints the error.
      return Out(name + ": success=" + base::ToText(*r));
    }
    const shared::StopOutcome r = client.Stop();
    if (r.error) return Out(name + ": " + RPCErrorText(r.error));
    return Out(name + ": success=" + base::ToText(r.cleaned_up));
  }
  if (name == "health") {
    auto stub = grpc::health::v1::Health::NewStub(s.channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(cmd[1]);
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, req, &resp);
    const std::string label = "health " + base::Quote(cmd[1]) + ": ";
    if (!st.ok()) return Out(label + StatusText(st));
    return Out(label + grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()));
  }
  if (name == "reflect") return Reflect(s.channel);
  if (name == "broker") return Broker(s.channel, limit);
  if (name == "socket") return SocketLine("socket", s.socket_path);
  if (name == "signal") {
    std::string sig_name = cmd[1];
    // Both "SIGTERM" and "TERM" are accepted, as the table below holds names without the prefix.
    if (sig_name.rfind("SIG", 0) == 0) sig_name = sig_name.substr(3);
    int sig = 0;
    for (int n = 1; n < NSIG; ++n) {
      const char* abbrev = sigabbrev_np(n);
      // Numbers without a signal name give a null pointer, which must not be compared. `sig` stays
      // 0 if nothing matches.
      if (abbrev != nullptr && sig_name == abbrev) sig = n;
    }
    if (sig == 0) {
      s.failed = true;
      return Fail("unknown signal " + base::Quote(cmd[1]));
    }
    ::kill(s.plugin.pid(), sig);
    return Out("signal: sent SIG" + sig_name);
  }
  if (name == "sleep") {
    // Fractions such as "0.5" work; text that is not a number is read as 0 and does not wait.
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::strtod(cmd[1].c_str(), nullptr)));
    return Out("sleep: done");
  }
  if (name == "await-stdout" || name == "await-stderr") {
    if (s.stdio.Await(name == "await-stdout", cmd[1], limit)) return Out(name + ": found");
    // A missed wait is noted three ways: the flag for the session, a line in the output, and a
    // failure message that names the text waited for.
    s.failed = true;
    Out(name + ": timed out");
    return Fail(name + " timed out waiting for " + base::Quote(cmd[1]));
  }
  if (name == "await-file") {
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct stat st {};
    // The file is looked for before the deadline is, so one that already exists is found even with
    // a limit of zero.
    while (::stat(cmd[1].c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        s.failed = true;
        Out(name + ": timed out");
        return Fail(name + " timed out waiting for " + base::Quote(cmd[1]));
      }
      std::this_thread::sleep_for(50ms);
    }
    return Out(name + ": found");
  }
  if (name == "shutdown") {
    auto stub = ::plugin::GRPCController::NewStub(s.channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    ::plugin::Empty resp;
    grpc::Status st = stub->Shutdown(&ctx, ::plugin::Empty(), &resp);
    // Set whatever the reply was, because the plugin may have acted on the request even when the
    // call reports an error.
    s.shutdown_sent = true;
    // The reply may be lost when the plugin closes the connection first.
    return Out(st.ok() ? "shutdown: ok" : "shutdown: no reply, " + StatusText(st));
  }
  if (name == "wait") {
    s.plugin.WaitExit(limit);
    return Out("wait: " + s.plugin.ExitText());
  }
}

// Waits until the channel is ready, fails or runs out of time. `state_text` receives the last
// state seen in either outcome, so a caller can say how far it got.
bool Connect(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds limit,
             std::string* state_text) {
  const auto deadline = std::chrono::system_clock::now() + limit;
  // Passing true makes an idle channel start connecting; otherwise it would stay idle until the
  // first call.
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // Gives up at the first failed attempt and does not wait for gRPC's own retry.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) break;
    // False means that the deadline passed with no change, so `state` still holds the current
    // value.
    if (!channel->WaitForStateChange(state, deadline)) break;
    state = channel->GetState(true);
  }
  // Lists the five connectivity states, so the lookup by at() finds its entry.
  static const std::map<grpc_connectivity_state, std::string> kNames = {
      {GRPC_CHANNEL_IDLE, "IDLE"},
      {GRPC_CHANNEL_CONNECTING, "CONNECTING"},
      {GRPC_CHANNEL_READY, "READY"},
      {GRPC_CHANNEL_TRANSIENT_FAILURE, "TRANSIENT_FAILURE"},
      {GRPC_CHANNEL_SHUTDOWN, "SHUTDOWN"}};
  *state_text = kNames.at(state);
  return state == GRPC_CHANNEL_READY;
}

}  // namespace vezevodu::host
