/*
 * Turns one already split configuration line into clean values in a single pass, checking each
 * value right after cleaning it, so a refused value ends the call and no partial list is returned.
 */
#include "plugins/bastions/internal/helper/fields.h"

#include <algorithm>
#include <cctype>

#include "core/base/text.h"
#include "core/base/utf8.h"
#include "plugins/bastions/internal/logger/plugin_logger.h"

namespace vezevodu::helper {

namespace {

constexpr std::string_view kMsgFields = "Fields";

}  // namespace

base::Result<std::vector<std::string>> VerifyFieldHelper(const std::vector<std::string>& fields,
                                                         const std::vector<std::string>& allowed) {
  // An empty list has no front() to read; its key stays empty and the size check below rejects it.
  const std::string key = fields.empty() ? std::string() : base::ToLowerUnicode(fields.front());
  if (fields.size() < 2) {
    base::Error err = base::Errorf("{} has no value", key);
    pluginlogger::Get().Error(err.Text());
    return err;
  }
  std::vector<std::string> values;
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string value;
    // Quotes go wherever they stand, so "A"b" becomes ab, and a field of two quotes becomes an
    // empty value.
    for (char c : fields[i]) {
      if (c != '"') value += c;
    }
    value = base::ToLowerUnicode(std::move(value));
    // The comparison is exact and follows the lower-casing, so entries of the allowed list must be
    // lower case to match.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      return base::Errorf("{} for key {} is not allowed", value, key);
    }
    values.push_back(std::move(value));
  }
  pluginlogger::Get().Info(kMsgFields, "Key", key, "Value", values);
  return values;
}

}  // namespace vezevodu::helper
