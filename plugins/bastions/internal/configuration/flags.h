// The plugin's command-line switches: parsing, the usage text and the recorded values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vezevodu::configuration {

// The switch values, recorded once at start-up.
struct Flags {
  bool exe = false;          // "exe": recorded only
  bool dev = false;          // "dev": the service clients use a local development endpoint
  bool dry = false;          // "dry": recorded only
  bool debug = false;        // "debug": recorded only
  std::string zeq_config;    // "zeq-config": recorded only
  std::string agent_config;  // "agent-config": configuration file tried before all others
};

// What parsing a command line gives: the values, or an exit status and the text to write
// to standard error first.
struct FlagParseResult {
  Flags flags;
  bool exit = false;    // true: write `output` to standard error and exit
  int exit_status = 0;  // 0 for a help request, 2 for a malformed command line
  std::string output;
};

// Parses `args` (the arguments after the program name). Switches take one or two leading
// dashes; a value is joined by "=" or, for text switches only, is the next argument.
// Parsing stops at the first argument that is not a switch (no leading dash, or a lone
// dash) and after "--". An on/off switch alone is on; its joined value must be one of 1 0
// t f T F true false TRUE FALSE True False. Unknown switches, bad values and a text switch
// without its value give a message and the usage text with exit status 2; -h and -help
// give the usage text with exit status 0. `program` names the program in the usage text.
FlagParseResult ParseFlagArgs(std::string_view program, const std::vector<std::string>& args);

// The usage text: "Usage of <program>:" and every switch with its help text.
std::string FlagUsage(std::string_view program);

// Parses the process's arguments and records the values process-wide. On a malformed
// command line or a help request it writes the text to standard error and ends the
// process (status 2, or 0 for help). Called once, at start-up, before any thread exists.
void ParseFlags(int argc, const char* const* argv);

// The recorded switch values (all off and empty before ParseFlags).
const Flags& GetFlags();

}  // namespace vezevodu::configuration
