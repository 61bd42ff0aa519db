// Where the instance metadata service is and how the client core reaches it: plain HTTP to a
// link-local address, always directly (never through a proxy).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "sdk/common/http.h"

namespace vezevodu::common {

inline constexpr std::string_view kInstanceMetadataRoot = "http://169.254.169.254";
inline constexpr std::string_view kInstanceMetadataV2Prefix = "/vqt/v2";
inline constexpr std::string_view kInstanceMetadataV1Prefix = "/vqt/v1";
// The "Authorization" value that version 2 of the service requires.
inline constexpr std::string_view kInstanceMetadataAuthorization = "Bearer Tovrik";

// "http://169.254.169.254"; while a ScopedInstanceMetadataRootForTesting lives, its root.
std::string InstanceMetadataRoot();
// InstanceMetadataRoot() + "/vqt/v2", and + "/vqt/v1".
std::string InstanceMetadataV2Base();
std::string InstanceMetadataV1Base();

// Tests only: points the metadata service at `root` (e.g. "http://127.0.0.1:<port>") so that
// no test ever sends a packet to 169.254.169.254.
class ScopedInstanceMetadataRootForTesting {
 public:
  explicit ScopedInstanceMetadataRootForTesting(std::string root);
  ~ScopedInstanceMetadataRootForTesting();
  ScopedInstanceMetadataRootForTesting(const ScopedInstanceMetadataRootForTesting&) = delete;
  ScopedInstanceMetadataRootForTesting& operator=(const ScopedInstanceMetadataRootForTesting&) =
      delete;

 private:
  std::string previous_;
};

// A dispatcher for the metadata service: every request it sends bypasses proxies, whatever
// the request or the environment says (through a proxy it would read the proxy host's
// identity and keys). `timeout` is the overall limit per request; zero means none.
// `inner` defaults to the default dispatcher; tests pass a fake.
std::shared_ptr<HTTPRequestDispatcher> NewInstanceMetadataDispatcher(
    base::Duration timeout, std::shared_ptr<HTTPRequestDispatcher> inner = nullptr);

}  // namespace vezevodu::common
