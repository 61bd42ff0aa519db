/*
 * Builds certificates, tokens and scripted HTTP answers for tests. Each fake hands its loopback
 * server a callback to Answer, which looks up a reply under the same mutex that the setters take,
 * so a test can change answers while the server is running. The metadata fake answers by exact
 * request target, while the token fake uses up a queue before it turns to its handler.
 */
#include "agent/zeq/auth/tests/auth_testutil.h"

#include <atomic>

#include "sdk/common/json.h"
#include "tools/testutil/oracles.h"

namespace vezevodu::auth::testing {

namespace {

const char* const kVersions[] = {"/vqt/v2", "/vqt/v1"};

CannedResponse Ok(std::string body) { return CannedResponse{200, "", {}, std::move(body)}; }

}  // namespace

FakeIdentity::FakeIdentity(std::optional<std::string> tenancy) {
  root = common::testing::MakeTestCA("Test Root CA");
  // The order matters: the root signs the intermediate, which then signs the leaf.
  intermediate = common::testing::MakeIntermediateCA(root, "Test Intermediate CA");
  std::vector<std::pair<std::string, std::string>> subject = {
      {"CN", "xrid1.instance.test..aaaainstance"},
      {"OU", "vqt-instance:xrid1.instance.test..aaaainstance"}};
  if (tenancy) subject.emplace_back("OU", "vqt-tenant:" + *tenancy);
  leaf = common::testing::MakeCertWithSubject(subject, &intermediate, /*rsa=*/true);
  leaf_key_pkcs1 = common::testing::PKCS1PEM(leaf.key.get());
}

std::string Base64URL(std::string_view bytes) { return testutil::RawURLBase64(bytes); }

std::string MakeJWT(const nlohmann::json& payload) {
  const nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  return Base64URL(header.dump()) + "." + Base64URL(payload.dump()) + "." +
         Base64URL("not-a-real-signature");
}

std::string TokenExpiringAt(int64_t exp_unix_seconds) {
  // The counter makes two tokens with the same expiry differ in text, so a test can tell a renewed
  // token from the old one.
  static std::atomic<int> serial{0};
  return MakeJWT({{"exp", exp_unix_seconds},
                  {"jti", "token-" + std::to_string(++serial)},
                  {"tenant", std::string(kTestTenancy)}});
}

CannedResponse TokenAnswer(const std::string& token) {
  return CannedResponse{
      200, "", {{"Content-Type", "application/json"}}, nlohmann::json{{"token", token}}.dump()};
}

FakeMetadataService::FakeMetadataService(const FakeIdentity& identity, std::string region)
    : server_([this](const ReceivedRequest& r) { return Answer(r); }) {
  for (const char* version : kVersions) {
    answers_[std::string(version) + "/instance/region"] = Ok(region);
  }
  // Called without holding mu_, because ServeIdentity locks it and a std::mutex cannot be locked
  // twice by one thread.
  ServeIdentity(identity);
}

// Overwrites the certificate, key and intermediate under both versions and leaves the region
// alone. After RemoveV2 it would bring the v2 identity targets back.
void FakeMetadataService::ServeIdentity(const FakeIdentity& identity) {
  std::lock_guard lock(mu_);
  for (const char* version : kVersions) {
    const std::string v(version);
    answers_[v + "/identity/cert.pem"] = Ok(identity.leaf.cert_pem);
    answers_[v + "/identity/key.pem"] = Ok(identity.leaf_key_pkcs1);
    answers_[v + "/identity/intermediate.pem"] = Ok(identity.intermediate.cert_pem);
  }
}

void FakeMetadataService::Set(const std::string& target, CannedResponse answer) {
  std::lock_guard lock(mu_);
  answers_[target] = std::move(answer);
}

void FakeMetadataService::RemoveV2() {
  std::lock_guard lock(mu_);
  for (auto it = answers_.begin(); it != answers_.end();) {
    // rfind with position 0 tests for a prefix, and erase returns the next element, so the loop
    // never advances an erased iterator.
    it = it->first.rfind("/vqt/v2/", 0) == 0 ? answers_.erase(it) : std::next(it);
  }
}

std::vector<std::string> FakeMetadataService::targets() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.target);
  return out;
}

CannedResponse FakeMetadataService::Answer(const ReceivedRequest& request) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(request.target);
  if (it == answers_.end()) return CannedResponse{404, "", {}, "Not Found"};
  return it->second;
}

FakeTokenEndpoint::FakeTokenEndpoint()
    : server_([this](const ReceivedRequest& r) { return Answer(r); }) {}

void FakeTokenEndpoint::Push(CannedResponse answer) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(answer));
}

void FakeTokenEndpoint::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

CannedResponse FakeTokenEndpoint::Answer(const ReceivedRequest& request) {
  // The handler is copied under the lock but run after its release, so it may itself call Push or
  // SetHandler without a deadlock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      CannedResponse next = queue_.front();
      queue_.erase(queue_.begin());
      return next;
    }
    handler = handler_;
  }
  if (handler) return handler(request);
  return CannedResponse{500, "", {}, R"({"code":"InternalError","message":"no answer set"})"};
}

}  // namespace vezevodu::auth::testing
