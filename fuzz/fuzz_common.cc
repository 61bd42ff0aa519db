#include "fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/common/logger/logger.h"

namespace vezevodu::fuzz {
namespace {

class DiscardWriter : public logger::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

}  // namespace

void QuietLoggers() { logger::SetPlainWriter(std::make_shared<DiscardWriter>()); }

void Fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace vezevodu::fuzz
