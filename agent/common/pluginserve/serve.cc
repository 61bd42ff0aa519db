#include "agent/common/pluginserve/serve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "agent/common/logger/logger.h"
#include "agent/common/pluginserve/autotls.h"
#include "agent/common/pluginserve/handshake.h"
#include "agent/common/pluginserve/json_log.h"
#include "agent/common/pluginserve/reflection.h"
#include "agent/common/pluginserve/services.h"
#include "agent/common/pluginserve/signals.h"
#include "agent/common/pluginserve/stdio.h"
#include "core/base/fd.h"
#include "core/base/text.h"

namespace vezevodu::pluginserve {

namespace {

constexpr std::string_view kDefaultTempDir = "/tmp";

// Framework log messages.
constexpr std::string_view kMsgPluginAddress = "plugin address";
constexpr std::string_view kMsgPluginInitError = "plugin init error";
constexpr std::string_view kMsgConfiguringMTLS = "configuring server automatic mTLS";
constexpr std::string_view kMsgClientCertUnparsable = "client cert provided but failed to parse";
constexpr std::string_view kMsgCertGenerateFailed = "failed to generate client certificate";
constexpr std::string_view kMsgCertLoadFailed = "failed to parse client certificate";
constexpr std::string_view kMsgProtocolInit = "protocol init";
constexpr std::string_view kPreparingFailedFormat = "Error preparing plugin: {}\n";
constexpr std::string_view kServerCertUnloadable = "the server certificate could not be loaded";

std::optional<std::string_view> Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// ---- Serving --------------------------------------------------------------------------

// Registers services with the builder and keeps them in `services`, which must outlive the
// server.
class Registrar : public ServiceRegistrar {
 public:
  Registrar(grpc::ServerBuilder& builder, std::vector<std::shared_ptr<grpc::Service>>& services)
      : builder_(builder), services_(services) {}
  void Register(std::shared_ptr<grpc::Service> service) override {
    builder_.RegisterService(service.get());
    services_.push_back(std::move(service));
  }

 private:
  grpc::ServerBuilder& builder_;
  std::vector<std::shared_ptr<grpc::Service>>& services_;
};

// Registers the services of one entry of the plugin set.
base::Error RegisterPlugin(const std::string& name, Plugin* plugin, ServiceRegistrar& registrar) {
  auto* grpc_plugin = dynamic_cast<GRPCPlugin*>(plugin);
  if (grpc_plugin == nullptr) {
    return base::Errorf("{} is not a GRPC-compatible plugin", base::Quote(name));
  }
  if (base::Error err = grpc_plugin->GRPCServer(registrar)) {
    return base::Errorf("error registering {}: {}", base::Quote(name), err.Text());
  }
  return {};
}

// Signalled by GRPCController.Shutdown; the main thread then stops the server.
struct ShutdownSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  void Request() {
    std::lock_guard lock(mu);
    requested = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return requested; });
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return requested; });
  }
};

// Removes the socket file if it is still there and still a socket.
void RemoveSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

base::Error CheckSocketPathLength(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Errorf("listen unix {}: bind: invalid argument (path longer than {} bytes)", path,
                        sizeof(sockaddr_un::sun_path) - 1);
  }
  return {};
}

}  // namespace

void EndProcess(int status) {
  // Without exit()'s clean-up: static objects are not destroyed under threads that still
  // use them, and nothing waits for those threads. The loggers write unbuffered.
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string TempDir() {
  std::optional<std::string_view> dir = Env("TMPDIR");
  return dir && !dir->empty() ? std::string(*dir) : std::string(kDefaultTempDir);
}

base::Result<std::string> ReserveSocketPath(const std::string& dir) {
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<uint32_t> dist;
  std::string base = dir;
  if (base.empty() || base.back() != '/') base += '/';
  for (int i = 0; i < kSocketNameAttempts; ++i) {
    const std::string path = base + std::string(kSocketPrefix) + std::to_string(dist(rng));
    base::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return base::PosixError("open " + path, errno);
    }
    fd.reset();
    if (::unlink(path.c_str()) != 0) return base::PosixError("remove " + path, errno);
    return path;
  }
  return base::Errorf("open {}: too many attempts to find an unused name", base + "plugin*");
}

namespace {

// ---- The steps of serving ---------------------------------------------------------------

// How Serve ends. Every way out goes through Finish, so that each keeps the status and the
// output that the host has always seen.
struct Ending {
  enum class Way {
    kReturn,  // back to the caller, without a handshake line; the failure is logged
    kExit,    // the process ends with `status`, after `notice` on standard error
    kAbort,   // abnormal termination; the failure is logged
  };
  Way way;
  int status = 0;
  std::string notice;
};

Ending ReturnToCaller() { return Ending{Ending::Way::kReturn}; }
Ending ExitWith(int status, std::string notice = {}) {
  return Ending{Ending::Way::kExit, status, std::move(notice)};
}
Ending AbortProcess() { return Ending{Ending::Way::kAbort}; }

void Finish(const Ending& ending) {
  switch (ending.way) {
    case Ending::Way::kReturn:
      return;
    case Ending::Way::kExit:
      if (!ending.notice.empty()) base::WriteFully(STDERR_FILENO, ending.notice);
      EndProcess(ending.status);
    case Ending::Way::kAbort:
      std::abort();
  }
}

// One serving process, built step by step; a step that fails tells how serving ends. When
// Serve returns to its caller, what was built is released: a started server stops at once,
// the socket is removed and the pipes are closed. From the stdio copies on, threads use
// these objects until the process ends, and no step returns to the caller any more: the
// process ends inside Serve, without unwinding.
class Serving {
 public:
  explicit Serving(const ServeConfig& config) : config_(config) {}
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    if (!socket_path_.empty()) RemoveSocket(socket_path_);
  }

  // Only a host that knows the cookie gets further (status 1 after the not-a-plugin
  // notice); then the protocol version, whose notices for unreadable items go to standard
  // error as they are.
  std::optional<Ending> AdmitHost() {
    if (!CookieMatches(config_.handshake)) return ExitWith(1, std::string(kNotAPluginNotice));
    negotiation_ = NegotiateVersion(config_.handshake.protocol_version, Env(kProtocolVersionsEnv));
    if (!negotiation_.notices.empty()) base::WriteFully(STDERR_FILENO, negotiation_.notices);
    return std::nullopt;
  }

  // Keeps the inherited standard error for the loggers: descriptor 2 becomes a pipe to the
  // host later on.
  void KeepInheritedStderrForLogs() {
    // Not owned: the plain logger writes to it for the rest of the process, also after
    // Serve has returned.
    inherited_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (inherited_stderr_ < 0) inherited_stderr_ = STDERR_FILENO;
    auto inherited = logger::NewFdWriter(inherited_stderr_);
    logger::SetPlainWriter(inherited);
    log_ = std::make_unique<FrameworkLogger>(inherited);
    KeepBrokenPipesHarmless();
  }

  // The socket path; a failure is logged and serving returns.
  std::optional<Ending> ReserveSocket() {
    base::Result<std::string> reserved = ReserveSocketPath(TempDir());
    base::Error err = reserved.ok() ? CheckSocketPathLength(*reserved) : reserved.error();
    if (err) {
      log_->Error(kMsgPluginInitError, {{"error", err.Text()}});
      return ReturnToCaller();
    }
    socket_path_ = *reserved;
    return std::nullopt;
  }

  // Automatic mutual TLS when the host sends its certificate; the process ends abnormally
  // when the server's own certificate cannot be made or loaded.
  std::optional<Ending> MakeCredentials() {
    credentials_ = grpc::InsecureServerCredentials();
    std::optional<std::string_view> client_cert = Env(kClientCertEnv);
    if (!client_cert || client_cert->empty()) return std::nullopt;
    log_->Info(kMsgConfiguringMTLS);
    std::vector<std::string> pool = ParseCertificatePool(*client_cert);
    if (pool.empty()) {
      log_->Error(kMsgClientCertUnparsable, {{"cert", std::string(*client_cert)}});
    }
    base::Result<Certificate> cert = GenerateCertificate(base::SystemClock().Now());
    if (!cert.ok()) {
      log_->Error(kMsgCertGenerateFailed, {{"error", cert.error().Text()}});
      return AbortProcess();
    }
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // An empty root list would mean "no list" to gRPC; with nothing parsed, the pool holds
    // only our own new certificate, whose key never leaves this process, so every client
    // is refused, as with an empty pool.
    if (pool.empty()) pool.push_back(cert->cert_pem);
    for (const std::string& pem : pool) options.pem_root_certs += pem;
    options.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    credentials_ = grpc::SslServerCredentials(options);
    if (!credentials_) {
      log_->Error(kMsgCertLoadFailed, {{"error", std::string(kServerCertUnloadable)}});
      return AbortProcess();
    }
    cert_der_ = cert->cert_der;
    return std::nullopt;
  }

  // The pipes that become standard output and standard error (status 1 after "Error
  // preparing plugin: ..." when they cannot be made).
  std::optional<Ending> OpenStdioPipes() {
    base::Result<base::Pipe> out = base::OpenPipe();
    base::Result<base::Pipe> err =
        out.ok() ? base::OpenPipe() : base::Result<base::Pipe>(out.error());
    if (!err.ok()) return ExitWith(1, fmt::format(kPreparingFailedFormat, err.error().Text()));
    out_pipe_ = std::move(*out);
    err_pipe_ = std::move(*err);
    return std::nullopt;
  }

  // The server with the supporting services and the plugins, listening on the socket with
  // its final mode; a failure is logged and serving returns.
  std::optional<Ending> StartServer() {
    health_ = std::make_shared<HealthService>();
    auto reflector = std::make_shared<ReflectionService>();
    grpc::ServerBuilder builder;
    builder.SetOption(ServiceNamesOption(reflector.get()));
    Registrar registrar(builder, services_);
    registrar.Register(health_);
    registrar.Register(reflector);
    registrar.Register(std::make_shared<BrokerService>(base::SystemClock()));
    registrar.Register(std::make_shared<ControllerService>([this] { shutdown_.Request(); }));
    registrar.Register(std::make_shared<StdioService>(hub_));
    for (const auto& [name, plugin] : config_.plugins) {
      if (base::Error err = RegisterPlugin(name, plugin.get(), registrar)) {
        log_->Error(kMsgProtocolInit, {{"error", err.Text()}});
        return ReturnToCaller();
      }
    }
    int bound_port = 0;
    builder.AddListeningPort("unix:" + socket_path_, credentials_, &bound_port);
    // The socket is created with the umask's mode; keep it closed to others until it has
    // its final mode.
    const mode_t old_umask = ::umask(0077);
    server_ = builder.BuildAndStart();
    ::umask(old_umask);
    base::Error err;
    if (!server_ || bound_port == 0) {
      err = base::Errorf("listen unix {}: the gRPC server could not listen on the socket",
                         socket_path_);
    } else if (::chmod(socket_path_.c_str(), kSocketMode) != 0) {
      err = base::PosixError("chmod " + socket_path_, errno);
    }
    if (err) {
      log_->Error(kMsgPluginInitError, {{"error", err.Text()}});
      return ReturnToCaller();
    }
    return std::nullopt;
  }

  // Threads copy what reaches the pipes to the host until the process ends.
  void StartStdioCopies() {
    std::thread(CopyStdio, std::move(out_pipe_.read), StdioChannel::kStdout, std::ref(hub_),
                std::ref(*log_))
        .detach();
    std::thread(CopyStdio, std::move(err_pipe_.read), StdioChannel::kStderr, std::ref(hub_),
                std::ref(*log_))
        .detach();
  }

  // The handshake line. Interrupts are ignored before the host can read it, so a host that
  // reacts to it at once cannot end the plugin with one.
  void Announce() {
    log_->Debug(kMsgPluginAddress,
                {{"network", std::string(kNetworkUnix)}, {"address", socket_path_}});
    IgnoreInterrupts(log_.get());
    base::WriteFully(STDOUT_FILENO,
                     FormatHandshakeLine(kCoreProtocolVersion, negotiation_.version, kNetworkUnix,
                                         socket_path_, kProtocolGRPC, cert_der_));
  }

  // From here on the program's own output goes to the host through GRPCStdio.
  void HandStdioToHost() {
    ReportDeathsOnInheritedStderr(inherited_stderr_);
    ::dup2(out_pipe_.write.get(), STDOUT_FILENO);
    ::dup2(err_pipe_.write.get(), STDERR_FILENO);
    out_pipe_.write.reset();
    err_pipe_.write.reset();
  }

  // Serves until the host asks for the end; then stops at once, cancelling calls in
  // progress, and removes the socket: the process ends with status 0.
  Ending WaitForShutdown() {
    shutdown_.Wait();
    health_->Shutdown();
    hub_.Close();
    // Stopping the server waits until every handler has returned, and a Start or Stop may
    // run for long (a stop sleep, a slow clean-up): the server stops on a thread of its
    // own, and the process ends when it has stopped or after a short grace, whichever is
    // first. Whatever still runs is cut short; a key whose removal is cut short stays
    // recorded in the collection file, and the next Start removes it.
    auto stopped = std::make_shared<ShutdownSignal>();
    std::thread([srv = server_.get(), stopped] {
      srv->Shutdown(std::chrono::system_clock::now());
      srv->Wait();
      stopped->Request();
    }).detach();
    (void)stopped->WaitFor(kShutdownGrace);
    RemoveSocket(socket_path_);
    return ExitWith(0);
  }

 private:
  const ServeConfig& config_;
  Negotiation negotiation_;
  int inherited_stderr_ = STDERR_FILENO;
  std::unique_ptr<FrameworkLogger> log_;
  std::string socket_path_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::string cert_der_;
  base::Pipe out_pipe_;
  base::Pipe err_pipe_;
  StdioHub hub_;
  ShutdownSignal shutdown_;  // signalled by GRPCController.Shutdown
  std::shared_ptr<HealthService> health_;
  std::vector<std::shared_ptr<grpc::Service>> services_;  // outlive the server
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace

void Serve(const ServeConfig& config) {
  Serving serving(config);
  if (std::optional<Ending> end = serving.AdmitHost()) return Finish(*end);
  serving.KeepInheritedStderrForLogs();
  if (std::optional<Ending> end = serving.ReserveSocket()) return Finish(*end);
  if (std::optional<Ending> end = serving.MakeCredentials()) return Finish(*end);
  if (std::optional<Ending> end = serving.OpenStdioPipes()) return Finish(*end);
  if (std::optional<Ending> end = serving.StartServer()) return Finish(*end);
  serving.StartStdioCopies();
  serving.Announce();
  serving.HandStdioToHost();
  Finish(serving.WaitForShutdown());
}

}  // namespace vezevodu::pluginserve
