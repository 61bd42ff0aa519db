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
#include <random>
#include <thread>

#include "agent/common/base/fd.h"
#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "agent/common/pluginserve/autotls.h"
#include "agent/common/pluginserve/handshake.h"
#include "agent/common/pluginserve/json_log.h"
#include "agent/common/pluginserve/reflection.h"
#include "agent/common/pluginserve/services.h"
#include "agent/common/pluginserve/signals.h"
#include "agent/common/pluginserve/stdio.h"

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

std::optional<std::string_view> Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// ---- Serving --------------------------------------------------------------------------

class Registrar : public ServiceRegistrar {
 public:
  explicit Registrar(grpc::ServerBuilder& builder) : builder_(builder) {}
  void Register(std::shared_ptr<grpc::Service> service) override {
    builder_.RegisterService(service.get());
    services_.push_back(std::move(service));
  }
  std::vector<std::shared_ptr<grpc::Service>>& services() { return services_; }

 private:
  grpc::ServerBuilder& builder_;
  std::vector<std::shared_ptr<grpc::Service>> services_;
};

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
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::PosixError("open " + path, errno);
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) return base::PosixError("remove " + path, errno);
    return path;
  }
  return base::Errorf("open {}: too many attempts to find an unused name", base + "plugin*");
}

void Serve(const ServeConfig& config) {
  // 1. Only a host that knows the cookie gets further.
  CheckCookieOrExit(config.handshake);

  // 2. Version negotiation; notices for unreadable items go to standard error as they are.
  const Negotiation negotiation =
      NegotiateVersion(config.handshake.protocol_version, Env(kProtocolVersionsEnv));
  if (!negotiation.notices.empty()) base::WriteFully(2, negotiation.notices);

  // 3, 4. Keep the inherited standard error for the loggers: descriptor 2 becomes a pipe
  // to the host later on.
  int inherited_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (inherited_fd < 0) inherited_fd = 2;
  auto inherited = logger::NewFdWriter(inherited_fd);
  logger::SetPlainWriter(inherited);
  auto log_owner = std::make_unique<FrameworkLogger>(inherited);
  FrameworkLogger* log = log_owner.get();
  KeepBrokenPipesHarmless();

  // 5. The socket path.
  base::Result<std::string> reserved = ReserveSocketPath(TempDir());
  base::Error listen_err = reserved.ok() ? CheckSocketPathLength(*reserved) : reserved.error();
  if (listen_err) {
    log->Error(kMsgPluginInitError, {{"error", listen_err.Text()}});
    return;
  }
  const std::string socket_path = *reserved;

  // 6. Automatic mutual TLS.
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::string cert_der;
  if (std::optional<std::string_view> client_cert = Env(kClientCertEnv);
      client_cert && !client_cert->empty()) {
    log->Info(kMsgConfiguringMTLS);
    std::vector<std::string> pool = ParseCertificatePool(*client_cert);
    if (pool.empty()) {
      log->Error(kMsgClientCertUnparsable, {{"cert", std::string(*client_cert)}});
    }
    base::Result<Certificate> cert = GenerateCertificate(base::SystemClock().Now());
    if (!cert.ok()) {
      log->Error(kMsgCertGenerateFailed, {{"error", cert.error().Text()}});
      std::abort();
    }
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // An empty root list would mean "no list" to gRPC; with nothing parsed, the pool holds
    // only our own new certificate, whose key never leaves this process, so every client
    // is refused, as with an empty pool.
    if (pool.empty()) pool.push_back(cert->cert_pem);
    for (const std::string& pem : pool) options.pem_root_certs += pem;
    options.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    credentials = grpc::SslServerCredentials(options);
    if (!credentials) {
      log->Error(kMsgCertLoadFailed, {{"error", "the server certificate could not be loaded"}});
      std::abort();
    }
    cert_der = cert->cert_der;
  }

  // 7. The pipes that become standard output and standard error.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    base::WriteFully(2,
                     fmt::format(kPreparingFailedFormat, base::PosixError("pipe", errno).Text()));
    std::exit(1);
  }

  // 8. The server with the supporting services and the plugins.
  auto hub_owner = std::make_unique<StdioHub>();
  StdioHub* hub = hub_owner.get();
  auto close_pipes = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
  };
  ShutdownSignal shutdown;  // lives until the process ends
  auto health = std::make_shared<HealthService>();
  auto reflector = std::make_shared<ReflectionService>();
  grpc::ServerBuilder builder;
  builder.SetOption(ServiceNamesOption(reflector.get()));
  Registrar registrar(builder);
  registrar.Register(health);
  registrar.Register(reflector);
  registrar.Register(std::make_shared<BrokerService>(base::SystemClock()));
  registrar.Register(std::make_shared<ControllerService>([&shutdown] { shutdown.Request(); }));
  registrar.Register(std::make_shared<StdioService>(*hub));
  for (const auto& [name, plugin] : config.plugins) {
    auto* grpc_plugin = dynamic_cast<GRPCPlugin*>(plugin.get());
    base::Error err = grpc_plugin == nullptr
                          ? base::Errorf("{} is not a GRPC-compatible plugin", base::Quote(name))
                          : grpc_plugin->GRPCServer(registrar);
    if (err && grpc_plugin != nullptr) {
      err = base::Errorf("error registering {}: {}", base::Quote(name), err.Text());
    }
    if (err) {
      log->Error(kMsgProtocolInit, {{"error", err.Text()}});
      RemoveSocket(socket_path);
      close_pipes();
      return;
    }
  }
  int bound_port = 0;
  builder.AddListeningPort("unix:" + socket_path, credentials, &bound_port);
  // The socket is created with the umask's mode; keep it closed to others until it has
  // its final mode.
  const mode_t old_umask = ::umask(0077);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ::umask(old_umask);
  base::Error start_err;
  if (!server || bound_port == 0) {
    start_err =
        base::Errorf("listen unix {}: the gRPC server could not listen on the socket", socket_path);
  } else if (::chmod(socket_path.c_str(), kSocketMode) != 0) {
    start_err = base::PosixError("chmod " + socket_path, errno);
  }
  if (start_err) {
    log->Error(kMsgPluginInitError, {{"error", start_err.Text()}});
    if (server) server->Shutdown(std::chrono::system_clock::now());
    RemoveSocket(socket_path);
    close_pipes();
    return;
  }
  // From here on detached threads (the stdio copies, the interrupt counter) use the logger
  // and the hub until the process ends, so both live as long as the process.
  log_owner.release();
  hub_owner.release();
  std::thread(CopyStdio, out_pipe[0], StdioChannel::kStdout, std::ref(*hub), std::ref(*log))
      .detach();
  std::thread(CopyStdio, err_pipe[0], StdioChannel::kStderr, std::ref(*hub), std::ref(*log))
      .detach();

  // 9, 11, 10. Interrupts are ignored before the host can read the handshake line, so a
  // host that reacts to it at once cannot end the plugin with one.
  log->Debug(kMsgPluginAddress, {{"network", std::string(kNetworkUnix)}, {"address", socket_path}});
  IgnoreInterrupts(log);
  base::WriteFully(1, FormatHandshakeLine(kCoreProtocolVersion, negotiation.version, kNetworkUnix,
                                          socket_path, kProtocolGRPC, cert_der));

  // 12. From here on the program's own output goes to the host through GRPCStdio.
  ReportDeathsOnInheritedStderr(inherited_fd);
  ::dup2(out_pipe[1], 1);
  ::dup2(err_pipe[1], 2);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // 13. Serve until the host asks for the end; then stop at once, cancelling calls in
  // progress, remove the socket and end the process.
  shutdown.Wait();
  health->Shutdown();
  hub->Close();
  // Stopping the server waits until every handler has returned, and a Start or Stop may
  // run for long (a stop sleep, a slow clean-up): the server stops on a thread of its own,
  // and the process ends when it has stopped or after a short grace, whichever is first.
  // Whatever still runs is cut short; a key whose removal is cut short stays recorded in
  // the collection file, and the next Start removes it.
  auto stopped = std::make_shared<ShutdownSignal>();
  std::thread([srv = server.get(), stopped] {
    srv->Shutdown(std::chrono::system_clock::now());
    srv->Wait();
    stopped->Request();
  }).detach();
  (void)stopped->WaitFor(kShutdownGrace);
  RemoveSocket(socket_path);
  EndProcess(0);
}

}  // namespace vezevodu::pluginserve
