/*
 * Ends the process with its last words on standard error, after flushing pending standard output
 * so that the two keep their order.
 */
#include "agent/common/base/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/common/base/fd.h"

namespace vezevodu::base {

void AbnormalEnd(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fflush(stdout);
  WriteFully(STDERR_FILENO, line);
  std::exit(kAbnormalExitStatus);
}

}  // namespace vezevodu::base
