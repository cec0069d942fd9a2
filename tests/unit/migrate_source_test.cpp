// Reading a migration directory: names, order, duplicates and a missing directory.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/migrate/migrate.h"
#include "support/temp_dir.h"

using platform::migrate::ReadSource;

namespace {

// Creates or truncates the file with a one-statement body; the checks below look only at which
// names are read and how.
void touch(const std::filesystem::path& p) {
  std::ofstream(p) << "SELECT 1;";
}

}  // namespace

// Of these names only five versions survive: 000001 reads as 1, both files of 2 join, 3 keeps the
// dots inside its name, 6 has only a down file and 10 sorts after them by number, not text.
// README.md, x_bad, 4_sideways, 5_five.left and the two minus names give no version.
TEST(MigrateSourceTest, ReadsNumberedFilesInNumericOrder) {
  orvalis::testing::TempDir dir("migsrc");
  for (const char* name : {"10_ten.up.sql", "2_two.up.sql", "2_two.down.sql", "000001_one.up.sql",
                           "3_with.dots.in.name.up.sql", "README.md", "x_bad.up.sql",
                           "4_sideways.sql", "5_five.left.sql", "6_six.down.sql",
                           "-0_minus.up.sql", "-000_minus.down.sql"}) {
    touch(dir.path() / name);
  }
  // A directory with a migration-shaped name; no version 7 in the result shows that only files are
  // read.
  std::filesystem::create_directory(dir.path() / "7_dir.up.sql");
  auto got = ReadSource(dir.path());
  ASSERT_TRUE(got) << got.error();
  std::vector<std::int64_t> versions;
  for (const auto& m : *got) {
    versions.push_back(m.Version);
  }
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3, 6, 10}));
  // Index 1 is version 2, the one with both an up and a down file, so both paths land on one
  // entry.
  EXPECT_EQ((*got)[1].Name, "two");
  EXPECT_EQ((*got)[1].Down.filename(), "2_two.down.sql");
  EXPECT_EQ((*got)[2].Name, "with.dots.in.name");
  // Version 6 sits at index 3 with only a down file, so its Up path stays empty rather than the
  // version being dropped.
  EXPECT_TRUE((*got)[3].Up.empty());  // only a down file
}

// The up file names a migration even when its name is empty and the down file, listed first
// or not, has one.
TEST(MigrateSourceTest, TheUpFileNamesTheMigration) {
  orvalis::testing::TempDir dir("migsrc");
  for (int v = 1; v <= 8; ++v) {
    touch(dir.path() / (std::to_string(v) + "_.up.sql"));
    touch(dir.path() / (std::to_string(v) + "_undo.down.sql"));
  }
  auto got = ReadSource(dir.path());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 8u);
  for (const auto& m : *got) {
    EXPECT_EQ(m.Name, "") << m.Version;
    EXPECT_FALSE(m.Up.empty() || m.Down.empty()) << m.Version;
  }
}

TEST(MigrateSourceTest, RefusesTwoFilesForOneVersionAndMissingDirectory) {
  orvalis::testing::TempDir dir("migsrc");
  touch(dir.path() / "1_a.up.sql");
  // 01 and 1 parse to the same number, so two files clash by version even though their names
  // differ.
  touch(dir.path() / "01_b.up.sql");
  auto dup = ReadSource(dir.path());
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("version 1"), std::string::npos);

  // A path under the temporary directory that was never created.
  auto missing = ReadSource(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos);
}
