// Ending the process on a start-up failure that leaves nothing sensible to do.
#pragma once

#include <string_view>

namespace vezevodu::base {

// The exit status of an abnormal end.
inline constexpr int kAbnormalExitStatus = 2;

// Writes `text` and a line feed to standard error and ends the process with status 2.
// Used where start-up cannot go on (no configuration, a failed FIPS self-check); the
// caller logs the same text first where a log exists.
[[noreturn]] void AbnormalEnd(std::string_view text);

}  // namespace vezevodu::base
