/*
 * Turns PEM text or a fresh generation into an RSAPrivateKey that shares ownership of an OpenSSL
 * key. PrivateKeyFromBytes takes the first PEM block, decrypts it in place if its header asks for
 * that, then tries the bytes as PKCS#1 and, failing that, as PKCS#8. OpenSSL keeps failures in a
 * per-thread error queue, so the parser brackets its work with a mark and drops what it raised on
 * each way out.
 */
#include "sdk/common/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/base/error.h"
#include "core/opensslutil/opensslutil.h"

namespace vezevodu::common {

namespace {

constexpr std::string_view kNoPEM = "PEM data was not found in buffer";
constexpr std::string_view kPasswordRequired =
    "private key password is required for encrypted private keys";
constexpr std::string_view kBadPassword = "decryption password incorrect";
constexpr std::string_view kParseFailed = "failed to parse private key";
constexpr std::string_view kUnsupportedPKCS8 = "unsupportesd private key type in PKCS8 wrapping";

// The returned pointer takes over the caller's reference; the key is freed when the last copy
// goes.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// A PKCS#1 RSAPrivateKey structure.
EVP_PKEY* ParsePKCS1(const unsigned char* der, long len) {
  EVP_PKEY* pkey = nullptr;
  // The type-specific structure limits the decoder to the bare RSA form, so PKCS#8 input fails
  // here and is left to the caller's second try.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* p = der;
  size_t left = static_cast<size_t>(len);
  // The decoder moves p and lowers left as it reads; anything left over means bytes after the key,
  // which fail the parse.
  if (OSSL_DECODER_from_data(dctx, &p, &left) != 1 || left != 0) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  OSSL_DECODER_CTX_free(dctx);
  // A bare RSAPublicKey structure must not pass as a private key.
  BIGNUM* d = nullptr;
  if (pkey != nullptr && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) != 1) {
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  // d is a copy of the private exponent, so it is wiped as it is freed; a null d is accepted.
  BN_clear_free(d);
  return pkey;
}

// Passes the passphrase to OpenSSL's legacy PEM decryption.
int PassphraseCallback(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  const int n = static_cast<int>(pass->size());
  // A passphrase longer than OpenSSL's buffer is refused rather than cut short; the caller then
  // reports kBadPassword.
  if (n > size) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return n;
}

}  // namespace

base::Result<RSAPrivateKey> RSAPrivateKey::Generate(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (k == nullptr)
    return base::Errorf("failed to generate a new keypair: {}", opensslutil::ErrorQueueText());
  return RSAPrivateKey(Own(k));
}

int RSAPrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

base::Result<std::string> RSAPrivateKey::PublicKeyPEM() const {
  if (!key_) return base::Error::New("no key");
  opensslutil::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
    return base::Errorf("writing the public key: {}", opensslutil::ErrorQueueText());
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before bio is released.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<RSAPrivateKey> PrivateKeyFromBytes(std::string_view pem,
                                                const std::optional<std::string>& passphrase) {
  ERR_set_mark();
  std::optional<opensslutil::PEMBlock> block = opensslutil::FirstPEMBlock(pem);
  if (!block) {
    ERR_pop_to_mark();
    return base::Error::New(std::string(kNoPEM));
  }
  // The block is wiped when it goes away, whatever happens: it may hold the private key.
  unsigned char* data = block->data.get();
  // A reference, so that the length PEM_do_header writes after decryption reaches both parse
  // attempts below.
  long& len = block->size;

  if (std::strstr(block->header.c_str(), "DEK-Info") != nullptr) {
    if (!passphrase) {
      ERR_pop_to_mark();
      return base::Error::New(std::string(kPasswordRequired));
    }
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(block->header.data(), &cipher) != 1) {
      // The queue text must be read before the pop, which discards it.
      std::string why = opensslutil::ErrorQueueText();
      ERR_pop_to_mark();
      return base::Errorf("unsupported PEM encryption: {}", why);
    }
    // A private copy, because the caller's string is const; it is wiped before the result is
    // checked, so both outcomes clear it.
    std::string pass = *passphrase;
    const int ok = PEM_do_header(&cipher, data, &len, PassphraseCallback, &pass);
    OPENSSL_cleanse(pass.data(), pass.size());
    if (ok != 1) {
      ERR_pop_to_mark();
      return base::Error::New(std::string(kBadPassword));
    }
  }

  EVP_PKEY* key = ParsePKCS1(data, len);
  if (key != nullptr) {
    ERR_pop_to_mark();
    return RSAPrivateKey(Own(key));
  }
  const unsigned char* p = data;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (p8 == nullptr) {
    ERR_pop_to_mark();
    return base::Error::New(std::string(kParseFailed));
  }
  key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_pop_to_mark();
  if (key == nullptr) return base::Error::New(std::string(kParseFailed));
  // PKCS#8 can wrap other key types, such as EC; only plain RSA may reach RSAPrivateKey, whose
  // constructor does not check.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return base::Error::New(std::string(kUnsupportedPKCS8));
  }
  return RSAPrivateKey(Own(key));
}

}  // namespace vezevodu::common
