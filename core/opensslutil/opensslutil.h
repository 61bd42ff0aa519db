// Small helpers over OpenSSL shared by every module that uses it: owning pointers to its
// objects, its error queue as text, and reading PEM blocks.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vezevodu::opensslutil {

// Frees an OpenSSL object with the library's own function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
// Frees the whole chain.
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ConfPtr = std::unique_ptr<CONF, Deleter<CONF, NCONF_free>>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

// Memory that OpenSSL handed out (OPENSSL_malloc), freed with OPENSSL_free.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <class T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;

// A read-only memory BIO over `data`, which must outlive it; null when OpenSSL fails.
BIOPtr MemoryBIO(std::string_view data);

// The queued OpenSSL errors, oldest first, each as OpenSSL's own line
// ("error:0480006C:PEM routines::no start line"), joined by "; ". Empties the queue.
// "unknown OpenSSL error" when the queue is empty.
std::string ErrorQueueText();

// The oldest queued error as OpenSSL's own line. Empties the queue. "unknown OpenSSL error"
// when the queue is empty.
std::string FirstErrorText();

// The queued OpenSSL errors, oldest first, joined by "; ": each is its reason text, with the
// detail OpenSSL recorded beside it in parentheses ("fips module entering error state",
// "provider section error (section=fips_sect not found)"). Empties the queue. "unknown
// error" when the queue is empty.
std::string ErrorReasonsText();

// Frees what OpenSSL keeps for the calling thread (its error queue above all), as OpenSSL
// does by itself when the thread ends. A job thread calls it before it says it is done:
// a process that ends right after, while the thread is still on its way out, then leaves
// nothing of that thread's behind. OpenSSL allocates the state again if the thread uses it
// after this.
void ReleaseThreadState();

// The SHA-256 digest of `data`, its 32 bytes; nothing when OpenSSL cannot compute it (a
// FIPS module in its error state, say), with OpenSSL's error left on its queue.
std::optional<std::string> SHA256Digest(std::string_view data);

// The first private key, public key ("PUBLIC KEY") or certificate in PEM text; null when
// there is none or it does not decode (OpenSSL's error stays queued). Unencrypted keys only.
PKeyPtr PrivateKeyFromPEM(std::string_view pem);
PKeyPtr PublicKeyFromPEM(std::string_view pem);
X509Ptr CertificateFromPEM(std::string_view pem);

// An RSA private key in PKCS #1 form, PEM "RSA PRIVATE KEY", and nothing else: null for any
// other text. Asking for exactly this form spares the search through every decoder that
// OpenSSL makes for a key of unknown form, which costs more than the decoding itself.
PKeyPtr RSAPrivateKeyFromPKCS1PEM(std::string_view pem);

// Wipes and frees the decoded bytes of a PEM block, which may hold a private key.
struct WipeFree {
  size_t size = 0;
  void operator()(unsigned char* p) const { OPENSSL_clear_free(p, size); }
};

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY"), its header lines ("" when
// none; writable, as PEM_get_EVP_CIPHER_INFO wants) and its decoded bytes, which are wiped
// when the block goes away. `size` is the number of bytes in use (PEM_do_header may shrink
// it when it decrypts in place).
struct PEMBlock {
  std::string name;
  std::string header;
  std::unique_ptr<unsigned char, WipeFree> data;
  long size = 0;
};

// Reads the next PEM block from `in`. Nothing when there is none or it does not decode; then
// OpenSSL's error is left on its queue for the caller.
std::optional<PEMBlock> ReadPEMBlock(BIO* in);
// The first PEM block of `pem`, as ReadPEMBlock.
std::optional<PEMBlock> FirstPEMBlock(std::string_view pem);

}  // namespace vezevodu::opensslutil
