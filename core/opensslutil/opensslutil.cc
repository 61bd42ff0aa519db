/*
 * Wraps OpenSSL calls for SHA-256 digests, for reading keys, certificates and raw blocks from PEM
 * text, and for turning its errors into messages. The readers return null or no value on failure
 * and leave the reasons in the calling thread's error queue. A caller that wants them must ask for
 * a text on the same thread, and only once: each text function empties the queue, so a second call
 * finds only the fallback text.
 */
#include "core/opensslutil/opensslutil.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string_view>
#include <vector>

namespace vezevodu::opensslutil {

namespace {

constexpr std::string_view kUnknownOpenSSLError = "unknown OpenSSL error";
constexpr std::string_view kUnknownError = "unknown error";
constexpr std::string_view kSeparator = "; ";

// One entry of OpenSSL's error queue: its code and the text recorded beside it, if any.
struct QueuedError {
  unsigned long code = 0;
  std::string data;
};

// Takes every error off the thread's queue, oldest first.
std::vector<QueuedError> TakeErrors() {
  std::vector<QueuedError> out;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    QueuedError q{e, {}};
    // The pointer is text only when the flag says so, and it belongs to OpenSSL, so the text is
    // copied here.
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) q.data = data;
    out.push_back(std::move(q));
  }
  return out;
}

std::string Line(unsigned long code) {
  char buf[256];
  // Cuts the text to the buffer and always ends it with a zero byte.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<std::string> SHA256Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The BIO reads `data` in place without a copy, so the bytes must outlive it.
BIOPtr MemoryBIO(std::string_view data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string ErrorQueueText() {
  std::string out;
  for (const QueuedError& e : TakeErrors()) {
    if (!out.empty()) out += kSeparator;
    out += Line(e.code);
  }
  return out.empty() ? std::string(kUnknownOpenSSLError) : out;
}

std::string FirstErrorText() {
  std::vector<QueuedError> errors = TakeErrors();
  // The later errors are dropped with the first, so they cannot turn up in the text of another
  // failure.
  return errors.empty() ? std::string(kUnknownOpenSSLError) : Line(errors.front().code);
}

// The thread's error queue goes too, so error texts must be fetched before this call.
void ReleaseThreadState() { OPENSSL_thread_stop(); }

std::string ErrorReasonsText() {
  std::string out;
  for (const QueuedError& e : TakeErrors()) {
    if (!out.empty()) out += kSeparator;
    const char* reason = ERR_reason_error_string(e.code);
    // OpenSSL gives no reason text for system errors, for instance; the reason number is written
    // instead.
    out += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e.code));
    if (!e.data.empty()) {
      out += " (";
      out += e.data;
      out += ")";
    }
  }
  return out.empty() ? std::string(kUnknownError) : out;
}

PKeyPtr PrivateKeyFromPEM(std::string_view pem) {
  BIOPtr in = MemoryBIO(pem);
  return PKeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// "type-specific" together with "RSA" asks for the RSA form of the key alone, while
// PrivateKeyFromPEM takes other private keys too.
PKeyPtr RSAPrivateKeyFromPKCS1PEM(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr));
  if (!ctx) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t left = pem.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1) {
    // The decoder writes through &key and may have set it before failing; freeing null does
    // nothing.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PKeyPtr(key);
}

PKeyPtr PublicKeyFromPEM(std::string_view pem) {
  BIOPtr in = MemoryBIO(pem);
  return PKeyPtr(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

X509Ptr CertificateFromPEM(std::string_view pem) {
  BIOPtr in = MemoryBIO(pem);
  return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Reading goes on from where `in` stands, so repeated calls walk through the blocks of a text
// until one returns no value.
std::optional<PEMBlock> ReadPEMBlock(BIO* in) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (in == nullptr || PEM_read_bio(in, &name, &header, &data, &len) != 1) return std::nullopt;
  OpenSSLPtr<char> owned_name(name);
  OpenSSLPtr<char> owned_header(header);
  PEMBlock block;
  // The deleter carries the length because a bare pointer does not tell how many bytes to wipe.
  block.data = std::unique_ptr<unsigned char, WipeFree>(data, WipeFree{static_cast<size_t>(len)});
  block.size = len;
  block.name = name != nullptr ? name : "";
  block.header = header != nullptr ? header : "";
  return block;
}

std::optional<PEMBlock> FirstPEMBlock(std::string_view pem) {
  BIOPtr in = MemoryBIO(pem);
  return ReadPEMBlock(in.get());
}

}  // namespace vezevodu::opensslutil
