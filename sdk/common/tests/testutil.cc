/*
 * Gives tests short-lived keys and certificates, an in-process HTTP or HTTPS server, and fakes for
 * the client's provider, dispatcher, response body and logger. The certificate makers all go
 * through Build, and the PEM texts it returns can be handed to LoopbackServer as its TLS
 * configuration. The server runs on its own thread: Serve accepts one connection, then
 * HandleConnection parses and records the request and asks the handler for the answer. What the
 * server and the fakes record sits behind a mutex and is read back as a copy, so a test can look
 * while another thread still adds.
 */
#include "sdk/common/tests/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "core/opensslutil/opensslutil.h"
#include "sdk/common/json.h"
#include "tools/testutil/oracles.h"

namespace vezevodu::common::testing {

namespace {

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + opensslutil::ErrorQueueText());
}

// Takes ownership of `bio`. The data pointer points into the BIO's own buffer, so the text is
// copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char
  // for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

PKeyPtr OwnKey(EVP_PKEY* k) { return PKeyPtr(k, EVP_PKEY_free); }

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

// Makes and signs a certificate; a null `issuer` means it is its own issuer and is signed with its
// own key. The issuer is only read during the call, while the returned TestCert shares ownership
// of `key`.
TestCert Build(const PKeyPtr& key, const std::vector<std::pair<std::string, std::string>>& subject,
               const TestCert* issuer, bool ca, const std::vector<std::string>& sans) {
  X509* cert = X509_new();
  if (cert == nullptr) Die("X509_new");
  // The counter is shared by the whole process, so certificates from the same issuer get different
  // serial numbers; atomic because tests may build certificates on several threads.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // The encoded version is zero-based: 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  // Starts an hour in the past, so a small clock difference does not make the certificate "not yet
  // valid"; it ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key.get());
  // This is the certificate's internal name, not a copy: entries added to it land in the
  // certificate directly, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  // Copies the name as it is now, so for a self-signed certificate the subject entries must
  // already be in place.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
  auto add_ext = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) Die("extension");
    // X509_add_ext stores a duplicate (-1 appends it), so the local extension is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add_ext(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(NID_key_usage,
          ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (!sans.empty()) {
    std::string joined;
    for (const auto& s : sans) joined += (joined.empty() ? "" : ",") + s;
    add_ext(NID_subject_alt_name, joined);
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
  // Signing comes last because the signature covers the names, dates, key and extensions; a later
  // change to any of them would invalidate it.
  if (X509_sign(cert, signer, EVP_sha256()) == 0) Die("X509_sign");
  TestCert out;
  out.cert = X509Ptr(cert, X509_free);
  out.key = key;
  out.cert_pem = CertPEM(cert);
  out.key_pem = PKCS8PEM(key.get());
  return out;
}

}  // namespace

// ---- Keys and certificates ----------------------------------------------------------

const RSAPrivateKey& SharedTestRSAKey() {
  // Initialization of a function-local static is thread-safe, and if generation throws, the next
  // call tries again.
  static const RSAPrivateKey key = [] {
    auto k = RSAPrivateKey::Generate(2048);
    if (!k.ok()) throw std::runtime_error(k.error().Text());
    return *k;
  }();
  return key;
}

PKeyPtr NewECKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) Die("EVP_EC_gen");
  return OwnKey(k);
}

// The traditional format depends on the key type: an RSA key gives PKCS#1, while an EC key would
// give an "EC PRIVATE KEY" block.
std::string PKCS1PEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("PEM_write_bio_PrivateKey_traditional");
  }
  return BioText(bio);
}

std::string PKCS8PEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("PEM_write_bio_PrivateKey");
  }
  return BioText(bio);
}

std::string EncryptedLegacyPEM(EVP_PKEY* key, const std::string& passphrase) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The OpenSSL call takes a non-const passphrase pointer, so it gets a local copy instead of the
  // caller's string.
  std::string pass = passphrase;
  if (PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(),
                                           reinterpret_cast<unsigned char*>(pass.data()),
                                           static_cast<int>(pass.size()), nullptr, nullptr) != 1) {
    Die("PEM_write_bio_PrivateKey_traditional (encrypted)");
  }
  return BioText(bio);
}

// A signature that is not valid base64 counts as a failed verification, not as an error. No
// padding is set, so OpenSSL's default for RSA keys, PKCS#1 v1.5, applies.
bool VerifyRSASHA256(EVP_PKEY* key, std::string_view data, std::string_view signature_b64) {
  const std::optional<std::string> decoded = testutil::FromStdBase64(signature_b64);
  if (!decoded) return false;
  const std::string& sig = *decoded;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A mismatch can leave entries in the thread's OpenSSL error queue; they are dropped so that
  // they do not show up in a later, unrelated error.
  ERR_clear_error();
  return ok;
}

TestCert MakeTestCA(const std::string& common_name) {
  return Build(NewECKey(), {{"CN", common_name}}, nullptr, true, {});
}

TestCert MakeServerCert(const TestCert* issuer, const std::string& common_name, bool rsa,
                        const std::vector<std::string>& sans) {
  // Each RSA certificate gets a newly generated key, which is much slower than the P-256 default.
  PKeyPtr key = rsa ? OwnKey(EVP_RSA_gen(2048)) : NewECKey();
  return Build(key, {{"CN", common_name}}, issuer, false, sans);
}

TestCert MakeCertWithSubject(const std::vector<std::pair<std::string, std::string>>& subject,
                             const TestCert* issuer, bool rsa) {
  return Build(rsa ? OwnKey(EVP_RSA_gen(2048)) : NewECKey(), subject, issuer, false, {});
}

TestCert MakeIntermediateCA(const TestCert& issuer, const std::string& common_name) {
  return Build(NewECKey(), {{"CN", common_name}}, &issuer, true, {});
}

// ---- Loopback server ----------------------------------------------------------------

std::string ReceivedRequest::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return true;
  }
  return false;
}

// When the constructor returns, the socket is already listening, so a client may connect at once;
// its connection waits in the backlog until Serve accepts it.
LoopbackServer::LoopbackServer(Handler handler, std::optional<TLSServerConfig> tls)
    : handler_(std::move(handler)), tls_config_(std::move(tls)) {
  if (tls_config_) {
    ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    if (ssl_ctx_ == nullptr) Die("SSL_CTX_new");
    opensslutil::X509Ptr cert = opensslutil::CertificateFromPEM(tls_config_->cert_pem);
    opensslutil::PKeyPtr key = opensslutil::PrivateKeyFromPEM(tls_config_->key_pem);
    // The context takes its own references to the certificate and key, so the local pointers may
    // go out of scope afterwards.
    if (!cert || !key || SSL_CTX_use_certificate(ssl_ctx_, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ssl_ctx_, key.get()) != 1) {
      Die("loading the server certificate");
    }
    if (!tls_config_->cipher_list.empty() &&
        SSL_CTX_set_cipher_list(ssl_ctx_, tls_config_->cipher_list.c_str()) != 1) {
      Die("SSL_CTX_set_cipher_list");
    }
    if (tls_config_->max_version != 0) {
      SSL_CTX_set_max_proto_version(ssl_ctx_, tls_config_->max_version);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  // Started last, because Serve uses the listening socket, the wake pipe and the TLS context from
  // its first moment.
  thread_ = std::thread([this] { Serve(); });
}

// The byte in the pipe wakes the poll in Serve. The join comes before the closes, so no descriptor
// is closed while the thread still uses it; a connection being handled is finished first.
LoopbackServer::~LoopbackServer() {
  (void)!::write(wake_fds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

std::string LoopbackServer::url() const {
  return std::string(tls_config_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Each request takes a ticket from `arrived_` and leaves once `released_` exceeds it. With tickets
// 0 and 1 waiting, one ReleaseOne sets `released_` to 1: ticket 0 goes (1 > 0), ticket 1 stays.
void HeldRequests::Hold() {
  std::unique_lock lock(mu_);
  const int mine = arrived_++;
  cv_.notify_all();
  cv_.wait_for(lock, kMaxHold, [&] { return released_ > mine; });
}

// Counts arrivals since construction, including requests that have already been let go.
bool HeldRequests::WaitArrived(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kMaxHold, [&] { return arrived_ >= n; });
}

// The release is counted even when nobody is waiting, so calling it early lets the next unreleased
// request straight through. It wakes all waiters because Hold and WaitArrived share one condition
// variable.
void HeldRequests::ReleaseOne() {
  std::lock_guard lock(mu_);
  ++released_;
  cv_.notify_all();
}

void LoopbackServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so the server stops even when clients are still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before any TLS handshake, so connections whose handshake fails are included.
    ++connections_;
    // Bounds each blocking read or write to 5 seconds; connections are served one at a time, so a
    // silent client would otherwise block the ones behind it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    HandleConnection(fd);
    ::close(fd);
  }
}

void LoopbackServer::HandleConnection(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(ssl_ctx_);
    // The SSL object does not own the descriptor: SSL_free leaves it open, and Serve closes it
    // after this method returns.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ++handshake_failures_;
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  auto recv_some = [&](char* buf, int n) -> int {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
  };
  // Gives up quietly when the peer is gone. MSG_NOSIGNAL keeps a plain send from raising SIGPIPE;
  // SSL_write has no such flag, so TLS depends on the process ignoring that signal.
  auto send_all = [&](const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const int n =
          ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
              : static_cast<int>(::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
  std::string in;
  char buf[16384];
  size_t head_end = std::string::npos;
  // Reads until the blank line that ends the header. If the client closes, fails or times out
  // before that, nothing is recorded and the handler is not called.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const int n = recv_some(buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  if (head_end != std::string::npos) {
    ReceivedRequest req;
    const std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from index
    // 4: "/a".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      // `head` stops before the final blank line, so the last header line has no CRLF of its own
      // and runs to the end.
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = end + 2;
    }
    size_t want = 0;
    if (req.HasHeader("Content-Length")) want = std::stoul(req.Header("Content-Length"));
    // Reads may have brought part or all of the body along with the header; the loop below fetches
    // only what Content-Length says is still due. If the client stops early, the shorter body is
    // kept.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < want) {
      const int n = recv_some(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs, so a test can see a request that the handler is still
      // holding. The lock ends with this block, otherwise requests() would block for as long as
      // the handler waits.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    CannedResponse resp = handler_ ? handler_(req) : CannedResponse{};
    if (resp.close_without_answer) {
      // Skips SSL_shutdown, so a TLS client sees the connection end without a close_notify alert.
      if (ssl != nullptr) SSL_free(ssl);
      return;
    }
    std::string reason = resp.reason.empty() ? std::string(StatusText(resp.status)) : resp.reason;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    // Added after the handler's own headers, so a handler that also sets Content-Length or
    // Connection sends that field twice.
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += resp.body;
    send_all(out);
  }
  if (ssl != nullptr) {
    // Sends close_notify without waiting for the client's, so the client can tell a complete
    // answer from a cut connection.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

// ---- Fakes --------------------------------------------------------------------------

FakeProvider::FakeProvider() : key(SharedTestRSAKey()) {}

// Each accessor calls this first. The name is recorded before the failure check, so failing calls
// appear in calls() too; an empty `fail_on` matches no accessor.
base::Error FakeProvider::Note(const std::string& name) {
  std::lock_guard lock(mu_);
  calls_.push_back(name);
  return name == fail_on ? fail_error : base::Error();
}

base::Result<AuthConfig> FakeProvider::AuthType() {
  if (base::Error e = Note("AuthType")) return e;
  // Without an `obo_token` this accessor reports an error, even when `fail_on` is not set.
  if (!obo_token) return base::Error::New("unsupported, keep the interface");
  return AuthConfig{"test", false, obo_token};
}
base::Result<std::string> FakeProvider::KeyFingerprint() {
  if (base::Error e = Note("KeyFingerprint")) return e;
  return std::string();
}
base::Result<std::string> FakeProvider::KeyID() {
  if (base::Error e = Note("KeyID")) return e;
  return key_id;
}
base::Result<RSAPrivateKey> FakeProvider::PrivateRSAKey() {
  if (base::Error e = Note("PrivateRSAKey")) return e;
  return key;
}
base::Result<std::string> FakeProvider::Region() {
  if (base::Error e = Note("Region")) return e;
  return region;
}
base::Result<std::string> FakeProvider::TenancyXRID() {
  if (base::Error e = Note("TenancyXRID")) return e;
  return std::string("xrid.tenancy.test");
}
base::Result<std::string> FakeProvider::UserXRID() {
  if (base::Error e = Note("UserXRID")) return e;
  return std::string();
}

std::vector<std::string> FakeProvider::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// A body that cannot be read is recorded as "", and the request is still answered. The lock is
// released before `answer_` runs, so the callback may call sent().
base::Result<ResponsePtr> RecordingDispatcher::Do(const HTTPRequest& request) {
  Sent s{request, ""};
  if (request.body) {
    auto bytes = request.body->ReadAll();
    if (bytes.ok()) s.body = *bytes;
  }
  {
    std::lock_guard lock(mu_);
    sent_.push_back(s);
  }
  if (answer_) return answer_(s.request);
  return MakeResponse(200);
}

std::vector<RecordingDispatcher::Sent> RecordingDispatcher::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

ResponsePtr MakeResponse(int status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers) {
  auto r = std::make_shared<HTTPResponse>();
  r->status_code = status;
  r->status = StatusLine(status);
  for (auto& [k, v] : headers) r->header.Add(k, v);
  // The length must be taken before the next line moves `body` away.
  r->content_length = static_cast<int64_t>(body.size());
  r->body = NewBytesBody(std::move(body));
  return r;
}

namespace {
class FailingBodyImpl : public Body {
 public:
  explicit FailingBodyImpl(std::string e) : error_(std::move(e)) {}
  base::Result<std::string> ReadAll() override { return base::Error::New(error_); }
  // Only reading fails; closing succeeds, so a test sees the read error alone.
  base::Error Close() override { return {}; }

 private:
  std::string error_;
};
}  // namespace

std::shared_ptr<Body> FailingBody(std::string error) {
  return std::make_shared<FailingBodyImpl>(std::move(error));
}

base::Error CaptureSDKLogger::Log(int level, std::string_view message,
                                  const std::source_location&) {
  // Keeps messages from just above kLogLevelNone up to and including `level_`. `level_` is not
  // changed after construction, so it is read without the lock.
  if (level_ < level || level <= kLogLevelNone) return {};
  std::lock_guard lock(mu_);
  lines_.emplace_back(level, std::string(message));
  return {};
}

std::vector<std::pair<int, std::string>> CaptureSDKLogger::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string CaptureSDKLogger::All() const {
  std::string out;
  // Takes its copy through lines(), which locks `mu_`; holding the non-recursive mutex here as
  // well would deadlock.
  for (const auto& [level, line] : lines()) out += line + "\n";
  return out;
}

bool CaptureSDKLogger::Contains(std::string_view text) const {
  return All().find(text) != std::string::npos;
}

}  // namespace vezevodu::common::testing
