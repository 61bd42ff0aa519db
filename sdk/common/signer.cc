/*
 * Signs outgoing requests: the chosen headers are written out as one text, that text is signed
 * with the provider's RSA key, and the result goes into the "Authorization" header. For requests
 * with a hashed body the hash and length headers are set first, because they are part of the
 * signed text. The same header list feeds both the signed text and the names announced beside the
 * signature, since a receiver has to rebuild the text from those names in the same order.
 */
#include "sdk/common/signer.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/base/base64.h"
#include "core/base/text.h"
#include "core/opensslutil/opensslutil.h"

namespace vezevodu::common {

namespace {

constexpr std::string_view kSignatureVersion = "1";
constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr std::string_view kContentSHA256Header = "X-Content-SHA256";
constexpr std::string_view kContentLengthHeader = "Content-Length";
// Compared with lowercased names in SigningString, so this and the next constant must stay in
// lower case; otherwise they would be looked up as ordinary headers.
constexpr std::string_view kHostName = "host";
constexpr std::string_view kRequestTarget = "(request-target)";

}  // namespace

const std::vector<std::string>& DefaultGenericHeaders() {
  static const std::vector<std::string> v = {"date", "(request-target)", "host"};
  return v;
}

const std::vector<std::string>& GenericHeadersWithoutHost() {
  static const std::vector<std::string> v = {"date", "(request-target)"};
  return v;
}

// Sign fills in the length and the hash itself, but "content-type" has to be on the request before
// signing.
const std::vector<std::string>& DefaultBodyHeaders() {
  static const std::vector<std::string> v = {"content-length", "content-type", "x-content-sha256"};
  return v;
}

// The method alone decides: a POST without a body still gets the hash of zero bytes and a
// "Content-Length" of 0.
bool DefaultBodyHashPredicate(const HTTPRequest& request) {
  return request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

RequestSigner::RequestSigner(std::shared_ptr<KeyProvider> key_provider,
                             std::vector<std::string> generic_headers,
                             std::vector<std::string> body_headers,
                             SignerBodyHashPredicate should_hash_body)
    : key_provider_(std::move(key_provider)),
      generic_headers_(std::move(generic_headers)),
      body_headers_(std::move(body_headers)),
      should_hash_body_(std::move(should_hash_body)) {}

// Gives three names for a default GET and six for a POST. A null predicate means no body headers.
// During one Sign the predicate runs three times, before and after headers are set, so its answer
// must not depend on the headers Sign writes.
std::vector<std::string> RequestSigner::HeaderList(const HTTPRequest& request) const {
  std::vector<std::string> names = generic_headers_;
  if (should_hash_body_ && should_hash_body_(request)) {
    names.insert(names.end(), body_headers_.begin(), body_headers_.end());
  }
  return names;
}

std::string RequestSigner::SignedHeaderNames(const HTTPRequest& request) const {
  std::string out;
  for (const auto& name : HeaderList(request)) {
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

std::string RequestSigner::SigningString(const HTTPRequest& request) const {
  std::string out;
  for (const auto& raw_name : HeaderList(request)) {
    const std::string name = base::ToLowerASCII(raw_name);
    std::string value;
    if (name == kHostName) {
      value = request.url.host.empty() ? request.host : request.url.host;
    } else if (name == kRequestTarget) {
      value = base::ToLowerASCII(request.method) + " " + request.url.RequestURI();
    } else {
      value = request.header.Get(name);
    }
    if (!out.empty()) out += '\n';
    out += name + ": " + value;
  }
  return out;
}

base::Error RequestSigner::Sign(HTTPRequest& request) {
  if (!key_provider_) return base::Error::New("can not sign the request: no key provider");
  // Must come before SigningString, which reads the headers set here. After that call no signed
  // header may change, or the signature no longer matches the request.
  if (should_hash_body_ && should_hash_body_(request)) {
    auto hash = GetBodyHash(request);
    if (!hash.ok()) return hash.error();
    request.header.Set(kContentSHA256Header, *hash);
  }
  const std::string signing_string = SigningString(request);
  // The key before the key id: fetching the key may renew the token the key id is made of.
  auto key = key_provider_->PrivateRSAKey();
  if (!key.ok()) return key.error();
  auto signature = SignRSASHA256(*key, signing_string);
  if (!signature.ok()) {
    return base::Errorf("can not compute signature while signing the request {}: ",
                        signature.error().Text());
  }
  auto key_id = key_provider_->KeyID();
  if (!key_id.ok()) return key_id.error();
  request.header.Set(
      kAuthorizationHeader,
      fmt::format("Signature version=\"{}\",headers=\"{}\",keyId=\"{}\",algorithm=\"rsa-sha256\","
                  "signature=\"{}\"",
                  kSignatureVersion, SignedHeaderNames(request), *key_id, *signature));
  return {};
}

std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> key_provider) {
  return RequestSignerWithGenericHeaders(std::move(key_provider), DefaultGenericHeaders());
}

std::shared_ptr<HTTPRequestSigner> RequestSignerWithGenericHeaders(
    std::shared_ptr<KeyProvider> key_provider, std::vector<std::string> generic_headers) {
  return std::make_shared<RequestSigner>(std::move(key_provider), std::move(generic_headers),
                                         DefaultBodyHeaders(), DefaultBodyHashPredicate);
}

base::Result<std::string> GetBodyHash(HTTPRequest& request) {
  std::string bytes;
  if (request.body) {
    auto read = request.body->ReadAll();
    if (!read.ok()) {
      return base::Errorf("can not read body of request while calculating body hash: {}",
                          read.error().Text());
    }
    if (base::Error err = request.body->Close()) {
      return base::Errorf("can not read body of request while calculating body hash: {}",
                          err.Text());
    }
    bytes = std::move(read).value();
    // Reading used up the body, so without a new reader nothing would be left to send. The bytes
    // are not moved into it because the length and the digest below still need them.
    request.body = NewBytesBody(bytes);
  }
  request.content_length = static_cast<int64_t>(bytes.size());
  request.header.Set(kContentLengthHeader, std::to_string(bytes.size()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
    return base::Errorf("can not read body of request while calculating body hash: {}",
                        opensslutil::ErrorQueueText());
  }
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                            base::kStdBase64);
}

base::Result<std::string> SignRSASHA256(const RSAPrivateKey& key, std::string_view data) {
  if (!key) return base::Error::New("no private key");
  // Keeps the result true to the "rsa-sha256" label that Sign writes; an elliptic curve key would
  // otherwise produce a signature of another kind.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Error::New("the private key is not an RSA key");
  }
  opensslutil::MDCtxPtr owned(EVP_MD_CTX_new());
  EVP_MD_CTX* ctx = owned.get();
  if (ctx == nullptr) return base::Errorf("{}", opensslutil::ErrorQueueText());
  size_t len = 0;
  std::string sig;
  base::Error err;
  // The call with a null output only asks for the largest signature size, and it is skipped when
  // the initialisation fails. A 2048-bit key gives 256 bytes, which become 344 base64 characters.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    err = base::Error::New(opensslutil::ErrorQueueText());
  } else {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      err = base::Error::New(opensslutil::ErrorQueueText());
    }
    // The second call has put the number of bytes really written into len, so the buffer is cut to
    // that before encoding.
    sig.resize(len);
  }
  if (err) return err;
  return base::EncodeBase64(sig, base::kStdBase64);
}

}  // namespace vezevodu::common
