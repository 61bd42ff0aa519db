// Process entry of vezevodu-sessions, the operator command that shows what the plugin's
// sessions collection says is granted now (grantsview/command.h).
#include <iostream>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "plugins/bastions/internal/configuration/config.h"
#include "plugins/bastions/internal/grantsview/command.h"

int main(int argc, char** argv) {
  using namespace vezevodu;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const grantsview::CommandContext context{
      .now = base::SystemClock().Now(),
      .out = &std::cout,
      .err = &std::cerr,
      .config_path = std::string(configuration::kSystemConfigPath),
  };
  return grantsview::RunSessionsCommand(args, context);
}
