/*
 * Renders name and value pairs as one brace-wrapped line; an empty list gives "{ }".
 */
#include "sdk/common/pointer_string.h"

namespace vezevodu::common {

std::string PointerString(const std::vector<PointerStringField>& fields) {
  std::string out = "{";
  for (const auto& f : fields) {
    out += " " + f.name + "=" + (f.value ? *f.value : std::string("<nil>"));
  }
  return out + " }";
}

}  // namespace vezevodu::common
