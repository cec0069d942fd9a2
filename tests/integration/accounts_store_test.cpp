// The users and roles repositories on a migrated database, and the start-up role repair.
#include <filesystem>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "app/app.h"
#include "store/sqlstore/password_reset_store.h"
#include "store/sqlstore/role_store.h"
#include "store/sqlstore/user_store.h"
#include "support/services.h"

using namespace orvalis;
using orvalis::testing::TestDatabase;

namespace {

// Each test gets a freshly migrated database from TestDatabase, with user and role repositories
// built on its connection pool, so all of them see the same rows.
class AccountsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Migration has to succeed before any repository is built; ASSERT_TRUE inside SetUp keeps the
    // test body from running on an unmigrated schema.
    auto migrated = db_.Migrate();
    ASSERT_TRUE(migrated) << migrated.error();
    users_ = std::make_shared<sqlstore::userRepository>(db_.Pool());
    roles_ = std::make_shared<sqlstore::roleRepository>(db_.Pool());
  }

  // Fills every NewUser field with fixed values except the username and email the caller passes,
  // so accounts differ only in those two; a failed insert is reported as a non-fatal expectation.
  User insert(const std::string& username, const std::string& email) {
    NewUser n;
    n.Email = email;
    n.Role = "system_user";
    n.Password = "$2b$04$hash";
    n.Username = username;
    n.Name = "N";
    n.LastName = "L";
    n.ClockDisplay = "24h";
    n.Quota = "10 GB";
    auto u = users_->InsertUser(n);
    EXPECT_TRUE(u) << u.error().detail;
    return *u;
  }

  // Declared before the repositories, so it is destroyed after them.
  TestDatabase db_;
  std::shared_ptr<sqlstore::userRepository> users_;
  std::shared_ptr<sqlstore::roleRepository> roles_;
};

TEST_F(AccountsStoreTest, InsertedUserReadsBackWithDefaults) {
  const User made = insert("ann", "ann@example.org");
  // The User returned by InsertUser already has Storage equal to the username but no Timezone; the
  // timezone appears only on the read path below.
  EXPECT_EQ(made.Storage, "ann");
  EXPECT_FALSE(made.Timezone);

  auto found = users_->FindUserByID(made.ID);
  ASSERT_TRUE(found && *found);
  const User& u = **found;
  EXPECT_EQ(u.Email, "ann@example.org");
  EXPECT_EQ(u.Photo, "");
  EXPECT_FALSE(u.MfaActive);
  EXPECT_EQ(u.DeactivatedAt, 0);
  EXPECT_GT(u.Created, 0);
  ASSERT_TRUE(u.Timezone);
  // A fresh account reads back with the automatic timezone "Europe/Helsinki", and GetTimezone
  // returns it because no manual choice is stored.
  EXPECT_EQ(u.Timezone->at("automaticTimezone"), "Europe/Helsinki");
  EXPECT_EQ(u.GetTimezone(), "Europe/Helsinki");

  // The client form never carries the hidden fields.
  const std::string json = boost::json::serialize(ToJson(u));
  // Both spellings of the secret's key and the stored password's prefix are searched, so a hidden
  // value would be caught under any key name it might be written with.
  for (const char* hidden : {"password", "storage", "mfa_secret", "MfaSecret", "created", "$2b$"}) {
    EXPECT_EQ(json.find(hidden), std::string::npos) << hidden << " in " << json;
  }
  // rfind at position 0 can only match at the start, so this checks that the serialized object
  // begins with its id key.
  EXPECT_EQ(json.rfind("{\"id\":", 0), 0u) << json;
}

// A second-factor step is recorded only when it is later than the last one; a kept-aside
// secret becomes the active one only while it is still the one confirmed.
TEST_F(AccountsStoreTest, SecondFactorStepsAndPendingSecret) {
  const User u = insert("mia", "mia@example.org");
  struct Case {
    std::int64_t step;
    bool recorded;
  };
  // Step 5 is new and recorded; 5 again and then 4 are not later than the last recorded 5 and are
  // refused; 6 is recorded, which leaves MfaLastStep at 6 as checked below.
  for (const Case c : {Case{5, true}, Case{5, false}, Case{4, false}, Case{6, true}}) {
    auto used = users_->UseMfaStep(u, c.step);
    ASSERT_TRUE(used) << used.error().detail;
    EXPECT_EQ(*used, c.recorded) << c.step;
  }
  ASSERT_TRUE(users_->UpdateMfaSecret(u, "OLDSECRET"));
  ASSERT_TRUE(users_->UpdateMfaPendingSecret(u, "NEWSECRET"));
  // A confirmation naming a secret other than the pending one returns false and leaves both the
  // active and the pending secret as they were.
  EXPECT_FALSE(*users_->ConfirmMfaPendingSecret(u, "OTHER"));
  auto found = users_->FindUserByID(u.ID);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->MfaSecret, "OLDSECRET");
  EXPECT_EQ((*found)->MfaPendingSecret, "NEWSECRET");
  EXPECT_EQ((*found)->MfaLastStep, 6);
  // The matching secret moves into MfaSecret and clears the pending one, so a second identical
  // confirmation finds nothing pending and returns false.
  EXPECT_TRUE(*users_->ConfirmMfaPendingSecret(u, "NEWSECRET"));
  EXPECT_FALSE(*users_->ConfirmMfaPendingSecret(u, "NEWSECRET"));
  found = users_->FindUserByID(u.ID);
  EXPECT_EQ((*found)->MfaSecret, "NEWSECRET");
  EXPECT_EQ((*found)->MfaPendingSecret, "");
}

// A link is consumed by one delete only; removing an account's links leaves other accounts'.
TEST_F(AccountsStoreTest, LinksAreConsumedOnce) {
  // The reset-link repository uses the same pool, so its rows can belong to the accounts inserted
  // below.
  sqlstore::passwordResetRepository links(db_.Pool());
  const User a = insert("lia", "lia@example.org"), b = insert("lou", "lou@example.org");
  ASSERT_TRUE(links.Create(a, "digest-a1"));
  ASSERT_TRUE(links.Create(a, "digest-a2"));
  ASSERT_TRUE(links.Create(b, "digest-b1"));
  // Consume reports true only for the delete that removed the row; the repeat finds nothing.
  EXPECT_TRUE(*links.Consume("digest-a1"));
  EXPECT_FALSE(*links.Consume("digest-a1"));
  // Removing user a's links takes a2 with it, while b's link stays readable.
  ASSERT_TRUE(links.DeleteForUser(a.ID));
  EXPECT_FALSE(links.Get("digest-a2"));
  EXPECT_TRUE(links.Get("digest-b1"));
}

// Each lookup that matches nothing still succeeds, but each reports it differently: an empty User,
// an empty optional, an empty list, and an update of an unknown ID that returns true.
TEST_F(AccountsStoreTest, LookupsThatFindNothing) {
  auto byEmail = users_->FindByEmail("nobody@example.org");
  ASSERT_TRUE(byEmail);
  EXPECT_EQ(byEmail->ID, "");
  EXPECT_EQ(byEmail->Email, "");
  auto byID = users_->FindUserByID("");
  ASSERT_TRUE(byID);
  EXPECT_FALSE(*byID);
  auto none = users_->FindUsers({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(users_->UpdateName("missing-id", "a", "b").value());
}

TEST_F(AccountsStoreTest, FailedPreferenceRowLeavesNoAccount) {
  // Without the preferences table, InsertUser's preference write fails; a user count of zero shows
  // that the users row was not left behind either.
  ASSERT_TRUE(db_.Pool()->Exec("DROP TABLE preferences"));
  NewUser n;
  n.Email = "c@example.org";
  n.Username = "c";
  EXPECT_FALSE(users_->InsertUser(n));
  EXPECT_EQ(db_.Pool()->QueryOne("SELECT COUNT(*) FROM users").value().Int64(0), 0);
}

TEST_F(AccountsStoreTest, DeactivateToggles) {
  const User u = insert("bob", "bob@example.org");
  // The second argument is the current DeactivatedAt: 0 sets a new timestamp and returns it, and
  // passing that timestamp back clears the field and returns 0.
  const auto on = users_->DeactivateUser(u.ID, 0);
  ASSERT_TRUE(on);
  EXPECT_GT(*on, 0);
  EXPECT_EQ(users_->FindUserByID(u.ID).value()->DeactivatedAt, *on);
  EXPECT_EQ(users_->DeactivateUser(u.ID, *on).value(), 0);
  EXPECT_EQ(users_->FindUserByID(u.ID).value()->DeactivatedAt, 0);
}

TEST_F(AccountsStoreTest, ListsCarryEachRowsOwnTimezone) {
  const User a = insert("a", "a@example.org");
  const User b = insert("b", "b@example.org");
  // The stored timezone is raw JSON text whose values are strings, "false" included; with the
  // automatic choice off, GetTimezone returns the manual zone.
  ASSERT_TRUE(users_->UpdateTimezone(b.ID, R"({"useAutomaticTimezone":"false","manualTimezone":"Asia/Tokyo"})"));
  auto all = users_->FindUsers({a.ID, b.ID});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const User& u : *all) {
    EXPECT_EQ(u.GetTimezone(), u.ID == b.ID ? "Asia/Tokyo" : "Europe/Helsinki");
  }
  // A timezone that is not an object of texts fails the read rather than guessing.
  ASSERT_TRUE(users_->UpdateTimezone(a.ID, "[1]"));
  // GetUsers reads every account, so one unreadable row fails the whole list.
  EXPECT_FALSE(users_->GetUsers());
}

TEST_F(AccountsStoreTest, RoleRepairKeepsNamesAndRestoresLists) {
  App app;
  app.Store.Roles = roles_;
  // The first run on an empty table inserts the two built-in roles.
  doRolePermissionsMigration(app);  // empty table: both built-ins inserted
  auto all = roles_->GetAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);

  // Change an admin row by hand and add a second "system_user" row.
  Role admin = roles_->GetByName("system_admin").value();
  admin.DisplayName = "Chief";
  admin.Permissions = {"create_files"};
  ASSERT_TRUE(roles_->Save(admin));
  // An extra row with an empty ID and the name "system_user", so two rows now share that name.
  ASSERT_TRUE(roles_->Save(Role{"", "system_user", "dup", "dup", {""}, 0, 0}));

  doRolePermissionsMigration(app);
  const std::vector<Role> repaired = roles_->GetAll().value();
  const std::vector<Role> builtIn = BuiltInRoles();
  for (const Role& r : repaired) {
    // The expectations take the user role's list from index 0 of BuiltInRoles and the admin role's
    // from index 1; every row, the duplicate included, gets its built-in permission list back.
    const auto& want = r.Name == "system_admin" ? builtIn[1].Permissions : builtIn[0].Permissions;
    EXPECT_EQ(r.Permissions, want) << r.Name;
    if (r.Name == "system_admin") {
      // The repair restores permissions only, so the hand-edited display name survives.
      EXPECT_EQ(r.DisplayName, "Chief");
    }
  }
  // Three rows remain: the duplicate is repaired but not removed.
  EXPECT_EQ(repaired.size(), 3u);

  User u;
  // The Role field is read as space-separated names, and any one of them can grant the permission:
  // "guest system_admin" grants create_users, while an unknown or empty field grants nothing.
  for (const auto& [field, perm, want] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"system_user", "upload_files", true},
           {"system_user", "create_users", false},
           {"guest system_admin", "create_users", true},
           {"unknown", "create_files", false},
           {"", "create_files", false}}) {
    u.Role = field;
    EXPECT_EQ(RolesGrantPermission(app, u, perm), want) << field << " " << perm;
  }
  // IsSystemAdmin compares the whole field, so the two-name field that grants admin permissions
  // above is not an administrator here.
  EXPECT_FALSE(IsSystemAdmin("guest system_admin"));
  EXPECT_TRUE(IsSystemAdmin("system_admin"));
}

}  // namespace
