// Each command registers itself below its parent.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace orvalis::cmd {

void AddConfigCmd(CLI::App& root);
void AddInstallCmd(CLI::App& root);
void AddMigrateCmd(CLI::App& root);
void AddSettingsCmd(CLI::App& root);
void AddStartCmd(CLI::App& root);
void AddStorageCmd(CLI::App& root);
void AddUserCmd(CLI::App& root);
void AddVersionCmd(CLI::App& root);

// Makes a group of commands print its help when it is run without one of them.
void PrintHelpWhenBare(CLI::App& group);

// Applies the pending schema migrations of ./migrations; the error text or none.
std::optional<std::string> migrateUp();
// Why the server may not serve on the database's schema (dirty, or older than ./migrations);
// none when it may.
std::optional<std::string> schemaNotReady();

}  // namespace orvalis::cmd
