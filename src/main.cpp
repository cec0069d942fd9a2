// The executable runs its command line and nothing else.
#include <string_view>

#include "cmd/root.h"
#include "platform/memory/allocator.h"

int main(int argc, char** argv) {
  // The server runs without glibc's per-thread caches; the short admin commands as they are.
  if (argc > 1 && std::string_view(argv[1]) == "start") {
    platform::memory::RestartWithoutThreadCaches(argv);
  }
  return orvalis::cmd::Execute(argc, argv);
}
