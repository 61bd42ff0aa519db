/*
 * Turns command-line arguments into a Flags record by looking each switch up in one table, which
 * also drives the usage text. ParseFlagArgs has no side effects: it returns either the values or
 * an exit request with its text. ParseFlags acts on that result, writing the text and exiting or
 * storing the values in g_flags. GetFlags returns a reference to that same global without locking,
 * so ParseFlags has to finish before another thread reads it.
 */
#include "plugins/bastions/internal/configuration/flags.h"

#include <unistd.h>

#include <cstdlib>

#include "core/base/fd.h"
#include "core/base/text.h"

namespace vezevodu::configuration {

namespace {

enum class Kind { kOnOff, kText };

// One table row. Exactly one of the two member pointers is set, and it must agree with `kind`,
// because ParseFlagArgs chooses the pointer by `kind` and uses it without a null check.
struct SwitchSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
  bool Flags::*on_off;
  std::string Flags::*text;
};

// Sorted by name: the usage text lists them in this order.
constexpr SwitchSpec kSwitches[] = {
    {"agent-config", Kind::kText, "agent config yml file", nullptr, &Flags::agent_config},
    {"debug", Kind::kOnOff, "enable debug output", &Flags::debug, nullptr},
    {"dev", Kind::kOnOff, "enable dev runs", &Flags::dev, nullptr},
    {"dry", Kind::kOnOff, "enable dry runs", &Flags::dry, nullptr},
    {"exe", Kind::kOnOff, "run as executable", &Flags::exe, nullptr},
    {"zeq-config", Kind::kText, "zeq config file", nullptr, &Flags::zeq_config},
};

constexpr std::string_view kDefaultProgramName = "vezevodu";

Flags g_flags;

const SwitchSpec* FindSwitch(std::string_view name) {
  for (const SwitchSpec& s : kSwitches) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Matches whole words exactly, so "tRUE" and empty text are refused; `out` is then left as it was.
bool ParseOnOff(std::string_view v, bool& out) {
  static constexpr std::string_view kOn[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kOff[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view s : kOn) {
    if (v == s) {
      out = true;
      return true;
    }
  }
  for (std::string_view s : kOff) {
    if (v == s) {
      out = false;
      return true;
    }
  }
  return false;
}

// Builds a fresh result, so values parsed before the error are dropped.
FlagParseResult Fail(std::string_view program, std::string message) {
  FlagParseResult r;
  r.exit = true;
  r.exit_status = 2;
  r.output = std::move(message) + "\n" + FlagUsage(program);
  return r;
}

}  // namespace

std::string FlagUsage(std::string_view program) {
  std::string out = "Usage of ";
  out += program.empty() ? kDefaultProgramName : program;
  out += ":\n";
  for (const SwitchSpec& s : kSwitches) {
    out += "  -";
    out += s.name;
    if (s.kind == Kind::kText) out += " string";
    out += "\n        ";
    out += s.help;
    out += '\n';
  }
  return out;
}

FlagParseResult ParseFlagArgs(std::string_view program, const std::vector<std::string>& args) {
  FlagParseResult r;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a switch, or a lone dash
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the switches and is consumed
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(program, "bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "-agent-config=a=b" gives the value "a=b". `has_value` keeps
    // "-agent-config=", an empty but present value, apart from a switch with no value.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const SwitchSpec* spec = FindSwitch(name);
    if (spec == nullptr) {
      // Help is recognized only after the table lookup fails, and a joined value is ignored, so
      // "-help=x" still asks for help.
      if (name == "h" || name == "help") {
        FlagParseResult help;
        help.exit = true;
        help.exit_status = 0;
        help.output = FlagUsage(program);
        return help;
      }
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    if (spec->kind == Kind::kOnOff) {
      bool on = true;
      if (has_value && !ParseOnOff(value, on)) {
        return Fail(program, "invalid boolean value " + base::Quote(value) + " for -" +
                                 std::string(name) + ": parse error");
      }
      r.flags.*(spec->on_off) = on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return Fail(program, "flag needs an argument: -" + std::string(name));
      }
      // Advancing `i` consumes the argument, so the loop does not read it again as a switch.
      value = args[++i];
    }
    r.flags.*(spec->text) = std::string(value);
  }
  return r;
}

void ParseFlags(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // An empty argument vector gives an empty name, which FlagUsage replaces with the default one.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  FlagParseResult r = ParseFlagArgs(program, args);
  if (r.exit) {
    base::WriteFully(STDERR_FILENO, r.output);
    std::exit(r.exit_status);
  }
  g_flags = std::move(r.flags);
}

const Flags& GetFlags() { return g_flags; }

}  // namespace vezevodu::configuration
