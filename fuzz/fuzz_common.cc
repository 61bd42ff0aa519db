#include "fuzz/fuzz_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "agent/common/logger/logger.h"

namespace vezevodu::fuzz {
namespace {

class DiscardWriter : public logger::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

}  // namespace

void QuietLoggers() { logger::SetPlainWriter(std::make_shared<DiscardWriter>()); }

std::string ScratchFile(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  static std::vector<std::string> paths;
  if (paths.empty()) {
    std::atexit([] {
      for (const std::string& p : paths) std::filesystem::remove(p);
    });
  }
  paths.push_back((dir / ("vz-fuzz-" + std::to_string(::getpid()) + "-" + name)).string());
  return paths.back();
}

void Fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace vezevodu::fuzz
