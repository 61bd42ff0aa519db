// Fuzzes the collection file reader. A collection that decodes without error must encode
// and decode again to the same collection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_common.h"
#include "plugins/bastions/internal/sessionrecordwrapper/sessionrecord/session_record.h"

using namespace vezevodu;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLoggers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sessionrecord::SessionsCollection c;
  if (sessionrecord::UnmarshalSessionsCollection(text, &c)) return 0;
  base::Result<std::string> encoded = sessionrecord::MarshalSessionsCollection(c);
  if (!encoded.ok()) return 0;  // e.g. text that is not UTF-8 cannot be written back
  sessionrecord::SessionsCollection again;
  if (sessionrecord::UnmarshalSessionsCollection(*encoded, &again)) {
    fuzz::Fail("an encoded collection does not decode");
  }
  if (!(again == c)) fuzz::Fail("a collection changed through encode and decode");
  return 0;
}
