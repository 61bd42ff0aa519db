// The session key pair that every security token is bound to: a fresh 2048-bit RSA key made
// on this host for each renewal.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"
#include "sdk/common/keys.h"

namespace vezevodu::auth {

// The size of the session keys.
inline constexpr int kSessionKeyBits = 2048;

class SessionKeySupplier {
 public:
  virtual ~SessionKeySupplier() = default;
  // The private key of the last Refresh; nothing before the first one. A secret.
  virtual std::optional<common::RSAPrivateKey> PrivateKey() const = 0;
  // Its public part in PEM ("PUBLIC KEY", DER SubjectPublicKeyInfo).
  virtual std::optional<std::string> PublicKeyPemRaw() const = 0;
  // Makes a new key pair. Errors: "failed to generate a new keypair: <why>", "failed to
  // marshal the public part of the new keypair: <why>"; on error the previous pair stays.
  virtual base::Error Refresh() = 0;
};

// Keeps the pair in memory. Not synchronised: only the federation client uses it, under its
// own lock.
class InMemorySessionKeySupplier : public SessionKeySupplier {
 public:
  explicit InMemorySessionKeySupplier(int key_bits = kSessionKeyBits) : key_bits_(key_bits) {}

  std::optional<common::RSAPrivateKey> PrivateKey() const override { return private_key_; }
  std::optional<std::string> PublicKeyPemRaw() const override { return public_key_pem_raw_; }
  base::Error Refresh() override;

  int key_bits() const { return key_bits_; }

 private:
  int key_bits_;
  std::optional<common::RSAPrivateKey> private_key_;
  std::optional<std::string> public_key_pem_raw_;
};

}  // namespace vezevodu::auth
