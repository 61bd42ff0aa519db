// Runs host programs without a shell, alone or with one piped into another, and captures
// what they write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/base/result.h"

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

// Resolves a program name through the directories of $PATH, as a shell would, except that
// empty and relative directories of $PATH are skipped (the plugin runs as root, and its
// working directory is no place to pick programs from). A name with a "/" is checked as
// it stands. Fails when no executable regular file is found.
base::Result<std::string> LookPath(std::string_view name);

// Runs one command and waits for it. Standard output and standard error are read
// concurrently, so any amount of output on both streams is captured without blocking the
// program. A program that cannot be started, exits with a non-zero status ("exit status
// 3") or dies by a signal ("signal: killed") is a failure; it is logged at error level
// as "Shell " with "command", "error" and "debug message" (the captured standard error).
// A null command fails with "runCommand failure supplied command(s) are nil".
CommandOutput RunCommand(const Command* command);
inline CommandOutput RunCommand(const Command& command) { return RunCommand(&command); }

// Runs `first` with its standard output piped into the standard input of `second` and
// waits for both. Returns the second command's standard output and standard error; the
// first command's standard error is discarded. The first failure in the order start
// first, start second, end of first, end of second is logged ("Shell ") and returned.
// A null command fails with "runPipedCommand failure supplied command(s) are nil".
CommandOutput RunPipedCommand(const Command* first, const Command* second);
inline CommandOutput RunPipedCommand(const Command& first, const Command& second) {
  return RunPipedCommand(&first, &second);
}

}  // namespace vezevodu::helper
