// The migration runner on a fresh database: order, idempotence, dirty versions and the
// project's own migrations directory.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/migrate/migrate.h"
#include "support/services.h"
#include "support/temp_dir.h"

using platform::migrate::Outcome;
using platform::migrate::Runner;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<orvalis::testing::TestDatabase>();
    auto pool = platform::mysql::Pool::Open(db_->DataSource("multiStatements=true"));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  void write(const std::string& name, const std::string& sql) {
    std::ofstream(dir_.path() / name) << sql;
  }

  std::vector<std::string> tables() {
    auto rows = pool_->Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
        "ORDER BY table_name");
    std::vector<std::string> out;
    for (const auto& r : *rows) {
      out.push_back(r.Text(0));
    }
    return out;
  }

  // Links the files of `all` up to `version` into subset_, so a run stops there.
  void linkFilesUpTo(const std::vector<platform::migrate::Migration>& all,
                        std::int64_t version) {
    for (const auto& m : all) {
      if (m.Version > version || m.Up.empty()) continue;
      const auto link = subset_.path() / m.Up.filename();
      if (!std::filesystem::exists(link)) std::filesystem::create_symlink(m.Up, link);
    }
  }

  std::unique_ptr<orvalis::testing::TestDatabase> db_;
  platform::mysql::PoolPtr pool_;
  orvalis::testing::TempDir dir_{"migrations"};
  orvalis::testing::TempDir subset_{"migrations-subset"};
};

TEST_F(MigrateTest, AppliesPendingFilesInOrderAndThenNothing) {
  // 10 sorts before 2 as text: the order must be numeric. Each file depends on the one before.
  write("1_a.up.sql", "CREATE TABLE a (id INT);\nINSERT INTO a VALUES (1);");
  write("2_b.up.sql", "CREATE TABLE b (id INT); INSERT INTO b SELECT id FROM a;");
  write("10_c.up.sql", "CREATE TABLE c (id INT); INSERT INTO c SELECT id FROM b;");
  write("10_c.down.sql", "DROP TABLE c;");
  write("11_empty.up.sql", "  \n");
  Runner runner(pool_);

  auto first = runner.Up(dir_.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outcome, Outcome::Applied);
  EXPECT_EQ(first->From, 0);
  EXPECT_EQ(first->To, 11);
  EXPECT_EQ(tables(), (std::vector<std::string>{"a", "b", "c", "schema_migrations"}));

  auto second = runner.Up(dir_.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, Outcome::NoChange);
  EXPECT_EQ(second->To, 11);

  // A new file later is the only one applied.
  write("12_d.up.sql", "CREATE TABLE d (id INT);");
  auto third = runner.Up(dir_.path());
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->From, 11);
  EXPECT_EQ(third->To, 12);
  auto version = runner.Version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Version, 12);
  EXPECT_FALSE(version->Dirty);
  auto rows = pool_->QueryOne("SELECT COUNT(*) FROM schema_migrations");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int64(0), 1);
}

TEST_F(MigrateTest, AFailingFileLeavesItsVersionDirtyAndTheNextRunFinishesIt) {
  write("1_ok.up.sql", "CREATE TABLE ok1 (id INT);");
  // The error is in the second statement of the text: it must not be lost.
  write("2_bad.up.sql",
        "CREATE TABLE IF NOT EXISTS ok2 (id INT);\nINSERT INTO no_such_table VALUES (1);");
  write("3_later.up.sql", "CREATE TABLE later (id INT);");
  Runner runner(pool_);

  auto failed = runner.Up(dir_.path());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("2_bad.up.sql"), std::string::npos) << failed.error();
  auto version = runner.Version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Version, 2);
  EXPECT_TRUE(version->Dirty);
  EXPECT_EQ(tables(), (std::vector<std::string>{"ok1", "ok2", "schema_migrations"}));
  auto check = runner.Check(dir_.path());
  ASSERT_FALSE(check);
  EXPECT_NE(check.error().find("dirty"), std::string::npos) << check.error();

  // Still failing, the file is run again (never skipped) and the version stays dirty.
  auto again = runner.Up(dir_.path());
  ASSERT_FALSE(again);
  EXPECT_TRUE(runner.Version()->Dirty);

  // Once the file can run, the next run finishes it and goes on.
  write("2_bad.up.sql", "CREATE TABLE IF NOT EXISTS ok2 (id INT);");
  auto finished = runner.Up(dir_.path());
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->To, 3);
  EXPECT_FALSE(runner.Version()->Dirty);
  EXPECT_EQ(tables(), (std::vector<std::string>{"later", "ok1", "ok2", "schema_migrations"}));
  EXPECT_TRUE(runner.Check(dir_.path()));
}

TEST_F(MigrateTest, ASchemaOlderThanTheFilesIsNotReady) {
  write("1_a.up.sql", "CREATE TABLE a (id INT);");
  Runner runner(pool_);
  ASSERT_TRUE(runner.Up(dir_.path()));
  EXPECT_TRUE(runner.Check(dir_.path()));
  write("2_b.up.sql", "CREATE TABLE b (id INT);");
  auto check = runner.Check(dir_.path());
  ASSERT_FALSE(check);
  EXPECT_NE(check.error().find("older"), std::string::npos) << check.error();
}

// A kill can land after any file's statements ran and before its version was marked clean:
// every one of the project's files must then run a second time over its own result.
TEST_F(MigrateTest, EveryProjectMigrationRunsAgainOverItsOwnResult) {
  const auto dir = std::filesystem::path(ORVALIS_SOURCE_DIR) / "migrations";
  auto source = platform::migrate::ReadSource(dir);
  ASSERT_TRUE(source) << source.error();
  Runner runner(pool_);
  for (const auto& m : *source) {
    if (m.Up.empty()) continue;
    // Apply up to this file, then mark it dirty as a killed run leaves it.
    linkFilesUpTo(*source, m.Version);
    ASSERT_TRUE(runner.Up(subset_.path())) << m.Name;
    ASSERT_TRUE(pool_->Exec("UPDATE schema_migrations SET dirty = 1"));
    auto rerun = runner.Up(subset_.path());
    ASSERT_TRUE(rerun) << m.Up.filename() << ": " << rerun.error();
    EXPECT_FALSE(runner.Version()->Dirty) << m.Name;
  }
  EXPECT_TRUE(runner.Check(dir));
}

TEST_F(MigrateTest, AMissingDirectoryIsAnError) {
  Runner runner(pool_);
  auto r = runner.Up(dir_.path() / "absent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not exist"), std::string::npos);
}

TEST_F(MigrateTest, ProjectMigrationsApplyCleanlyWithTheirColumnOrders) {
  Runner runner(pool_);
  auto r = runner.Up(std::filesystem::path(ORVALIS_SOURCE_DIR) / "migrations");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, Outcome::Applied);

  // Stores insert and read by position: the order of the columns is part of the contract.
  const std::map<std::string, std::string> want = {
      {"users",
       "id,email,role,password,storage,username,name,lastname,quota,photo,timezone,mfa_active,"
       "mfa_secret,created,deactivated_at,mfa_pending_secret,mfa_last_step"},
      {"roles", "id,name,displayname,description,permissions,created,updated"},
      {"preferences", "user_id,category,name,value"},
      {"password_resets", "id,user_id,token,created"},
      {"projects", "id,title,description,properties,start_date,end_date,created"},
      {"project_members", "id,user_id,project_id,role,date_joined"},
      {"project_folders", "id,title,owner,parent_id,properties,created"},
      {"project_folder_entries", "id,folder_id,project_id,user_id,created,updated"},
      {"project_tasks",
       "id,type,parent_id,project_id,title,description,file_ids,depends,start_date,end_date,"
       "created_by,assigned_to,status,updated,created,trash"},
      {"project_trash", "id,user_id,item_id,created"},
  };
  for (const auto& [table, columns] : want) {
    auto row = pool_->QueryOne(
        "SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position SEPARATOR ',') "
        "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ?",
        {table});
    ASSERT_TRUE(row) << row.error().detail;
    EXPECT_EQ(row->Text(0), columns) << table;
  }

  // The keys the stores rely on.
  const std::string tz = R"({"automaticTimezone":"Europe/Helsinki"})";
  const std::string insertUser =
      "INSERT INTO users VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  ASSERT_TRUE(pool_->Exec(insertUser, {"u1", "a@x.org", "system_user", "h", "ann", "ann", "Ann",
                                       "A", "Unlimited", "", tz, false, "", 1, 0, "", 0}));
  auto sameEmail = pool_->Exec(insertUser, {"u2", "a@x.org", "", "h", "bob", "bob", "", "", "",
                                            "", tz, false, "", 1, 0, "", 0});
  ASSERT_FALSE(sameEmail);
  EXPECT_EQ(sameEmail.error().kind, orvalis::StoreError::Kind::Conflict);
  const std::string upsert =
      "INSERT INTO preferences (user_id, category, name, value) VALUES (?, ?, ?, ?) "
      "ON DUPLICATE KEY UPDATE value = ?";
  ASSERT_TRUE(pool_->Exec(upsert, {"u1", "display_settings", "clock_display", "12h", "12h"}));
  ASSERT_TRUE(pool_->Exec(upsert, {"u1", "display_settings", "clock_display", "24h", "24h"}));
  auto prefs = pool_->Query("SELECT value FROM preferences WHERE user_id = ?", {"u1"});
  ASSERT_TRUE(prefs);
  ASSERT_EQ(prefs->size(), 1u);
  EXPECT_EQ((*prefs)[0].Text(0), "24h");

  // IDs compare exactly: "U1" is another row.
  auto other = pool_->Query("SELECT id FROM users WHERE id = ?", {"U1"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}
