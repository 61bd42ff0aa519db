// What a security token renewal costs: the 2048-bit RSA session key generation alone, and a
// whole renewal through the federation client — the instance's certificates and key
// fetched from a loopback metadata service, a new session key, the token request signed with
// the leaf key and sent over HTTPS to a loopback token endpoint, the token read back.
// A fake clock moves past the token's expiry before every call, so each one renews.
//
//   build/bench/token_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "agent/zeq/auth/certificate_retriever.h"
#include "agent/zeq/auth/federation_client.h"
#include "agent/zeq/auth/metadata_fetch.h"
#include "agent/zeq/auth/session_key.h"
#include "agent/zeq/auth/tests/auth_testutil.h"
#include "core/base/clock.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/imds.h"

namespace vezevodu::auth {
namespace {

using common::testing::CannedResponse;
using common::testing::ReceivedRequest;
using testing::FakeIdentity;
using testing::FakeMetadataService;
using testing::kTestTenancy;
using testing::TokenAnswer;
using testing::TokenExpiringAt;
using testutil::ScopedEnv;
using testutil::TempDir;

constexpr std::string_view kRegion = "novaris-aldport-1";
constexpr auto kTokenLifetime = std::chrono::hours(1);

void BM_SessionKeyGeneration(benchmark::State& state) {
  InMemorySessionKeySupplier supplier;
  for (auto _ : state) {
    if (base::Error err = supplier.Refresh()) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_SessionKeyGeneration)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// A supplier that hands out one key made in advance: the renewal without key generation.
class FixedKeySupplier : public SessionKeySupplier {
 public:
  FixedKeySupplier() {
    if (inner_.Refresh()) abort();
  }
  std::optional<common::RSAPrivateKey> PrivateKey() const override { return inner_.PrivateKey(); }
  std::optional<std::string> PublicKeyPemRaw() const override { return inner_.PublicKeyPemRaw(); }
  base::Error Refresh() override { return {}; }

 private:
  InMemorySessionKeySupplier inner_;
};

// `fresh_keys`: every renewal generates its session key, as in production.
void RunRenewals(benchmark::State& state, bool fresh_keys) {
  const FakeIdentity identity;
  FakeMetadataService metadata(identity);
  base::FakeClock clock;

  const common::testing::TestCert ca = common::testing::MakeTestCA("Vezevodu Bench CA");
  const common::testing::TestCert cert = common::testing::MakeServerCert(&ca, "127.0.0.1");
  TempDir dir;
  const std::string ca_file = dir.Write("ca.pem", ca.cert_pem);
  common::testing::LoopbackServer token_endpoint(
      [&](const ReceivedRequest&) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch())
                .count();
        return TokenAnswer(TokenExpiringAt(now + kTokenLifetime / std::chrono::seconds(1)));
      },
      common::testing::TLSServerConfig{cert.cert_pem, cert.key_pem, "", 0});
  ScopedEnv endpoint(std::string(kAuthClientRegionURLEnv), token_endpoint.url());
  ScopedEnv no_proxy("no_proxy", "*");

  auto imds = common::NewInstanceMetadataDispatcher(kMetadataFetchTimeout);
  const std::string base = metadata.root() + "/vqt/v2";
  auto leaf = std::make_shared<URLBasedX509CertificateRetriever>(
      base + "/identity/cert.pem", base + "/identity/key.pem", "", imds);
  auto intermediate = std::make_shared<URLBasedX509CertificateRetriever>(
      base + "/identity/intermediate.pem", "", "", imds);
  // The token endpoint's certificate comes from the bench's own CA.
  const DispatcherModifiers trust_bench_ca = {
      [&](std::shared_ptr<common::HTTPRequestDispatcher>)
          -> base::Result<std::shared_ptr<common::HTTPRequestDispatcher>> {
        common::DispatcherOptions options;
        options.ca_file = ca_file;
        return common::NewDefaultDispatcher(options);
      }};
  FederationClientOptions options;
  options.clock = &clock;
  if (!fresh_keys) options.session_key_supplier = std::make_shared<FixedKeySupplier>();
  auto client = X509FederationClient::New(std::string(kRegion), std::string(kTestTenancy), leaf,
                                          {intermediate}, trust_bench_ca, options);
  if (!client.ok()) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    clock.Advance(kTokenLifetime);  // the current token has expired
    state.ResumeTiming();
    auto token = (*client)->SecurityToken();
    if (!token.ok()) {
      state.SkipWithError(token.error().Text().c_str());
      return;
    }
  }
  state.counters["token_requests"] = static_cast<double>(token_endpoint.requests().size());
}

void BM_TokenRenewal(benchmark::State& state) { RunRenewals(state, true); }
BENCHMARK(BM_TokenRenewal)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

void BM_TokenRenewalWithoutKeyGeneration(benchmark::State& state) { RunRenewals(state, false); }
BENCHMARK(BM_TokenRenewalWithoutKeyGeneration)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->UseRealTime();

}  // namespace
}  // namespace vezevodu::auth

BENCHMARK_MAIN();
