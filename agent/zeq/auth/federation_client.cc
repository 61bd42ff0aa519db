/*
 * Trades a leaf certificate and a fresh session public key for a security token, and hands out the
 * token, its claims and the matching private key from a cache. The getters take one lock, renew
 * when the cached token is absent or no longer valid, and read the result before unlocking. A
 * renewal refreshes keys and certificates, checks the tenancy, posts the stripped PEM texts and
 * stores token and key together. The request is signed with the leaf key through a key provider
 * that takes no client lock, since signing happens while a renewal holds it.
 */
#include "agent/zeq/auth/federation_client.h"

#include <cmath>

#include "agent/common/logger/logger.h"
#include "core/base/text.h"
#include "sdk/common/context.h"
#include "sdk/common/curl_dispatcher.h"
#include "sdk/common/json.h"
#include "sdk/common/marshal.h"
#include "sdk/common/random.h"
#include "sdk/common/sdk_logger.h"
#include "sdk/common/signer.h"

namespace vezevodu::auth {

namespace {

// Matched as exact text: other labels, such as "RSA PUBLIC KEY" or those of private keys, stay in
// the output.
constexpr std::string_view kArmourLines[] = {
    "-----BEGIN CERTIFICATE-----",
    "-----END CERTIFICATE-----",
    "-----BEGIN PUBLIC KEY-----",
    "-----END PUBLIC KEY-----",
};
constexpr std::string_view kCertificateKey = "certificate";
constexpr std::string_view kIntermediatesKey = "intermediateCertificates";
constexpr std::string_view kPublicKeyKey = "publicKey";
constexpr std::string_view kTokenKey = "token";
constexpr std::string_view kLastRead = "; last read: ";
constexpr std::string_view kNoLeafKey =
    "can not read private key from leaf certificate. Likely an error in the metadata service";
constexpr std::string_view kTenancyChanged =
    "unexpected update of tenancy XRID in the leaf certificate. Previous tenancy: {}, "
    "Updated: {}";
constexpr char kAttemptFailed[] = "attempt: [{} out of {}] failed to call: {}";
constexpr char kSleeping[] = "sleeping for duration before next get token call: {}";
constexpr int kJitterSeconds = 60;

// The JSON reader's messages quote what it last read: from a token response, a piece of
// the token. That part of the message is dropped.
std::string WithoutQuotedInput(const std::string& text) {
  // Cuts at the first marker, so the quote and whatever follows it go: "syntax error; last read:
  // 'eyJ'; expected end" becomes "syntax error". A message without the marker is returned whole.
  const size_t at = text.find(kLastRead);
  return at == std::string::npos ? text : text.substr(0, at);
}

// ⌊2^attempt / 2⌋ minutes plus 0-59 s drawn from the process-wide generator.
base::Duration RetryWait(int attempt) {
  // Attempt 1 gives 2 / 2 = 1 minute, attempt 4 gives 16 / 2 = 8 and attempt 7 gives 128 / 2 = 64,
  // so the seven waits of a full renewal add up to 127 minutes before jitter. The 64-bit operand
  // keeps the shift from overflowing an int at larger attempts.
  const auto minutes = std::chrono::minutes((int64_t{1} << attempt) / 2);
  const auto jitter = std::chrono::seconds(common::ProcessRandomInt63n(kJitterSeconds));
  return minutes + jitter;
}

// The "token" member of a successful answer (member names match in any letter case).
base::Result<std::string> ReadTokenResponse(common::HTTPResponse& response) {
  auto body = common::ReadJSONBody(response);
  if (!body.ok()) return base::Error::New(WithoutQuotedInput(body.error().Text()));
  std::string token;
  // A body result without a value is no error here: the token stays empty and the caller passes
  // that empty text on to ParsePrincipalToken.
  if (*body) {
    if (!(*body)->is_object()) {
      // Names only the kind of the JSON value, not its content, because the answer may carry the
      // credential.
      return base::Errorf("json: cannot unmarshal {} into the token response",
                          common::JSONKind(**body));
    }
    if (base::Error err =
            common::DecodeString(common::FindMemberFold(**body, kTokenKey), "Token", token)) {
      return err;
    }
  }
  return token;
}

}  // namespace

// Identifies and signs token requests as the leaf certificate. It shares the retriever instead of
// pointing back at the client, so the client can own it, directly and through its signer, without
// a reference cycle.
class X509FederationClient::LeafKeyProvider : public common::KeyProvider {
 public:
  LeafKeyProvider(std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf)
      : tenancy_id_(std::move(tenancy_id)), leaf_(std::move(leaf)) {}

  base::Result<std::string> KeyID() override {
    // The fingerprint is computed anew at each call, so the key id follows the leaf that the
    // running renewal has just refreshed, while the tenancy part stays as constructed.
    return fmt::format("{}/fed-x509/{}", tenancy_id_, CertificateFingerprint(leaf_->Certificate()));
  }

  base::Result<common::RSAPrivateKey> PrivateRSAKey() override {
    auto key = leaf_->PrivateKey();
    // Covers both a retriever that holds no key and a key object that is itself empty.
    if (!key || !*key) return base::Error::New(std::string(kNoLeafKey));
    return *key;
  }

 private:
  const std::string tenancy_id_;
  const std::shared_ptr<X509CertificateRetriever> leaf_;
};

// Reduces a PEM block to its bare base64 text: a BEGIN CERTIFICATE line, "AB", "CD" and an END
// CERTIFICATE line, each on its own line, become "ABCD". Several blocks in one text end up joined
// without a separator.
std::string SanitizeCertificateString(std::string_view pem) {
  std::string out(pem);
  for (std::string_view armour : kArmourLines) {
    // The search resumes at the erase position because the remaining text has moved up to it;
    // adding the armour's length would skip unread characters.
    for (size_t at = out.find(armour); at != std::string::npos; at = out.find(armour, at)) {
      out.erase(at, armour.size());
    }
  }
  std::erase(out, '\n');
  return out;
}

base::Result<common::HTTPRequest> MakeX509FederationRequest(const X509FederationDetails& details,
                                                            base::Clock& clock) {
  common::HTTPRequest request = common::MakeDefaultHTTPRequest("POST", "", clock);
  nlohmann::json body = nlohmann::json::object();
  if (!details.certificate.empty()) body[std::string(kCertificateKey)] = details.certificate;
  // Tests the list as a whole: an empty string inside a non-empty list is still sent as an
  // element.
  if (!details.intermediate_certificates.empty()) {
    body[std::string(kIntermediatesKey)] = details.intermediate_certificates;
  }
  if (!details.public_key.empty()) body[std::string(kPublicKeyKey)] = details.public_key;
  if (base::Error err = common::SetJSONBody(request, body, /*log_body=*/false)) return err;
  common::FinishRequest(request);
  return request;
}

// Leaves leaf_key_provider_ and auth_client_ unset; New fills them before it hands the client out.
// A null clock falls back to the system clock. The clock is kept as a raw pointer, so a caller's
// clock must outlive the client.
X509FederationClient::X509FederationClient(
    std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
    FederationClientOptions options)
    : tenancy_id_(std::move(tenancy_id)),
      leaf_(std::move(leaf)),
      intermediates_(std::move(intermediates)),
      clock_(options.clock ? options.clock : &base::SystemClock()),
      session_key_supplier_(options.session_key_supplier
                                ? std::move(options.session_key_supplier)
                                : std::make_shared<InMemorySessionKeySupplier>()) {}

base::Result<std::shared_ptr<X509FederationClient>> X509FederationClient::New(
    const common::Region& region, std::string tenancy_id,
    std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
    const DispatcherModifiers& modifiers, FederationClientOptions options) {
  if (!leaf) return base::Error::New("failed to create federation client: no leaf retriever");
  // The constructor is private, which rules out make_shared. The arguments are moved from here, so
  // the code below reads the client's own members instead.
  std::shared_ptr<X509FederationClient> client(new X509FederationClient(
      std::move(tenancy_id), std::move(leaf), std::move(intermediates), std::move(options)));
  client->leaf_key_provider_ =
      std::make_shared<LeafKeyProvider>(client->tenancy_id_, client->leaf_);

  auto dispatcher = ApplyDispatcherModifiers(common::NewDefaultDispatcher(), modifiers);
  if (!dispatcher.ok()) {
    return base::Wrapf(dispatcher.error(), "failed to modify client: {}", dispatcher.error());
  }
  client->auth_client_ = common::NewBaseClientWithSignerAndDispatcher(
      common::RequestSignerWithGenericHeaders(client->leaf_key_provider_,
                                              common::GenericHeadersWithoutHost()),
      std::move(dispatcher).value());
  // The endpoint answers with the security token: its bodies never go to the diagnostic log.
  client->auth_client_.dump_bodies = false;
  client->auth_client_.clock = client->clock_;
  client->auth_client_.base_path = std::string(kTokenBasePath);
  if (auto host = common::ProcessEnv(kAuthClientRegionURLEnv)) {
    client->auth_client_.host = *host;
  } else {
    client->auth_client_.host = common::Endpoint(region, kAuthServiceName);
  }
  return client;
}

// Needs no lock: leaf_key_provider_ is set once in New and not replaced afterwards.
base::Result<std::string> X509FederationClient::KeyID() { return leaf_key_provider_->KeyID(); }

base::Result<common::RSAPrivateKey> X509FederationClient::PrivateRSAKey() {
  return leaf_key_provider_->PrivateRSAKey();
}

// The lock spans the renewal check and the read, so no other thread can replace or reset the token
// in between. A caller that arrives during a renewal waits for it and then finds the new token.
base::Result<nlohmann::json> X509FederationClient::GetClaim(std::string_view name) {
  std::lock_guard lock(mu_);
  if (base::Error err = RenewSecurityTokenIfNotValid()) return err;
  return security_token_->GetClaim(name);
}

base::Result<common::RSAPrivateKey> X509FederationClient::PrivateKey() {
  std::lock_guard lock(mu_);
  if (base::Error err = RenewSecurityTokenIfNotValid()) return err;
  return *session_key_;
}

base::Result<std::string> X509FederationClient::SecurityToken() {
  std::lock_guard lock(mu_);
  if (base::Error err = RenewSecurityTokenIfNotValid()) return err;
  return security_token_->String();
}

base::Error X509FederationClient::RenewSecurityTokenIfNotValid() {
  // A cached token is reused only while its session key is present too, since the token is bound
  // to that key.
  if (security_token_ && session_key_ && security_token_->Valid(*clock_)) return {};
  if (base::Error err = RenewSecurityToken()) {
    return base::Wrapf(err, "failed to renew security token: {}", err);
  }
  return {};
}

// Only an answer outside 200 to 299 leads to another round; a failed refresh, a changed tenancy, a
// call error or an unusable 2xx answer returns at once. Each round refreshes the certificates
// again, as they may have rotated during the wait.
base::Error X509FederationClient::RenewSecurityToken() {
  std::string last_status;
  for (int attempt = 1; attempt <= kMaxTokenAttempts; ++attempt) {
    // Every attempt asks for a token bound to a key pair that never had one. The pair only
    // replaces the current one together with the token it obtained (below).
    if (base::Error err = session_key_supplier_->Refresh()) {
      return base::Wrapf(err, "failed to refresh session key: {}", err);
    }
    // Must precede the call below: the request carries this certificate and is signed with its
    // key.
    if (base::Error err = leaf_->Refresh()) {
      return base::Wrapf(err, "failed to refresh leaf certificate: {}", err);
    }
    // The key id is built from tenancy_id_, so a leaf of another tenancy would be presented under
    // an id that does not match it.
    const std::string updated = TenancyIDFromCertificate(leaf_->Certificate());
    if (updated != tenancy_id_) {
      return base::Errorf(fmt::runtime(kTenancyChanged), tenancy_id_, updated);
    }
    for (const auto& intermediate : intermediates_) {
      if (base::Error err = intermediate->Refresh()) {
        return base::Wrapf(err, "failed to refresh intermediate certificate: {}", err);
      }
    }
    common::Logf("Renewing security token at: {}\n", base::FormatClockMillis(clock_->Now()));

    // Held locally until a token arrives, so the cached token keeps its own key while this
    // exchange can still fail.
    const std::optional<common::RSAPrivateKey> candidate_key = session_key_supplier_->PrivateKey();
    X509FederationDetails details;
    // A missing PEM becomes the empty text, and MakeX509FederationRequest then leaves that member
    // out.
    details.certificate = SanitizeCertificateString(leaf_->CertificatePemRaw().value_or(""));
    details.public_key =
        SanitizeCertificateString(session_key_supplier_->PublicKeyPemRaw().value_or(""));
    for (const auto& intermediate : intermediates_) {
      details.intermediate_certificates.push_back(
          SanitizeCertificateString(intermediate->CertificatePemRaw().value_or("")));
    }
    // Built anew in each round, so its date comes from the clock after any wait.
    auto request = MakeX509FederationRequest(details, *clock_);
    if (!request.ok()) {
      return base::Wrapf(request.error(), "failed to make http request: {}", request.error());
    }

    // The background context carries no caller deadline or cancellation.
    common::CallOutcome called = auth_client_.Call(common::Context::Background(), *request);
    common::ResponsePtr response = called.response;
    if (called.error) {
      common::CloseBodyIfValid(response);
      return base::Wrapf(called.error, "failed to setup the auth client: {}", called.error);
    }
    const int status = response->status_code;
    if (status >= 200 && status <= 299) {
      auto token_text = ReadTokenResponse(*response);
      // Closed before the result is examined, so the success and failure paths both release the
      // body.
      common::CloseBodyIfValid(response);
      if (!token_text.ok()) {
        return base::Wrapf(token_text.error(), "failed to unmarshal the response: {}",
                           token_text.error());
      }
      auto token = ParsePrincipalToken(*token_text);
      if (!token.ok()) {
        // The answer replaced the token: without a usable one the next call renews again.
        security_token_.reset();
        return base::Wrapf(token.error(), "failed to get security token: {}", token.error());
      }
      security_token_ = std::move(token).value();
      session_key_ = candidate_key;
      common::Logf("Security token renewed at: {}\n", base::FormatClockMillis(clock_->Now()));
      return {};
    }
    // Closed before the wait, which can exceed an hour, so the body is not held open meanwhile.
    common::CloseBodyIfValid(response);
    // Kept for the final error; an answer without a status text gets a line made from its code.
    last_status = response->status.empty() ? common::StatusLine(status) : response->status;
    // No wait follows the last attempt, since nothing would be tried after it.
    if (attempt < kMaxTokenAttempts) {
      const base::Duration wait = RetryWait(attempt);
      // The call itself succeeded: only its answer asks to come back later.
      logger::Printf(kAttemptFailed, attempt, kMaxTokenAttempts, base::Error());
      logger::Printf(kSleeping, wait);
      // Waiting through the clock lets a supplied clock control the delay.
      clock_->SleepFor(wait);
    }
  }
  return base::Errorf("failed to get a security token after {} attempts, last answer: {}",
                      kMaxTokenAttempts, last_status);
}

}  // namespace vezevodu::auth
