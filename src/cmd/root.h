// The command tree of the executable.
#pragma once

namespace orvalis::cmd {

// Runs the command line; the process's exit status.
int Execute(int argc, char** argv);

}  // namespace orvalis::cmd
