// Test helpers of the instance-principal authentication, for its own tests and for those of
// the modules built on it: an instance identity (CA, intermediate, leaf with its tenancy),
// security tokens, and loopback fakes of the metadata service and the token endpoint.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sdk/common/tests/testutil.h"

namespace vezevodu::auth::testing {

using common::testing::CannedResponse;
using common::testing::LoopbackServer;
using common::testing::ReceivedRequest;
using common::testing::TestCert;

inline constexpr std::string_view kTestTenancy = "xrid1.tenancy.test..aaaatenancy";

// The identity the metadata service hands out: a leaf certificate with an RSA key whose
// subject carries "vqt-tenant:<tenancy>", issued by an intermediate CA under a root CA.
struct FakeIdentity {
  // A leaf for `tenancy`; nullopt leaves the tenancy attribute out of the subject.
  explicit FakeIdentity(std::optional<std::string> tenancy = std::string(kTestTenancy));

  TestCert root;
  TestCert intermediate;
  TestCert leaf;
  std::string leaf_key_pkcs1;  // the leaf key as "RSA PRIVATE KEY"
};

// base64url without padding (testutil::RawURLBase64, independent of the code under test).
std::string Base64URL(std::string_view bytes);
// "<header>.<payload>.<signature>" with the given payload claims (the signature is dummy).
std::string MakeJWT(const nlohmann::json& payload);
// A JWT whose "exp" is `exp_unix_seconds`, with a fresh "jti".
std::string TokenExpiringAt(int64_t exp_unix_seconds);
// A 200 answer {"token": token}.
CannedResponse TokenAnswer(const std::string& token);

// The metadata service on 127.0.0.1: both versions serve the region, the leaf certificate,
// its key (PKCS#1) and the intermediate certificate; anything else answers 404. Point the
// client core at it with a ScopedInstanceMetadataRootForTesting(root()).
class FakeMetadataService {
 public:
  explicit FakeMetadataService(const FakeIdentity& identity, std::string region = "apt");

  // Replaces the answer for a request target (e.g. "/vqt/v2/instance/region").
  void Set(const std::string& target, CannedResponse answer);
  // Every "/vqt/v2/..." target answers 404 (an old service).
  void RemoveV2();
  // Serves another identity from now on (both versions).
  void ServeIdentity(const FakeIdentity& identity);

  std::string root() const { return server_.url(); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::vector<std::string> targets() const;

 private:
  CannedResponse Answer(const ReceivedRequest& request);

  mutable std::mutex mu_;
  std::map<std::string, CannedResponse> answers_;
  LoopbackServer server_;
};

// The token endpoint on 127.0.0.1 (plain HTTP; set ZEQ_SDK_AUTH_CLIENT_REGION_URL to url()).
// Answers come from the queue first, then from the handler (default: 500).
class FakeTokenEndpoint {
 public:
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;
  FakeTokenEndpoint();

  void Push(CannedResponse answer);
  void SetHandler(Handler handler);

  std::string url() const { return server_.url(); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

 private:
  CannedResponse Answer(const ReceivedRequest& request);

  mutable std::mutex mu_;
  std::vector<CannedResponse> queue_;
  Handler handler_;
  LoopbackServer server_;
};

}  // namespace vezevodu::auth::testing
