/*
 * Runs a loopback session service for client tests and checks request signatures without using the
 * client's own signing code. Each request enters through the server's callback, waits while the
 * service is hanging, and is then answered by the installed handler or by a default empty list.
 * The mutex guards the handler and the hanging flag, which test threads change while requests are
 * being served. The signature check rebuilds the signed text from what arrived on the wire.
 */
#include "agent/zeq/bastion/bastionsdpsdk/tests/fake_session_service.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <map>
#include <sstream>

#include "tools/testutil/oracles.h"

namespace vezevodu::bastionsdpsdk::testing {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// key="value" pairs after "Signature ".
std::map<std::string, std::string> SignatureParams(std::string_view header) {
  // An unknown scheme gives an empty map, and a malformed tail ends the loop with the pairs found
  // so far. Both surface later as parameters that do not match.
  std::map<std::string, std::string> out;
  constexpr std::string_view kScheme = "Signature ";
  if (header.substr(0, kScheme.size()) != kScheme) return out;
  std::string_view rest = header.substr(kScheme.size());
  while (!rest.empty()) {
    const size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    // A value runs to the next quote, with no escapes. For version="1",keyId="a,b" the first round
    // stores version as 1, then drops the comma; the comma inside a,b is kept.
    const size_t end = rest.find('"', eq + 2);
    if (end == std::string_view::npos) break;
    out[std::string(rest.substr(0, eq))] = std::string(rest.substr(eq + 2, end - eq - 2));
    rest = rest.substr(end + 1);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  }
  return out;
}

// Shared by all instances in the process, so default ids do not repeat between services; atomic
// because requests may be answered concurrently.
std::atomic<int> g_request_counter{0};

}  // namespace

FakeSessionService::FakeSessionService()
    : server_(std::make_unique<common::testing::LoopbackServer>(
          [this](const ReceivedRequest& r) { return Answer(r); })) {}

// Waiting requests are let go first, since they would otherwise stay blocked in Answer. The server
// then goes while the mutex, condition variable and handler that its callback uses still exist.
FakeSessionService::~FakeSessionService() {
  Release();
  server_.reset();
}

void FakeSessionService::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeSessionService::Hang() {
  std::lock_guard lock(mu_);
  hanging_ = true;
}

// The flag changes under the lock so that a waiter cannot miss it between its test and its sleep;
// notifying after the unlock lets woken threads take the mutex at once.
void FakeSessionService::Release() {
  {
    std::lock_guard lock(mu_);
    hanging_ = false;
  }
  cv_.notify_all();
}

std::string FakeSessionService::host() const {
  return fmt::format("127.0.0.1:{}", server_->port());
}

CannedResponse FakeSessionService::Answer(const ReceivedRequest& r) {
  Handler handler;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !hanging_; });
    // Copied after the wait, so a request that was hanging gets the handler installed at its
    // release. Calling the copy outside the lock lets a handler block, or call SetHandler, without
    // stalling other requests.
    handler = handler_;
  }
  if (handler) return handler(r);
  return CannedResponse{200,
                        "",
                        {{"vqt-request-id", fmt::format("srv-{}", ++g_request_counter)}},
                        R"({"items":[],"transactionId":"1"})"};
}

// Writing only the public key as PEM and reading it back drops the private part. The returned
// pointer owns the new key; the caller keeps `key`.
std::shared_ptr<EVP_PKEY> PublicKeyOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<EVP_PKEY>(pub, EVP_PKEY_free);
}

std::string CheckSignature(const ReceivedRequest& r, EVP_PKEY* public_key,
                           std::string_view key_id) {
  const std::string authorization = r.Header("Authorization");
  auto params = SignatureParams(authorization);
  // A missing parameter reads as an empty string here, so it fails the comparison like a wrong
  // value.
  if (params["version"] != "1") return "version is not 1: " + authorization;
  if (params["algorithm"] != "rsa-sha256") return "algorithm is not rsa-sha256";
  if (params["keyId"] != key_id) return "key id is " + params["keyId"];
  std::istringstream names(params["headers"]);
  std::string name;
  std::vector<std::string> lines;
  bool body_signed = false;
  while (names >> name) {
    if (name == "(request-target)") {
      lines.push_back("(request-target): " + Lower(r.method) + " " + r.target);
      continue;
    }
    if (!r.HasHeader(name)) return "signed header missing: " + name;
    if (name == "x-content-sha256") body_signed = true;
    lines.push_back(name + ": " + r.Header(name));
  }
  if (lines.empty()) return "no signed headers";
  std::string signing_string;
  for (size_t i = 0; i < lines.size(); ++i) signing_string += (i ? "\n" : "") + lines[i];
  if (!common::testing::VerifyRSASHA256(public_key, signing_string, params["signature"])) {
    return "signature does not verify over:\n" + signing_string;
  }
  // The signature covers the hash header, not the body bytes, so the body has to be compared with
  // that header separately.
  if (body_signed) {
    if (r.Header("x-content-sha256") != testutil::Sha256Base64(r.body)) return "body hash differs";
    if (r.Header("content-length") != std::to_string(r.body.size())) {
      return "content length differs";
    }
  }
  return "";
}

bool IsRequestID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vezevodu::bastionsdpsdk::testing
