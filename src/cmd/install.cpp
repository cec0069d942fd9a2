#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cmd/commands.h"
#include "cmd/setup.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis::cmd {
namespace {

// Creates a directory and every missing parent with mode 0700 (whatever the umask); existing
// ones are left as they are. The error text.
std::optional<std::string> makePrivateDir(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) == 0) {
      ::chmod(built.c_str(), 0700);
    } else if (errno != EEXIST) {
      return "could not create " + built.string() + ": " + std::strerror(errno);
    }
  }
  if (!std::filesystem::is_directory(dir)) return "could not create " + dir.string();
  return std::nullopt;
}

int installApp() {
  SetupCmd();
  migrateUp();
  std::string dataDir, brandDir;
  {
    std::shared_lock lock(*cmdConfig.App->ConfigStore.Mutex);
    dataDir = cmdConfig.App->ConfigStore.Config->FileSettings.Directory.value_or("data/");
    brandDir = cmdConfig.App->ConfigStore.Config->FileSettings.BrandDir.value_or("data/brand/");
  }
  // A directory the server cannot create now would fail every upload of photos later: say so.
  int status = 0;
  for (const auto& dir : {std::filesystem::path(dataDir) / "photos", std::filesystem::path(brandDir)}) {
    if (auto err = makePrivateDir(dir)) {
      stdlog::Println(*err);
      status = 1;
    }
  }
  return status;
}

}  // namespace

void AddInstallCmd(CLI::App& root) {
  auto* c = root.add_subcommand("install", "Set up application");
  c->callback([] {
    if (int status = installApp(); status != 0) std::exit(status);
  });
}

}  // namespace orvalis::cmd
