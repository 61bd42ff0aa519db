// vezevodu-host: starts a plugin the way the host agent does (cookie, protocol versions,
// optionally mutual TLS), reads and checks its handshake line, dials its socket, forwards
// its standard output and standard error, runs the calls given on the command line and
// reports how the plugin ended. Used by the demo and the end-to-end tests, and shipped in
// the package for operators to check an installation.
//
//   vezevodu-host [OPTIONS] [COMMAND...] -- PLUGIN [PLUGIN-ARG...]
//
// Options:
//   --cookie VALUE        the cookie value (default: this process's own
//                         TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE, passed on as it is)
//   --no-cookie           start the plugin without the cookie variable
//   --env NAME=VALUE      set a variable in the plugin's environment (repeatable)
//   --unset NAME          remove a variable from the plugin's environment (repeatable)
//   --versions LIST       PLUGIN_PROTOCOL_VERSIONS for the plugin (default "1")
//   --mtls                make a client certificate, pass it in PLUGIN_CLIENT_CERT and dial
//                         with TLS, trusting only the certificate of the handshake line
//   --dial MODE           how to dial under --mtls: "matching" (default), "wrong-cert"
//                         (present another client certificate), "plaintext" (no TLS),
//                         "wrong-root" (trust another server certificate)
//   --plugin-stderr FILE  the plugin's own standard error goes to FILE (default: ours)
//   --timeout SECONDS     limit for the handshake, connecting, awaits and exits (default 10)
//   --no-stdio            do not open the stdio stream
//
// Commands, run in order once connected; each prints one line on standard output:
//   status | start | stop      call proto.plugin
//   stop-async                 call Stop on a thread of its own and go on at once; its
//                              "stop: ..." line comes when it is answered
//   health NAME                grpc.health.v1.Health/Check for NAME ("" for the server)
//   reflect                    on one reflection stream: list the services; ask for the
//                              file of each service ("reflect: NAME file=F methods=..."; F
//                              is the answer's first file when that one declares the
//                              service, else "?"); then ask for every file those answers
//                              held by its name. Each answer's files are listed in order
//                              ("reflect-answer: symbol=NAME files=..." / "file=F"), and
//                              each file asked for by name is described: its package,
//                              syntax and imports ("reflect-file: F ..."), each message with
//                              its fields as name=number,type,json=JSON name
//                              ("reflect-message: F MESSAGE ...") and each service with its
//                              methods ("reflect-service: F SERVICE Method(In)=Out ...")
//   broker                     open GRPCBroker.StartStream, send one ConnInfo, close
//   socket                     the socket's path, mode and type
//   signal NAME                send a signal (INT, TERM, KILL, ...) to the plugin
//   sleep SECONDS              wait
//   await-stdout TEXT          wait until the forwarded standard output contains TEXT
//   await-stderr TEXT          the same for standard error
//   await-file PATH            wait until PATH exists (lets a script decide when to go on)
//   shutdown                   call plugin.GRPCController/Shutdown
//   wait                       wait for the plugin to exit
//
// Forwarded StdioData go, as they are, to our standard output (STDOUT) and standard
// error (STDERR). At the end a plugin that still runs is killed; the last lines say how
// it ended ("exit: status=0" or "exit: signal=SIGKILL") and whether its socket is gone.
//
// Exit status: 0 when every step worked as asked (failed calls are results, printed as
// "<command>: error code=<code> message=<text>"); 1 when the plugin could not be started
// or dialed, its handshake line was bad, its socket was missing, an await timed out or it
// wrote to its inherited standard output after the handshake; 2 for a usage error.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/base/fd.h"
#include "agent/common/base/text.h"
#include "agent/common/ensurefips/tls_policy.h"
#include "agent/common/pluginserve/autotls.h"
#include "agent/common/pluginserve/handshake.h"
#include "agent/proto/grpc/health/v1/health.grpc.pb.h"
#include "agent/proto/grpc_broker.grpc.pb.h"
#include "agent/proto/grpc_controller.grpc.pb.h"
#include "agent/proto/grpc_stdio.grpc.pb.h"
#include "agent/proto/src/proto/grpc/reflection/v1alpha/reflection.pb.h"
#include "agent/shared/grpc_adapters.h"
#include "google/protobuf/descriptor.pb.h"

extern char** environ;

namespace vezevodu::host {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgram = "vezevodu-host";
constexpr std::string_view kCookieEnv = "TOVRIK_CLOUD_AGENT_PLUGIN_COOKIE";
constexpr std::string_view kReflectionMethod =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

enum class DialMode { kMatching, kWrongCert, kPlaintext, kWrongRoot };

struct Options {
  std::optional<std::string> cookie;
  bool no_cookie = false;
  std::vector<std::string> env;  // NAME=VALUE
  std::vector<std::string> unset;
  std::string versions = "1";
  bool mtls = false;
  DialMode dial = DialMode::kMatching;
  std::string plugin_stderr;
  std::chrono::milliseconds timeout = 10s;
  bool stdio = true;
  std::vector<std::vector<std::string>> commands;  // each: name and its argument
  std::vector<std::string> plugin_argv;
};

// ---- Output ------------------------------------------------------------------------------

std::mutex g_out_mu;

// One result line on standard output.
void Out(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  base::WriteFully(1, line + "\n");
}

// A host-level failure on standard error.
void Fail(const std::string& text) {
  std::lock_guard lock(g_out_mu);
  base::WriteFully(2, std::string(kProgram) + ": " + text + "\n");
}

std::string RPCErrorText(const base::Error& err) {
  if (const auto* rpc = err.As<shared::RPCError>()) {
    return "error code=" + std::string(shared::StatusCodeName(rpc->code())) +
           " message=" + base::Quote(rpc->message());
  }
  return "error " + base::Quote(err.Text());
}

std::string StatusText(const grpc::Status& st) { return RPCErrorText(shared::StatusToError(st)); }

// ---- Command line ------------------------------------------------------------------------

constexpr int kUsageExit = 2;

int Usage(const std::string& problem) {
  Fail(problem);
  Fail("usage: vezevodu-host [OPTIONS] [COMMAND...] -- PLUGIN [PLUGIN-ARG...]");
  return kUsageExit;
}

// Number of arguments each command takes.
const std::map<std::string, int, std::less<>>& CommandArity() {
  static const auto* arity = new std::map<std::string, int, std::less<>>{
      {"status", 0},       {"start", 0},        {"stop", 0},       {"stop-async", 0}, {"health", 1},
      {"reflect", 0},      {"broker", 0},       {"socket", 0},     {"signal", 1},     {"sleep", 1},
      {"await-stdout", 1}, {"await-stderr", 1}, {"await-file", 1}, {"shutdown", 0},   {"wait", 0},
  };
  return *arity;
}

std::optional<int> ParseArgs(int argc, char** argv, Options* o) {
  int i = 1;
  auto value = [&](const char* flag) -> std::optional<std::string> {
    if (i + 1 >= argc) return std::nullopt;
    (void)flag;
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.rfind("--", 0) == 0) {
      std::optional<std::string> v;
      if (a == "--no-cookie") {
        o->no_cookie = true;
      } else if (a == "--mtls") {
        o->mtls = true;
      } else if (a == "--no-stdio") {
        o->stdio = false;
      } else if (a == "--cookie" || a == "--env" || a == "--unset" || a == "--versions" ||
                 a == "--dial" || a == "--plugin-stderr" || a == "--timeout") {
        if (!(v = value(a.c_str()))) return Usage(a + " needs a value");
        if (a == "--cookie") o->cookie = *v;
        if (a == "--env") {
          if (v->find('=') == std::string::npos) return Usage("--env needs NAME=VALUE");
          o->env.push_back(*v);
        }
        if (a == "--unset") o->unset.push_back(*v);
        if (a == "--versions") o->versions = *v;
        if (a == "--plugin-stderr") o->plugin_stderr = *v;
        if (a == "--timeout") {
          char* end = nullptr;
          const double s = std::strtod(v->c_str(), &end);
          if (end == v->c_str() || *end != '\0' || s <= 0) return Usage("bad --timeout " + *v);
          o->timeout = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
        }
        if (a == "--dial") {
          static const std::map<std::string, DialMode> kModes = {
              {"matching", DialMode::kMatching},
              {"wrong-cert", DialMode::kWrongCert},
              {"plaintext", DialMode::kPlaintext},
              {"wrong-root", DialMode::kWrongRoot}};
          auto it = kModes.find(*v);
          if (it == kModes.end()) return Usage("unknown --dial mode " + *v);
          o->dial = it->second;
        }
      } else {
        return Usage("unknown option " + a);
      }
      continue;
    }
    auto it = CommandArity().find(a);
    if (it == CommandArity().end()) return Usage("unknown command " + base::Quote(a));
    std::vector<std::string> cmd{a};
    for (int k = 0; k < it->second; ++k) {
      if (i + 1 >= argc || std::string_view(argv[i + 1]) == "--") {
        return Usage(a + " needs an argument");
      }
      cmd.emplace_back(argv[++i]);
    }
    o->commands.push_back(std::move(cmd));
  }
  for (; i < argc; ++i) o->plugin_argv.emplace_back(argv[i]);
  if (o->plugin_argv.empty()) return Usage("no plugin given after --");
  return std::nullopt;
}

// ---- The plugin process ------------------------------------------------------------------

class PluginProcess {
 public:
  // Starts the plugin with its standard output on a pipe to us.
  base::Error Spawn(const Options& o, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::PosixError("pipe", errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (!o.plugin_stderr.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, o.plugin_stderr.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> argv;
    for (const std::string& a : o.plugin_argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const bool has_slash = o.plugin_argv[0].find('/') != std::string::npos;
    const int rc = has_slash ? posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data())
                             : posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return base::PosixError("starting " + o.plugin_argv[0], rc);
    }
    stdout_fd_ = fds[0];
    reaper_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      exited_ = true;
      status_ = status;
      cv_.notify_all();
    });
    return {};
  }

  ~PluginProcess() {
    if (reaper_.joinable()) {
      Kill();
      reaper_.join();
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  int stdout_fd() const { return stdout_fd_; }
  pid_t pid() const { return pid_; }

  bool WaitExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return exited_; });
  }
  bool exited() {
    std::lock_guard lock(mu_);
    return exited_;
  }
  void Kill() {
    if (!exited()) ::kill(pid_, SIGKILL);
  }
  // "status=N" or "signal=SIGNAME".
  std::string ExitText() {
    std::lock_guard lock(mu_);
    if (!exited_) return "running";
    if (WIFEXITED(status_)) return "status=" + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) {
      const char* name = sigabbrev_np(WTERMSIG(status_));
      return std::string("signal=SIG") + (name ? name : std::to_string(WTERMSIG(status_)));
    }
    return "status=unknown";
  }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::thread reaper_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  int status_ = 0;
};

std::vector<std::string> PluginEnvironment(const Options& o, const std::string& client_cert) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  if (o.cookie) vars[std::string(kCookieEnv)] = *o.cookie;
  if (o.no_cookie) vars.erase(std::string(kCookieEnv));
  vars[std::string(pluginserve::kProtocolVersionsEnv)] = o.versions;
  vars.erase(std::string(pluginserve::kClientCertEnv));
  if (!client_cert.empty()) vars[std::string(pluginserve::kClientCertEnv)] = client_cert;
  for (const std::string& kv : o.env) {
    const size_t eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const std::string& name : o.unset) vars.erase(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Reads one line from the plugin's standard output within the time limit. nullopt with
// `eof` set when the plugin closed its output first.
std::optional<std::string> ReadHandshakeLine(int fd, std::chrono::milliseconds limit, bool* eof) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);  // byte by byte: nothing after the line is taken
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *eof = true;
      return std::nullopt;
    }
    line += c;
    if (c == '\n') return line;
  }
}

// ---- Forwarded stdio ---------------------------------------------------------------------

class StdioForwarder {
 public:
  void Start(std::shared_ptr<grpc::Channel> channel) {
    stub_ = ::plugin::GRPCStdio::NewStub(channel);
    thread_ = std::thread([this] {
      auto reader = stub_->StreamStdio(&ctx_, google::protobuf::Empty());
      ::plugin::StdioData data;
      while (reader->Read(&data)) {
        const bool is_out = data.channel() == ::plugin::StdioData::STDOUT;
        {
          std::lock_guard lock(g_out_mu);
          base::WriteFully(is_out ? 1 : 2, data.data());
        }
        std::lock_guard lock(mu_);
        (is_out ? out_ : err_) += data.data();
        cv_.notify_all();
      }
      (void)reader->Finish();
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    ctx_.TryCancel();
    thread_.join();
  }
  bool Await(bool is_out, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return (is_out ? out_ : err_).find(text) != std::string::npos; });
  }

 private:
  std::unique_ptr<::plugin::GRPCStdio::Stub> stub_;
  grpc::ClientContext ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
};

// ---- Commands ----------------------------------------------------------------------------

// The names of the files in a reflection answer, in order, and the parsed files.
std::vector<google::protobuf::FileDescriptorProto> AnswerFiles(
    const grpc::reflection::v1alpha::ServerReflectionResponse& resp, std::string* names) {
  std::vector<google::protobuf::FileDescriptorProto> files;
  for (const std::string& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    if (!file.ParseFromString(bytes)) file.set_name("?");
    *names += (names->empty() ? "" : ",") + file.name();
    files.push_back(std::move(file));
  }
  return files;
}

// "bool", "repeated string", "message .proto.Empty", ...
std::string FieldTypeText(const google::protobuf::FieldDescriptorProto& f) {
  using F = google::protobuf::FieldDescriptorProto;
  std::string type = base::ToLowerASCII(F::Type_Name(f.type()).substr(5));  // "TYPE_..."
  if (!f.type_name().empty()) type += " " + f.type_name();
  return (f.label() == F::LABEL_REPEATED ? "repeated " : "") + type;
}

void DescribeFile(const google::protobuf::FileDescriptorProto& file) {
  std::string deps;
  for (const std::string& d : file.dependency()) deps += (deps.empty() ? "" : ",") + d;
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
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<ServerReflectionRequest, ServerReflectionResponse>>
      stream(grpc::internal::ClientReaderWriterFactory<
             ServerReflectionRequest, ServerReflectionResponse>::Create(channel.get(), method,
                                                                        &ctx));
  auto ask = [&](const ServerReflectionRequest& req, ServerReflectionResponse* resp) -> bool {
    return stream->Write(req) && stream->Read(resp);
  };
  ServerReflectionRequest list;
  list.set_list_services("*");
  ServerReflectionResponse resp;
  if (!ask(list, &resp) || !resp.has_list_services_response()) {
    stream->WritesDone();
    Out("reflect: " + StatusText(stream->Finish()));
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  std::sort(names.begin(), names.end());
  std::set<std::string> files_seen;
  for (const std::string& name : names) {
    ServerReflectionRequest file_req;
    file_req.set_file_containing_symbol(name);
    ServerReflectionResponse file_resp;
    std::string line = "reflect: " + name;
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
    const std::string prefix = first.package().empty() ? "" : first.package() + ".";
    std::string file_name = "?", methods;
    for (const auto& svc : first.service()) {
      if (prefix + svc.name() != name) continue;
      file_name = first.name();
      for (const auto& m : svc.method()) methods += (methods.empty() ? "" : ",") + m.name();
    }
    Out(line + " file=" + file_name + " methods=" + methods);
    Out("reflect-answer: symbol=" + name + " files=" + answer);
  }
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
    DescribeFile(files.front());
  }
  stream->WritesDone();
  (void)stream->Finish();
}

void Broker(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds limit) {
  auto stub = ::plugin::GRPCBroker::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  auto stream = stub->StartStream(&ctx);
  ::plugin::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address("/nonexistent/broker-test");
  const bool sent = stream->Write(info);
  stream->WritesDone();
  int received = 0;
  ::plugin::ConnInfo in;
  while (stream->Read(&in)) ++received;
  grpc::Status st = stream->Finish();
  Out("broker: sent=" + std::to_string(sent ? 1 : 0) + " received=" + std::to_string(received) +
      (st.ok() ? " ok" : " " + StatusText(st)));
}

struct Session {
  const Options& options;
  PluginProcess& plugin;
  std::string socket_path;
  std::shared_ptr<grpc::Channel> channel;
  StdioForwarder& stdio;
  bool failed = false;
  bool shutdown_sent = false;
  std::vector<std::thread> calls;  // calls made with "-async"
};

void SocketLine(const std::string& label, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    Out(label + ": path=" + path + " missing");
    return;
  }
  Out(fmt::format("{}: path={} mode={:04o} type={}", label, path, st.st_mode & 07777,
                  S_ISSOCK(st.st_mode) ? "socket" : "other"));
}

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
    s.calls.emplace_back([channel = s.channel] {
      base::Result<bool> r = shared::GRPCClient(channel).Stop();
      Out(r.ok() ? "stop: success=" + base::ToText(*r) : "stop: " + RPCErrorText(r.error()));
    });
    return Out("stop-async: called");
  }
  if (name == "start" || name == "stop") {
    shared::GRPCClient client(s.channel);
    base::Result<bool> r = name == "start" ? client.Start() : client.Stop();
    if (!r.ok()) return Out(name + ": " + RPCErrorText(r.error()));
    return Out(name + ": success=" + base::ToText(*r));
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
    if (sig_name.rfind("SIG", 0) == 0) sig_name = sig_name.substr(3);
    int sig = 0;
    for (int n = 1; n < NSIG; ++n) {
      const char* abbrev = sigabbrev_np(n);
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
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::strtod(cmd[1].c_str(), nullptr)));
    return Out("sleep: done");
  }
  if (name == "await-stdout" || name == "await-stderr") {
    if (s.stdio.Await(name == "await-stdout", cmd[1], limit)) return Out(name + ": found");
    s.failed = true;
    Out(name + ": timed out");
    return Fail(name + " timed out waiting for " + base::Quote(cmd[1]));
  }
  if (name == "await-file") {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    struct stat st {};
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
    s.shutdown_sent = true;
    // The reply may be lost when the plugin closes the connection first.
    return Out(st.ok() ? "shutdown: ok" : "shutdown: no reply, " + StatusText(st));
  }
  if (name == "wait") {
    s.plugin.WaitExit(limit);
    return Out("wait: " + s.plugin.ExitText());
  }
}

// Waits until the channel is ready, or has failed, or the time is up.
bool Connect(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds limit,
             std::string* state_text) {
  const auto deadline = std::chrono::system_clock::now() + limit;
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) break;
    if (!channel->WaitForStateChange(state, deadline)) break;
    state = channel->GetState(true);
  }
  static const std::map<grpc_connectivity_state, std::string> kNames = {
      {GRPC_CHANNEL_IDLE, "IDLE"},
      {GRPC_CHANNEL_CONNECTING, "CONNECTING"},
      {GRPC_CHANNEL_READY, "READY"},
      {GRPC_CHANNEL_TRANSIENT_FAILURE, "TRANSIENT_FAILURE"},
      {GRPC_CHANNEL_SHUTDOWN, "SHUTDOWN"}};
  *state_text = kNames.at(state);
  return state == GRPC_CHANNEL_READY;
}

int Main(int argc, char** argv) {
  Options o;
  if (std::optional<int> rc = ParseArgs(argc, argv, &o)) return *rc;
  ::signal(SIGPIPE, SIG_IGN);
  if (base::Error err = ensurefips::InstallProcessTLSPolicy()) {
    Fail(err.Text());
    return 1;
  }

  // The client certificate that the plugin is told to trust, and the one we present.
  std::optional<pluginserve::Certificate> client_cert, other_cert;
  if (o.mtls) {
    auto now = base::SystemClock().Now();
    base::Result<pluginserve::Certificate> a = pluginserve::GenerateCertificate(now);
    base::Result<pluginserve::Certificate> b = pluginserve::GenerateCertificate(now);
    if (!a.ok() || !b.ok()) {
      Fail("generating client certificate: " + (a.ok() ? b.error() : a.error()).Text());
      return 1;
    }
    client_cert = *a;
    other_cert = *b;
  }

  PluginProcess plugin;
  if (base::Error err =
          plugin.Spawn(o, PluginEnvironment(o, client_cert ? client_cert->cert_pem : ""))) {
    Fail(err.Text());
    return 1;
  }
  auto end = [&](int rc) {
    plugin.Kill();
    plugin.WaitExit(o.timeout);
    Out("exit: " + plugin.ExitText());
    return rc;
  };

  bool eof = false;
  std::optional<std::string> line = ReadHandshakeLine(plugin.stdout_fd(), o.timeout, &eof);
  if (!line) {
    if (eof && plugin.WaitExit(o.timeout)) {
      Fail("plugin exited before completing the handshake (" + plugin.ExitText() + ")");
    } else if (eof) {
      Fail("plugin closed its standard output before completing the handshake");
    } else {
      Fail("no handshake line from the plugin within " + base::FormatDuration(o.timeout));
    }
    return end(1);
  }
  Out("handshake: " + line->substr(0, line->size() - 1));

  base::Result<pluginserve::HandshakeLine> hs = pluginserve::ParseHandshakeLine(*line);
  std::string problem;
  if (!hs.ok()) {
    problem = hs.error().Text();
  } else if (hs->core_version != pluginserve::kCoreProtocolVersion) {
    problem = "unsupported core protocol version " + std::to_string(hs->core_version);
  } else if (("," + o.versions + ",").find("," + std::to_string(hs->app_version) + ",") ==
             std::string::npos) {
    problem = "application protocol version " + std::to_string(hs->app_version) +
              " was not offered (" + o.versions + ")";
  } else if (hs->network != pluginserve::kNetworkUnix) {
    problem = "unsupported network " + base::Quote(hs->network);
  } else if (hs->protocol != pluginserve::kProtocolGRPC) {
    problem = "unsupported protocol " + base::Quote(hs->protocol);
  } else if (o.mtls && hs->cert_der.empty()) {
    problem = "no server certificate although mutual TLS was asked for";
  } else if (!o.mtls && !hs->cert_der.empty()) {
    problem = "a server certificate although mutual TLS was not asked for";
  }
  if (!problem.empty()) {
    Fail("bad handshake line " + base::Quote(*line) + ": " + problem);
    return end(1);
  }

  // Whatever the plugin writes to its inherited standard output after the handshake line
  // breaks the protocol: everything should come through GRPCStdio.
  std::atomic<bool> stray_output{false};
  std::thread drain([&plugin, &stray_output] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(plugin.stdout_fd(), buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      stray_output = true;
      Fail("plugin wrote to its inherited standard output after the handshake: " +
           base::Quote(std::string_view(buf, static_cast<size_t>(n))));
    }
  });
  struct stat st {};
  if (::lstat(hs->address.c_str(), &st) != 0) {
    Fail("plugin socket " + hs->address + " is missing: " + base::PosixError("stat", errno).Text());
    const int rc = end(1);
    drain.join();
    return rc;
  }
  if (!S_ISSOCK(st.st_mode)) {
    Fail("plugin socket " + hs->address + " is not a socket");
    const int rc = end(1);
    drain.join();
    return rc;
  }

  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  grpc::ChannelArguments args;
  if (o.mtls && o.dial != DialMode::kPlaintext) {
    base::Result<std::string> server_pem = pluginserve::CertificateDERToPEM(hs->cert_der);
    if (!server_pem.ok()) {
      Fail("bad handshake line: server certificate: " + server_pem.error().Text());
      const int rc = end(1);
      drain.join();
      return rc;
    }
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = o.dial == DialMode::kWrongRoot ? other_cert->cert_pem : *server_pem;
    const pluginserve::Certificate& mine =
        o.dial == DialMode::kWrongCert ? *other_cert : *client_cert;
    tls.pem_private_key = mine.key_pem;
    tls.pem_cert_chain = mine.cert_pem;
    creds = grpc::SslCredentials(tls);
    args.SetSslTargetNameOverride(std::string(pluginserve::kCertificateHost));
  }
  auto channel = grpc::CreateCustomChannel("unix:" + hs->address, creds, args);
  std::string state;
  const bool connected = Connect(channel, o.timeout, &state);
  Out(std::string("connect: ") + (connected ? "ok" : "failed (" + state + ")"));

  StdioForwarder stdio;
  if (connected && o.stdio) stdio.Start(channel);
  Session session{o, plugin, hs->address, channel, stdio};
  for (const auto& cmd : o.commands) Run(session, cmd);

  // A plugin that was told to shut down gets the time limit to exit; others are killed.
  if (session.shutdown_sent) plugin.WaitExit(o.timeout);
  int rc = end(session.failed ? 1 : 0);
  for (std::thread& call : session.calls) call.join();  // the plugin is gone: each ends
  stdio.Stop();
  drain.join();
  SocketLine("socket after exit", hs->address);
  if (stray_output) rc = 1;
  return rc;
}

}  // namespace
}  // namespace vezevodu::host

int main(int argc, char** argv) { return vezevodu::host::Main(argc, argv); }
