// The simulated cloud (tools/simcloud) with the instance principal pointed at it, for the
// tests that obtain real tokens from it: its metadata service as the instance metadata
// root, its token endpoint as the auth client's, fresh region tables, a home directory of
// its own, and no proxy. Tests that link it also link vz_simcloud_launcher and vz_testutil.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/zeq/auth/federation_client.h"
#include "core/base/error.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/imds.h"
#include "sdk/common/regions.h"
#include "tools/simcloud/launcher/simcloud_launcher.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::auth::testing {

class SimCloudWorld {
 public:
  SimCloudWorld() = default;
  ~SimCloudWorld() {
    common::ResetRegionsForTesting();
    common::SetHomeDirectoryForTesting(std::nullopt);
  }
  SimCloudWorld(const SimCloudWorld&) = delete;
  SimCloudWorld& operator=(const SimCloudWorld&) = delete;

  // Starts the simulator with its metadata, HTTPS and control servers on free ports of
  // 127.0.0.1 (its certificate also names "localhost") and `extra_args`, then points the
  // process at it. Errors: the simulator's start.
  base::Error Start(const std::vector<std::string>& extra_args = {}) {
    std::vector<std::string> args = {"--metadata", "127.0.0.1:0", "--https", "127.0.0.1:0",
                                     "--control",  "127.0.0.1:0", "--san",   "localhost"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto sim = simcloud::Process::Launch(state_.path(), args);
    if (!sim.ok()) return sim.error();
    sim_ = std::move(sim).value();
    const simcloud::Endpoints& ep = sim_->endpoints();
    root_.emplace("http://" + ep.metadata);
    https_ = "https://localhost:" + simcloud::Process::Port(ep.https);
    endpoint_env_.emplace(std::string(kAuthClientRegionURLEnv), https_);
    common::ResetRegionsForTesting();
    common::SetHomeDirectoryForTesting(home_.path());
    return {};
  }

  simcloud::Process& sim() const { return *sim_; }
  // "https://localhost:<port>": the token endpoint and the services.
  const std::string& https() const { return https_; }
  const testutil::TempDir& home() const { return home_; }

  // A dispatcher that trusts the simulator's CA (the metadata service is plain HTTP).
  std::shared_ptr<common::HTTPRequestDispatcher> TrustingDispatcher() const {
    return DispatcherTrusting(sim_->endpoints().ca_file);
  }
  // The modifier that puts such a dispatcher in a client's place.
  common::DispatcherModifier TrustingModifier() const {
    return [ca = sim_->endpoints().ca_file](std::shared_ptr<common::HTTPRequestDispatcher>)
               -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
      return DispatcherTrusting(ca);
    };
  }
  // A dispatcher that trusts the CA certificates in `ca_file`.
  static std::shared_ptr<common::HTTPRequestDispatcher> DispatcherTrusting(
      const std::string& ca_file) {
    common::DispatcherOptions options;
    options.ca_file = ca_file;
    return common::NewDefaultDispatcher(options);
  }

 private:
  testutil::TempDir state_;
  testutil::TempDir home_;
  testutil::ScopedEnv no_proxy_{"no_proxy", "*"};
  testutil::ScopedEnv no_proxy_upper_{"NO_PROXY", "*"};
  testutil::ScopedEnv region_env_{"ZEQ_REGION_METADATA", std::nullopt};
  std::unique_ptr<simcloud::Process> sim_;
  std::optional<common::ScopedInstanceMetadataRootForTesting> root_;
  std::optional<testutil::ScopedEnv> endpoint_env_;
  std::string https_;
};

}  // namespace vezevodu::auth::testing
