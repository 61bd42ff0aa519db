// The host driver's shared pieces: its options and its output lines.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vezevodu::host {

inline constexpr std::string_view kProgram = "vezevodu-host";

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
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  bool stdio = true;
  std::vector<std::vector<std::string>> commands;  // each: name and its argument
  std::vector<std::string> plugin_argv;
};

// One result line on standard output.
void Out(const std::string& line);
// A host-level failure on standard error.
void Fail(const std::string& text);
// What the plugin forwarded over its stdio stream, on our standard output (`to_stdout`) or
// standard error, never inside one of our own lines.
void Forward(bool to_stdout, std::string_view bytes);
// "error code=<name> message=<quoted>" for a failed call, "error <quoted>" otherwise.
std::string RPCErrorText(const base::Error& err);
std::string StatusText(const grpc::Status& st);

}  // namespace vezevodu::host
