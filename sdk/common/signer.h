// HTTP signatures: the "Authorization" header over a chosen list of headers and the
// "(request-target)" pseudo-header, RSASSA-PKCS1-v1_5 with SHA-256.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "sdk/common/http.h"
#include "sdk/common/provider.h"

namespace vezevodu::common {

// Adds the signature headers to a request. Implementations are safe for concurrent use.
class HTTPRequestSigner {
 public:
  virtual ~HTTPRequestSigner() = default;
  // Signs `request` in place. On failure the request has no "Authorization" header and
  // must not be sent.
  virtual base::Error Sign(HTTPRequest& request) = 0;
};

// Whether the body of a request is hashed and the body headers are signed.
using SignerBodyHashPredicate = std::function<bool(const HTTPRequest&)>;

// "date", "(request-target)", "host".
const std::vector<std::string>& DefaultGenericHeaders();
// "date", "(request-target)": the token endpoint's list (no "host").
const std::vector<std::string>& GenericHeadersWithoutHost();
// "content-length", "content-type", "x-content-sha256".
const std::vector<std::string>& DefaultBodyHeaders();
// True exactly for the methods "POST", "PUT" and "PATCH", compared with letter case.
bool DefaultBodyHashPredicate(const HTTPRequest& request);

// The signer: `key_provider` gives the key (asked first) and the key id for every request.
// Header names are lower case; the signed list is `generic_headers` followed, when the body
// is hashed, by `body_headers`. The signer shares ownership of the key provider; an object
// that owns the client and is itself its key provider (the federation client) passes a
// non-owning handle, std::shared_ptr<KeyProvider>(std::shared_ptr<void>(), this), and must
// outlive the client.
class RequestSigner : public HTTPRequestSigner {
 public:
  RequestSigner(std::shared_ptr<KeyProvider> key_provider, std::vector<std::string> generic_headers,
                std::vector<std::string> body_headers, SignerBodyHashPredicate should_hash_body);

  // Hashes the body when the predicate says so (setting "X-Content-SHA256" and
  // "Content-Length"), then sets "Authorization" to
  // Signature version="1",headers="<names>",keyId="<id>",algorithm="rsa-sha256",signature="<b64>".
  // Errors: the body-hash error, the key provider's own errors, "can not compute signature
  // while signing the request <why>: ".
  base::Error Sign(HTTPRequest& request) override;

  // The text that is signed: one "name: value" line per signed header, joined by "\n".
  std::string SigningString(const HTTPRequest& request) const;
  // The names signed for this request, joined by single spaces.
  std::string SignedHeaderNames(const HTTPRequest& request) const;

 private:
  std::vector<std::string> HeaderList(const HTTPRequest& request) const;

  std::shared_ptr<KeyProvider> key_provider_;
  std::vector<std::string> generic_headers_;
  std::vector<std::string> body_headers_;
  SignerBodyHashPredicate should_hash_body_;
};

// The default signer of the service clients: DefaultGenericHeaders, DefaultBodyHeaders and
// DefaultBodyHashPredicate.
std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> key_provider);

// A signer with the default body headers and predicate and the given always-signed headers
// (e.g. GenericHeadersWithoutHost() for the token endpoint, or the default list with
// "vqt-obo-token" appended).
std::shared_ptr<HTTPRequestSigner> RequestSignerWithGenericHeaders(
    std::shared_ptr<KeyProvider> key_provider, std::vector<std::string> generic_headers);

// Reads the whole body (putting an identical in-memory reader back), sets the declared
// length and the "Content-Length" header to its size ("0" when there is no body), and
// returns the standard base64 of its SHA-256. Error: "can not read body of request while
// calculating body hash: <why>".
base::Result<std::string> GetBodyHash(HTTPRequest& request);

// RSASSA-PKCS1-v1_5 over SHA-256 of `data`, in standard base64.
base::Result<std::string> SignRSASHA256(const RSAPrivateKey& key, std::string_view data);

}  // namespace vezevodu::common
