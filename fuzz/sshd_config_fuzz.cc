// Fuzzes the sshd_config parser with arbitrary (lower-cased, as the validator reads it)
// file content, then the completion with defaults.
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
  for (char& c : content) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  base::Result<validator::ParsedSSHDConfig> parsed = validator::parseSSHDConfigFile(content);
  if (!parsed.ok()) return 0;
  base::Result<validator::SSHDConfig> config = validator::validateConfigValues(*parsed);
  if (config.ok() && config->ports.empty()) fuzz::Fail("completed config without a port");
  return 0;
}
