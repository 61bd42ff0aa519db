// The main of the client core's tests: the process TLS policy goes in before anything can
// create a TLS object, as in the plugin's own start-up.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/common/ensurefips/tls_policy.h"

int main(int argc, char** argv) {
  // The loopback test server writes TLS alerts to clients that already hung up.
  std::signal(SIGPIPE, SIG_IGN);
  if (vezevodu::base::Error err = vezevodu::ensurefips::InstallProcessTLSPolicy()) {
    std::fprintf(stderr, "installing the TLS policy: %s\n", err.Text().c_str());
    return 1;
  }
  // Run on a FIPS host (scripts/fips-provider.sh --as-host), the tests must really run on
  // the FIPS provider.
  if (std::getenv("VZ_FIPS_PROVIDER_DIR") != nullptr && std::getenv("OPENSSL_CONF") != nullptr &&
      !vezevodu::ensurefips::FIPSProviderActive()) {
    std::fprintf(stderr, "a FIPS host configuration is given, but %s\n",
                 vezevodu::ensurefips::DescribeCryptoModule().c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
