/*
 * Makes a key pair and stores it together with its public PEM text.
 */
#include "agent/zeq/auth/session_key.h"

#include "sdk/common/sdk_logger.h"

namespace vezevodu::auth {

base::Error InMemorySessionKeySupplier::Refresh() {
  common::Debugf("Refreshing session key");
  // Generate already says "failed to generate a new keypair: <why>".
  auto key = common::RSAPrivateKey::Generate(key_bits_);
  if (!key.ok()) return key.error();
  auto pem = key->PublicKeyPEM();
  if (!pem.ok()) {
    return base::Wrapf(pem.error(), "failed to marshal the public part of the new keypair: {}",
                       pem.error());
  }
  // Both members change only after generation and marshalling have succeeded, so key and PEM stay
  // one pair.
  private_key_ = std::move(key).value();
  public_key_pem_raw_ = std::move(pem).value();
  return {};
}

}  // namespace vezevodu::auth
