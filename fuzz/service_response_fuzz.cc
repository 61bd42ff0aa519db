// Fuzzes the readers of the session service's bodies: the data plane's session list and
// the control plane's session report items.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/zeq/bastion/bastionsdpsdk/models.h"
#include "agent/zeq/bastion/bastionssdk/models.h"
#include "fuzz/fuzz_common.h"

using namespace vezevodu;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<bastionsdpsdk::TargetHostSessionCollection> list =
      bastionsdpsdk::UnmarshalTargetHostSessionCollection(body);
  (void)list;

  base::Result<bastionssdk::UpdateTargetResourceSessionsCollection> report =
      bastionssdk::UnmarshalUpdateTargetResourceSessionsCollection(body);
  if (report.ok()) {
    // What was read must be writable again and read back the same.
    nlohmann::json j;
    try {
      j = bastionssdk::ToJson(*report);
      const std::string dumped = j.dump();
      base::Result<bastionssdk::UpdateTargetResourceSessionsCollection> again =
          bastionssdk::UnmarshalUpdateTargetResourceSessionsCollection(dumped);
      if (!again.ok() || !(*again == *report)) fuzz::Fail("a report changed through dump and read");
    } catch (const nlohmann::json::exception&) {
      // Text that is not UTF-8 cannot be dumped; the client reports that as an error.
    }
  }
  return 0;
}
