// The interfaces through which a client learns its signing key, key id and region.
#pragma once

#include <optional>
#include <string>

#include "core/base/result.h"
#include "sdk/common/keys.h"

namespace vezevodu::common {

// An authentication type name, e.g. "instance_principal".
using AuthenticationType = std::string;

struct AuthConfig {
  AuthenticationType auth_type;
  bool is_from_config_file = false;
  // A delegation token; absent when none is in use. A secret: never logged.
  std::optional<std::string> obo_token;
};

// Gives the signer its key and key id. Implementations synchronise themselves: the signer
// may call them from several threads, always the key first and then the key id.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // The key id put into the signature.
  virtual base::Result<std::string> KeyID() = 0;
  // The key that signs.
  virtual base::Result<RSAPrivateKey> PrivateRSAKey() = 0;
};

// A key provider that also names the caller's identity and region.
class ConfigurationProvider : public KeyProvider {
 public:
  // An error here means that no delegation token is in use.
  virtual base::Result<AuthConfig> AuthType() = 0;
  virtual base::Result<std::string> KeyFingerprint() = 0;
  // A region identifier or a short region key.
  virtual base::Result<std::string> Region() = 0;
  virtual base::Result<std::string> TenancyXRID() = 0;
  virtual base::Result<std::string> UserXRID() = 0;
};

}  // namespace vezevodu::common
