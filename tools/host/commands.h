// The commands the host driver runs against a started plugin, one result line each.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/host.h"
#include "tools/host/plugin_process.h"

namespace vezevodu::host {

// The started plugin and what the commands so far left.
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

// Waits until the channel is ready, or has failed, or the time is up; `state_text` gets
// the channel's last state ("READY", "TRANSIENT_FAILURE", ...).
bool Connect(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds limit,
             std::string* state_text);

// "<label>: path=P mode=M type=socket|other", or "... missing".
void SocketLine(const std::string& label, const std::string& path);

// Runs one command (its name and its argument) and prints its line.
void Run(Session& s, const std::vector<std::string>& cmd);

}  // namespace vezevodu::host
