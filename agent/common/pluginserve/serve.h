// The plugin-serving layer: checks the host's cookie, listens on a Unix socket, serves the
// plugin set and the supporting services over gRPC, announces itself with the handshake
// line and forwards the program's standard output and standard error to the host.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "agent/common/pluginserve/cookie.h"
#include "core/base/result.h"

namespace vezevodu::pluginserve {

// Takes the gRPC services of a plugin while the server is being built.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  // Adds the service to the server; the registrar keeps it alive until serving ends.
  virtual void Register(std::shared_ptr<grpc::Service> service) = 0;
};

// An entry of the served plugin set.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// A plugin that is served over gRPC.
class GRPCPlugin : public Plugin {
 public:
  // The server-side hook: registers the plugin's services. An error ends serving.
  virtual base::Error GRPCServer(ServiceRegistrar& registrar) = 0;
};

// Plugin name -> plugin; every entry must be a GRPCPlugin.
using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;

struct ServeConfig {
  HandshakeConfig handshake;
  PluginSet plugins;
};

// Socket name prefix in the temporary directory, and how often a free name is sought.
inline constexpr std::string_view kSocketPrefix = "plugin";
inline constexpr int kSocketNameAttempts = 10000;
inline constexpr mode_t kSocketMode = 0770;

// How long the host's Shutdown waits for the server to stop cleanly before the process
// ends anyway.
inline constexpr std::chrono::milliseconds kShutdownGrace{300};

// Serves until the host shuts the server down, then ends the process with status 0 at
// once (within kShutdownGrace), whatever calls or other threads still run: it does not
// return then. Runs on the main thread and must be called once per process.
//
// The steps, in order: admit the host (cookie, protocol version), keep the inherited
// standard error for the loggers, reserve the socket path, make the credentials, open the
// stdio pipes, start the server, start the stdio copies, announce the handshake line, hand
// the program's stdio to the host, wait for the host's Shutdown. A step that fails ends
// serving in one of three ways, and the process ends only through EndProcess or abort:
// - status 1 after the not-a-plugin notice (missing or wrong cookie) or "Error preparing
//   plugin: ..." (no pipes), both on standard error;
// - abnormal termination when the mutual-TLS certificate cannot be made (logged);
// - an early return, without a handshake line, when the socket cannot be created, a
//   plugin cannot be registered or the server cannot listen (logged); what was built is
//   released then.
//
// From the handshake on, file descriptors 1 and 2 are pipes whose data reaches the host
// through GRPCStdio; the plain logger and the serving layer's own JSON log write to the
// standard error that the process inherited. SIGINT is ignored (each one logged at trace
// level), and SIGPIPE no longer ends the process (writes to a closed pipe fail instead).
void Serve(const ServeConfig& config);

// Ends the process with `status` at once: streams are flushed, but neither static
// destructors nor exit handlers run, so threads still at work cannot trip over objects
// being destroyed.
[[noreturn]] void EndProcess(int status);

// Reserves a socket path in `dir`: creates "plugin" + a random 32-bit number with mode
// 0600 (trying other numbers while the name exists), then closes and deletes it.
base::Result<std::string> ReserveSocketPath(const std::string& dir);

// The temporary directory: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

}  // namespace vezevodu::pluginserve
