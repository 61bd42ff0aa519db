/*
 * Writes the driver's own lines and the plugin's forwarded bytes to descriptors 1 and 2 under one
 * shared lock, and turns errors into result text.
 */
#include <mutex>

#include "agent/shared/grpc_adapters.h"
#include "core/base/fd.h"
#include "core/base/text.h"
#include "tools/host/host.h"

namespace vezevodu::host {

namespace {

// Keeps our lines and forwarded bytes apart.
std::mutex g_out_mu;

}  // namespace

void Out(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  // Text and newline go out under one hold of the lock, so bytes forwarded from the stdio thread
  // cannot land between them.
  base::WriteFully(1, line + "\n");
}

void Fail(const std::string& text) {
  std::lock_guard lock(g_out_mu);
  base::WriteFully(2, std::string(kProgram) + ": " + text + "\n");
}

void Forward(bool to_stdout, std::string_view bytes) {
  std::lock_guard lock(g_out_mu);
  base::WriteFully(to_stdout ? 1 : 2, bytes);
}

std::string RPCErrorText(const base::Error& err) {
  if (const auto* rpc = err.As<shared::RPCError>()) {
    return "error code=" + std::string(shared::StatusCodeName(rpc->code())) +
           " message=" + base::Quote(rpc->message());
  }
  return "error " + base::Quote(err.Text());
}

std::string StatusText(const grpc::Status& st) { return RPCErrorText(shared::StatusToError(st)); }

}  // namespace vezevodu::host
