// Fuzzes the sshd_config parsers with arbitrary file content: the reading of the key files
// and Match blocks on the content as it stands, then the keyword parser on the content
// lower-cased (as the validator reads it) and the completion with defaults.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "plugins/bastions/internal/validator/validator.h"

using namespace vezevodu;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content = fuzz::AsText(data, size);
  // The key files are read from the content as it stands, Match blocks included.
  base::Result<validator::AuthorizedKeysFiles> files = validator::parseAuthorizedKeysFiles(content);
  if (files.ok()) {
    const validator::UserKeysFiles user =
        files->ForUser("demo", []() -> base::Result<std::vector<std::string>> {
          return std::vector<std::string>{"demo", "wheel"};
        });
    if (user.used.ok() && *user.used != user.candidates) {
      fuzz::Fail("known key files differ from the candidates");
    }
    (void)files->Text();
  }
  for (char& c : content) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  base::Result<validator::ParsedSSHDConfig> parsed = validator::parseSSHDConfigFile(content);
  if (!parsed.ok()) return 0;
  base::Result<validator::SSHDConfig> config = validator::validateConfigValues(*parsed);
  if (config.ok() && config->ports.empty()) fuzz::Fail("completed config without a port");
  return 0;
}
