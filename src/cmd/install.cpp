/*
 * The "install" command runs setup and the schema migrations, then creates the photo and brand
 * directories from the file settings, exiting with 1 if either cannot be made.
 */
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cmd/commands.h"
#include "cmd/setup.h"
#include "platform/fs/fd.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis::cmd {
namespace {

int installApp() {
  SetupCmd();
  migrateUp();
  std::string dataDir, brandDir;
  {
    // Both paths are read under the shared config lock, which is released before the file system
    // is touched; unset paths fall back to data/ and data/brand/.
    std::shared_lock lock(*cmdConfig.App->ConfigStore.Mutex);
    dataDir = cmdConfig.App->ConfigStore.Config->FileSettings.Directory.value_or("data/");
    brandDir = cmdConfig.App->ConfigStore.Config->FileSettings.BrandDir.value_or("data/brand/");
  }
  // A directory the server cannot create now would fail every upload of photos later: say so.
  int status = 0;
  for (const auto& dir : {std::filesystem::path(dataDir) / "photos", std::filesystem::path(brandDir)}) {
    if (auto err = platform::fs::MakePrivateDirs(dir.string())) {
      stdlog::Println(*err);
      // The loop goes on after a failure, so both directories are tried and each failure is
      // printed.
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
