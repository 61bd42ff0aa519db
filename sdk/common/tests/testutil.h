// Test helpers of the client core, shared with the modules built on it: an in-test PKI, a
// loopback HTTP/HTTPS server, fake providers and dispatchers, a capturing diagnostic logger.
// Temporary directories, files and environment variables: tools/testutil.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/common/http.h"
#include "sdk/common/keys.h"
#include "sdk/common/provider.h"
#include "sdk/common/sdk_logger.h"
#include "tools/testutil/test_util.h"

namespace vezevodu::common::testing {

// ---- Keys and certificates --------------------------------------------------------

using PKeyPtr = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

// A 2048-bit RSA key, made once per process (key generation is slow).
const RSAPrivateKey& SharedTestRSAKey();
// A fresh P-256 key.
PKeyPtr NewECKey();

// PEM texts of a private key: PKCS#1 ("RSA PRIVATE KEY"), PKCS#8 ("PRIVATE KEY"), and the
// legacy encrypted PKCS#1 form (Proc-Type/DEK-Info headers, AES-128-CBC) with `passphrase`.
std::string PKCS1PEM(EVP_PKEY* key);
std::string PKCS8PEM(EVP_PKEY* key);
std::string EncryptedLegacyPEM(EVP_PKEY* key, const std::string& passphrase);

// True when `signature_b64` is a valid RSASSA-PKCS1-v1_5/SHA-256 signature of `data` by the
// public half of `key`.
bool VerifyRSASHA256(EVP_PKEY* key, std::string_view data, std::string_view signature_b64);

struct TestCert {
  X509Ptr cert;
  PKeyPtr key;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A self-signed CA certificate with a P-256 key.
TestCert MakeTestCA(const std::string& common_name);
// A server certificate for `sans` (default "127.0.0.1" and "localhost") signed by `issuer`,
// or self-signed when `issuer` is null. `rsa` gives it an RSA key instead of P-256.
TestCert MakeServerCert(const TestCert* issuer, const std::string& common_name, bool rsa = false,
                        const std::vector<std::string>& sans = {"IP:127.0.0.1", "DNS:localhost"});
// A certificate with the given subject attributes (short name, value), signed by `issuer` or,
// when it is null, by itself; `rsa` gives it a 2048-bit RSA key instead of P-256.
TestCert MakeCertWithSubject(const std::vector<std::pair<std::string, std::string>>& subject,
                             const TestCert* issuer = nullptr, bool rsa = false);
// A CA certificate with the given subject attributes signed by `issuer` (an intermediate CA).
TestCert MakeIntermediateCA(const TestCert& issuer, const std::string& common_name);

// ---- Loopback server --------------------------------------------------------------

struct ReceivedRequest {
  std::string method;
  std::string target;
  // Header lines as they came, in order, names as spelled by the client.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, any letter case ("" when absent).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::string reason;  // default: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Closes the connection without answering (a peer that hangs up).
  bool close_without_answer = false;
};

struct TLSServerConfig {
  std::string cert_pem;
  std::string key_pem;
  // OpenSSL cipher list for TLS 1.2 (empty: the process policy's).
  std::string cipher_list;
  // Highest protocol version (e.g. TLS1_2_VERSION); 0: no limit.
  int max_version = 0;
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, plain or TLS, that answers every
// request with the handler's response and closes the connection. Connections are served one
// at a time on a thread of its own; the server stops when destroyed.
class LoopbackServer {
 public:
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;
  explicit LoopbackServer(Handler handler, std::optional<TLSServerConfig> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }
  int handshake_failures() const { return handshake_failures_.load(); }

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  std::optional<TLSServerConfig> tls_config_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> handshake_failures_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// Holds requests inside a LoopbackServer handler until the test lets each one go, so that a
// client's time-out or cancellation happens while the server is known to be holding its
// request, without a sleep. Requests are counted in the order they reach Hold.
class HeldRequests {
 public:
  // Called by the handler: counts the request and waits until it is released (at most
  // kMaxHold, so that a failing test cannot hang the server).
  void Hold();
  // Waits until `n` requests have reached Hold; false after kMaxHold.
  bool WaitArrived(int n);
  // Lets the oldest held request go.
  void ReleaseOne();

  static constexpr std::chrono::seconds kMaxHold{10};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int released_ = 0;
};

// ---- Fakes ------------------------------------------------------------------------

// A configuration provider with settable answers; records the order of calls.
class FakeProvider : public ConfigurationProvider {
 public:
  FakeProvider();
  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> KeyID() override;
  base::Result<RSAPrivateKey> PrivateRSAKey() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyXRID() override;
  base::Result<std::string> UserXRID() override;

  std::vector<std::string> calls() const;

  RSAPrivateKey key;
  std::string key_id = "tenancy/user/fingerprint";
  std::string region = "novaris-aldport-1";
  std::optional<std::string> obo_token;
  // The accessor whose name is here fails with `fail_error`.
  std::string fail_on;
  base::Error fail_error = base::Error::New("provider failure");

 private:
  base::Error Note(const std::string& name);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A dispatcher that records every request (with its body read) and answers through `answer`
// (default: 200 with an empty body).
class RecordingDispatcher : public HTTPRequestDispatcher {
 public:
  using Answer = std::function<base::Result<ResponsePtr>(const HTTPRequest&)>;
  explicit RecordingDispatcher(Answer answer = nullptr) : answer_(std::move(answer)) {}
  base::Result<ResponsePtr> Do(const HTTPRequest& request) override;

  struct Sent {
    HTTPRequest request;
    std::string body;
  };
  std::vector<Sent> sent() const;

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A response with the given status, body and header fields.
ResponsePtr MakeResponse(int status, std::string body = "",
                         std::vector<std::pair<std::string, std::string>> headers = {});

// A body whose reads fail with `error`.
std::shared_ptr<Body> FailingBody(std::string error);

// A diagnostic logger that keeps every written line (with its level) in memory.
class CaptureSDKLogger : public SDKLogger {
 public:
  explicit CaptureSDKLogger(int level) : level_(level) {}
  base::Error Log(int level, std::string_view message, const std::source_location& loc) override;
  int LogLevel() const override { return level_; }
  std::vector<std::pair<int, std::string>> lines() const;
  std::string All() const;
  // True when some line contains `text`.
  bool Contains(std::string_view text) const;

 private:
  int level_;
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace vezevodu::common::testing
