#include <iostream>

#include "cmd/commands.h"

namespace orvalis::cmd {

// Fixed when the executable is built.
constexpr const char* BuildNumber = ORVALIS_BUILD_NUMBER;

void AddVersionCmd(CLI::App& root) {
  auto* c = root.add_subcommand("version", "Returns server version");
  c->callback([] { std::cout << BuildNumber << "\n"; });
}

}  // namespace orvalis::cmd
