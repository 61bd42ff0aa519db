// The operator command vezevodu-sessions: shows what the plugin's sessions collection says
// is granted on the host now. It only reads: the collection file (never changed, moved or
// locked, so a running plugin is not held up) and the plugin's configuration file.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"

namespace vezevodu::grantsview {

inline constexpr std::string_view kProgramName = "vezevodu-sessions";

// Exit statuses: sessions shown (or no collection file, so none recorded); a file that could
// not be read or decoded; a usage error.
inline constexpr int kExitShown = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What the command is run with besides its arguments.
struct CommandContext {
  base::TimePoint now;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The plugin's configuration file, read for its "mapFilePath" when no --file is given.
  std::string config_path;
};

// Runs the command with its arguments (without the program name):
//   --file PATH    the collection file (default: "mapFilePath" of the configuration)
//   --config PATH  the configuration file (default: the context's)
//   --json         JSON (RenderJSON) instead of the table (RenderText)
//   --help         the usage, on `out`
// Collections that the plugin moved aside beside the file are named on `err`: keys they
// name may still be installed. A missing file is no failure: the text form says
// "no sessions collection at PATH (no session is granted)" (without the part in
// parentheses when collections were moved aside, or could not be looked for); the JSON form
// writes "[]" and says it on `err`. A file that cannot be read fails on `err`, for want of
// permission with "vezevodu-sessions: cannot read PATH: permission denied; run as root"; a
// file that does not decode fails and shows nothing of it. Returns the exit status.
int RunSessionsCommand(const std::vector<std::string>& args, const CommandContext& context);

}  // namespace vezevodu::grantsview
