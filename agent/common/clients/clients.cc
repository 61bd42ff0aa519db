/*
 * Turns a null client into an error result and otherwise hands back whatever the client's Get
 * returns, success or failure, unchanged.
 */
#include "agent/common/clients/clients.h"

namespace vezevodu::clients {

namespace {
constexpr std::string_view kNullClient = "instance metadata c is null";
}  // namespace

base::Result<instancemetadata::InstanceMetadata> GetMetadata(instancemetadata::Client* c) {
  if (c == nullptr) return base::Error::New(std::string(kNullClient));
  return c->Get();
}

}  // namespace vezevodu::clients
