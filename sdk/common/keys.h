// RSA private keys of the client core: the key type that providers hand to the signer, key
// generation, and the PEM parser for PKCS#1, PKCS#8 and legacy encrypted PEM keys.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace vezevodu::common {

// An RSA private key (shared, immutable; safe to use from several threads). Never logged
// or shown: it has no text form.
class RSAPrivateKey {
 public:
  RSAPrivateKey() = default;
  // Takes an RSA key (the caller checked the type).
  explicit RSAPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  // A new two-prime RSA key of `bits` bits. Error: "failed to generate a new keypair: <why>".
  static base::Result<RSAPrivateKey> Generate(int bits);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  // The key size in bits (0 for no key).
  int Bits() const;
  // The public part as DER SubjectPublicKeyInfo wrapped in PEM "PUBLIC KEY".
  base::Result<std::string> PublicKeyPEM() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Parses the first PEM block of `pem` as an RSA private key. A block with a "DEK-Info"
// header (legacy PEM encryption) is decrypted with `passphrase` first. Errors: "PEM data was
// not found in buffer", "private key password is required for encrypted private keys",
// "decryption password incorrect" (or the cipher's own failure), "failed to parse private
// key", "unsupportesd private key type in PKCS8 wrapping". Error texts never include key
// material or the passphrase.
base::Result<RSAPrivateKey> PrivateKeyFromBytes(std::string_view pem,
                                                const std::optional<std::string>& passphrase);

}  // namespace vezevodu::common
