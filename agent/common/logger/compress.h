// Gzip compression of a rotated log file.
#pragma once

#include <string>

#include "core/base/error.h"

namespace vezevodu::logger {

// Compresses `src` into `dst` with gzip, gives `dst` the source's mode and owner, then
// removes `src`. On failure `dst` is removed and `src` stays.
base::Error CompressFile(const std::string& src, const std::string& dst);

}  // namespace vezevodu::logger
