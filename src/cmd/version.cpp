#include <iostream>

#include "cmd/commands.h"

namespace orvalis::cmd {

// Fixed when the executable is built.
constexpr const char* BuildNumber = ORVALIS_BUILD_NUMBER;
#ifndef ORVALIS_COMMIT
#define ORVALIS_COMMIT "unknown"
#endif
// The commit the build was configured from ("unknown" without git), so upgrades can be checked.
constexpr const char* BuildCommit = ORVALIS_COMMIT;

void AddVersionCmd(CLI::App& root) {
  auto* c = root.add_subcommand("version", "Returns server version");
  c->callback([] { std::cout << BuildNumber << " (commit " << BuildCommit << ")\n"; });
}

}  // namespace orvalis::cmd
