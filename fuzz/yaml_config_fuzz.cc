// Fuzzes the configuration loader: the input written to a file and loaded the way the
// plugin loads its configuration, then the accessors that read the durations.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/common/configutil/configutil.h"
#include "fuzz/fuzz_common.h"
#include "plugins/bastions/internal/configuration/config.h"

using namespace vezevodu;

namespace {
std::string g_config_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLoggers();
  g_config_path = fuzz::ScratchFile("config.yml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_config_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  configuration::AgentConfig record;
  base::Error err = configutil::loadConfig(g_config_path, record);
  (void)err;
  (void)record.GetJobIntervalForOs(configuration::kDebianOsName);
  (void)record.GetJobIntervalForOs("other");
  (void)record.GetStopSleep();
  (void)record.GetLogFileDirectory();
  return 0;
}
