#include "agent/common/ensurefips/openssl_errors.h"

#include <openssl/err.h>

namespace vezevodu::ensurefips {

std::string OpenSSLErrorText() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(e);
    out += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace vezevodu::ensurefips
