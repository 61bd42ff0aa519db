// Randomness of the client core: request ids from the cryptographic random source, and the
// process-wide pseudo-random generator that retry jitter draws from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace vezevodu::common {

inline constexpr std::string_view kRequestIDHeader = "vqt-request-id";
inline constexpr std::string_view kClientRequestIDHeader = "vqt-client-request-id";

// 16 bytes from the cryptographic random source as 32 lower-case hex digits.
base::Result<std::string> NewRequestID();

// For the header "vqt-request-id" or "vqt-client-request-id" (exact names) with no value,
// a fresh NewRequestID(); when the random source fails the value stays absent (both are
// logged at debug level). Any other header, or a present value, is returned unchanged.
std::optional<std::string> GenerateVqtRequestID(std::string_view header_name,
                                                std::optional<std::string> value);

// Reseeds the process-wide generator with the next value of a process-wide counter plus
// the current Unix time in nanoseconds. Every BaseClient construction does this.
void ReseedProcessRandom();
// A uniformly drawn integer in [0, n) from the process-wide generator; 0 when n <= 0.
int64_t ProcessRandomInt63n(int64_t n);

}  // namespace vezevodu::common
