/*
 * Registers "user create", which builds its own configuration and App instead of using the shared
 * cmdConfig. It checks the flags and inserts the account through a mysql pool it opens itself. The
 * checks run in a fixed order: empty required values and a hashing failure print a message and
 * exit with status 0, while a bad username, an unknown role or a password the policy refuses are
 * fatal. When the SQL driver is not mysql, the command returns without creating anything.
 */
#include "app/users.h"
#include "cmd/commands.h"
#include "cmd/setup.h"
#include "domain/role.h"
#include "platform/crypto/bcrypt.h"
#include "platform/mysql/pool.h"
#include "shared/ovlog/stdlog.h"
#include "store/role_store.h"
#include "store/sqlstore/user_store.h"
#include "utils/lower_case.h"

namespace orvalis::cmd {
namespace {

struct UserFlags {
  std::string username, email, password, firstname, lastname, role;
};

// A missing value is reported and ends the command with status 0.
void require(const std::string& value, std::string_view message) {
  // CLI11's required() only demands that the option appear, so an empty value such as --email ""
  // gets this far.
  if (value.empty()) {
    stdlog::Println(message);
    std::exit(0);
  }
}

// Built-in names match without the store. Any other name needs a role store and a lookup that
// succeeds and returns a row; a failed lookup counts as unknown.
bool knownRole(App& app, const std::string& name) {
  for (const Role& r : BuiltInRoles()) {
    if (r.Name == name) return true;
  }
  if (name.empty() || !app.Store.Roles) return false;
  auto stored = app.Store.Roles->GetRolesByNames({name});
  return stored && !stored->empty();
}

// An account the server could not use is not made: every role must be one the server knows, and
// the password must pass the configured policy as the sign-up pages check it.
std::optional<std::string> refusal(App& app, const UserFlags& f) {
  // Each name the role flag splits into must be known, and the first unknown one is reported.
  for (const std::string& name : SplitSpaces(f.role)) {
    if (!knownRole(app, name)) {
      return "Unknown role \"" + name + "\": use system_user or system_admin";
    }
  }
  if (auto weak = isValidPassword(app, f.password)) return weak->Message;
  return std::nullopt;
}

void createUser(const UserFlags& f) {
  NewConfig();
  AppPtr app = NewApp();
  require(f.username, "Username required");
  if (!IsValidUsername(f.username)) stdlog::Fatal("Username must be a single plain name");
  require(f.email, "Email required");
  require(f.password, "Password required");
  auto hash = platform::crypto::HashPassword(f.password);
  // A hashing failure is printed and, like the require checks, exits with status 0.
  if (!hash) {
    stdlog::Println(hash.error());
    std::exit(0);
  }
  require(f.firstname, "Name required");
  require(f.lastname, "Lastname required");
  require(f.role, "Role required");
  if (auto refused = refusal(*app, f)) stdlog::Fatal(*refused);

  const ServerConfig& cfg = *app->ConfigStore.Config;
  if (cfg.SqlSettings.DriverName.value_or("") != "mysql") return;
  auto db = platform::mysql::Pool::Open(cfg.SqlSettings.DataSource.value_or(""));
  if (!db) stdlog::Fatal(db.error());

  NewUser u;
  // Sign-in lower-cases what is typed, so the stored address must be lower case too.
  u.Email = utils::LowerCase(f.email);
  u.Role = f.role;
  u.Password = *hash;
  u.Username = f.username;
  u.Name = f.firstname;
  u.LastName = f.lastname;
  // Every account made here gets a 24-hour clock and an unlimited quota.
  u.ClockDisplay = "24h";
  u.Quota = "Unlimited";
  sqlstore::userRepository users(*db);
  auto created = users.InsertUser(u);
  if (!created) stdlog::Fatal(created.error().detail);
  // The photo uses the ID the insert returned, so it runs only after a successful insert.
  CreatePhoto(*app, created->ID, f.firstname);
  (*db)->Close();
}

}  // namespace

void AddUserCmd(CLI::App& root) {
  auto* user = root.add_subcommand("user", "User management");
  PrintHelpWhenBare(*user);
  auto* create = user->add_subcommand("create", "Create user");
  create->footer(
      "Example:\n  user create --email user@example.com --username userexample --password "
      "'Password1!' --firstname Name --lastname Last --role [system_user/system_admin]");
  // Shared so the option targets stay alive until the callback runs.
  auto f = std::make_shared<UserFlags>();
  create->add_option("--username", f->username, "Required. Username for the new user account.")
      ->required();
  create->add_option("--email", f->email, "Required. The email address for the new user account.")
      ->required();
  create->add_option("--password", f->password, "Required. The password for the new user account.")
      ->required();
  create->add_option("--firstname", f->firstname, "Required. The first name for the new user account.")
      ->required();
  create->add_option("--lastname", f->lastname, "Required. The last name for the new user account.")
      ->required();
  create->add_option("--role", f->role, "Required. Role for user [system_user/system_admin]")
      ->required();
  create->callback([f] { createUser(*f); });
}

}  // namespace orvalis::cmd
