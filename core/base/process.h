// Process-wide settings made at start-up, and ending the process on a start-up failure
// that leaves nothing sensible to do.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace vezevodu::base {

// The exit status of an abnormal end.
inline constexpr int kAbnormalExitStatus = 2;

// Writes `text` and a line feed to standard error and ends the process with status 2.
// Used where start-up cannot go on (no configuration, a failed FIPS self-check); the
// caller logs the same text first where a log exists.
[[noreturn]] void AbnormalEnd(std::string_view text);

// The permission bits the process never grants on a file or directory it creates: write
// for group and others. A parent that starts the process with a more permissive umask must
// not make key files, their backups or the plugin's state writable by every local user.
inline constexpr mode_t kUmaskFloor = 022;

// `inherited` with at least the bits of kUmaskFloor added; a stricter umask stays as it is.
constexpr mode_t UmaskWithFloor(mode_t inherited) { return inherited | kUmaskFloor; }

// Sets the process umask to UmaskWithFloor of the one in force and returns the new one.
// Call before any other thread exists: the umask is read by setting it.
mode_t RaiseUmaskToFloor();

}  // namespace vezevodu::base
