/*
 * Ends the process after a last message, and tightens the umask in two steps.
 */
#include "core/base/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/fd.h"

namespace vezevodu::base {

void AbnormalEnd(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fflush(stdout);
  WriteFully(STDERR_FILENO, line);
  std::exit(kAbnormalExitStatus);
}

mode_t RaiseUmaskToFloor() {
  // The floor is in force while the old value is examined: 0002 then becomes 0022, and 0077 is put
  // back as 0077.
  const mode_t inherited = ::umask(kUmaskFloor);
  const mode_t floor = UmaskWithFloor(inherited);
  ::umask(floor);
  return floor;
}

}  // namespace vezevodu::base
