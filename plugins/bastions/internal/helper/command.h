// Runs host programs without a shell, alone or with one piped into another, and captures
// what they write.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"

namespace vezevodu::helper {

// A prepared command: the program and its arguments (without the program itself). The
// program is a path, or a bare name that is looked up on the executable search path
// when the command starts. It runs without a shell, in the plugin's environment and
// working directory, with standard input connected to /dev/null unless piped.
struct Command {
  std::string path;
  std::vector<std::string> args;

  // "path arg1 arg2": the program followed by each argument, separated by single blanks.
  std::string Text() const;
};

// What a finished command left: both captured streams and the error (absent when the
// program ran and exited with status 0). Output captured before a failure is kept.
struct CommandOutput {
  std::string out;
  std::string err;
  base::Error error;
};

// How long a command (both programs of a pipeline together) may run. When it has not
// ended by then, every program of it is killed with everything it started, reaped, and
// the command fails with "killed after its deadline of 10s".
inline constexpr std::chrono::seconds kCommandDeadline{10};

// Resolves a program name through the directories of $PATH, as a shell would, except
// that only directories a local user cannot change are searched: empty and relative
// entries are skipped (the plugin runs as root, and its working directory is no place to
// pick programs from), and so is every directory that is not owned by root or that group
// or others can write (sticky bit or not); each such directory is named in a debug line
// "Skipped a search path directory that root does not own or others can write" with key
// "directory". A name with a "/" is checked as it stands. Fails when no executable
// regular file is found.
base::Result<std::string> LookPath(std::string_view name);

// Runs one command and waits for it, at most kCommandDeadline. Standard output and
// standard error are read concurrently, so any amount of output on both streams is
// captured without blocking the program. A program that cannot be started, exits with a
// non-zero status ("exit status 3"), dies by a signal ("signal: killed") or outlives its
// deadline is a failure; it is logged at error level as "Shell " with "command", "error"
// and "debug message" (the captured standard error). Each program runs in a process group
// of its own, so that what it starts is killed with it at the deadline.
// A null command fails with "runCommand failure supplied command(s) are nil".
CommandOutput RunCommand(const Command* command);
inline CommandOutput RunCommand(const Command& command) { return RunCommand(&command); }

// Runs `first` with its standard output piped into the standard input of `second` and
// waits for both, at most kCommandDeadline together. Returns the second command's standard output
// and standard error; the first command's standard error is discarded. The first failure in the
// order start first, start second, end of first, end of second is logged ("Shell ") and returned.
// A null command fails with "runPipedCommand failure supplied command(s) are nil".
CommandOutput RunPipedCommand(const Command* first, const Command* second);
inline CommandOutput RunPipedCommand(const Command& first, const Command& second) {
  return RunPipedCommand(&first, &second);
}

// Tests only: while alive, commands get `deadline` instead of kCommandDeadline.
class ScopedCommandDeadlineForTesting {
 public:
  explicit ScopedCommandDeadlineForTesting(std::chrono::nanoseconds deadline);
  ~ScopedCommandDeadlineForTesting();
  ScopedCommandDeadlineForTesting(const ScopedCommandDeadlineForTesting&) = delete;
  ScopedCommandDeadlineForTesting& operator=(const ScopedCommandDeadlineForTesting&) = delete;

 private:
  std::chrono::nanoseconds previous_;
};

}  // namespace vezevodu::helper
