// Splits the value fields of one configuration line and checks them against allowed values.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"

namespace vezevodu::helper {

// Takes the fields of one line (the keyword first) and returns the values after the
// keyword, each with every double quote removed and lower-cased. With a non-empty
// `allowed` list every value must be one of it. Fails with "%s has no value" (logged)
// when the line has only its keyword, and with "%s for key %s is not allowed" (not
// logged) at the first value outside `allowed`. Logs "Fields" with "Key" and "Value".
base::Result<std::vector<std::string>> VerifyFieldHelper(const std::vector<std::string>& fields,
                                                         const std::vector<std::string>& allowed);

}  // namespace vezevodu::helper
