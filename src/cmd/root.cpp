/*
 * Builds the command tree: each command adds itself below the root, a help command walks that tree
 * by name, and Execute parses the arguments, turning parse errors into exit status 1.
 */
#include "cmd/root.h"

#include <iostream>

#include "cmd/commands.h"

namespace orvalis::cmd {
namespace {

// A "help [command...]" command that prints the help of the named command.
void addHelpCmd(CLI::App& root) {
  auto* help = root.add_subcommand("help", "Help about any command");
  // The names live in a shared vector that the callback also holds, because CLI11 fills it during
  // parsing and the callback runs after addHelpCmd has returned.
  auto names = std::make_shared<std::vector<std::string>>();
  help->add_option("command", *names, "the command to describe");
  help->callback([&root, names] {
    CLI::App* target = &root;
    for (const auto& n : *names) {
      CLI::App* next = nullptr;
      try {
        // get_subcommand throws for an unknown name; the walk then stops and prints the help of
        // the deepest command found so far.
        next = target->get_subcommand(n);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "Unknown help topic \"" << n << "\"\n";
        break;
      }
      target = next;
    }
    std::cout << target->help();
  });
}

}  // namespace

void PrintHelpWhenBare(CLI::App& group) {
  // Runs after the chosen subcommand's own callback, so it only speaks when none was chosen.
  group.callback([&group] {
    if (group.get_subcommands().empty()) std::cout << group.help();
  });
}

int Execute(int argc, char** argv) {
  CLI::App root("Private cloud for your business or home", "orvalis");
  // At most one top-level command may be given, and none is allowed.
  root.require_subcommand(0, 1);
  root.fallthrough(false);

  AddConfigCmd(root);
  AddInstallCmd(root);
  AddMigrateCmd(root);
  AddSettingsCmd(root);
  AddStartCmd(root);
  AddStorageCmd(root);
  AddUserCmd(root);
  AddVersionCmd(root);
  addHelpCmd(root);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\nRun 'orvalis --help' for usage.\n";
    return 1;
  }
  // With no arguments at all, the root help is printed and the status is still 0.
  if (argc <= 1) std::cout << root.help();
  return 0;
}

}  // namespace orvalis::cmd
