// The storage-node commands end to end: the built executable in a scratch working directory
// against the test MariaDB and Redis.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/mysql/pool.h"
#include "support/process.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace orvalis::testing;

namespace {

// Keeps only the permission bits. The result of stat is not checked, so a missing path reads as 0
// from the zeroed struct.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class StorageCommandsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch directory with its own config and the source migrations, and
  // `migrate up` must succeed before any command runs.
  void SetUp() override {
    const fs::path wd = dir_.path();
    fs::create_directories(wd / "config");
    // A symlink, so the binary finds the migrations relative to its working directory.
    fs::create_directory_symlink(fs::path(ORVALIS_SOURCE_DIR) / "migrations", wd / "migrations");
    // Points the binary at the test database and Redis.
    std::ofstream(wd / "config" / "config.json")
        << R"({"SqlSettings":{"DataSource":")" << db_.DataSource()
        << R"(","DriverName":"mysql"},"RedisSettings":{"Address":")" << RedisAddress() << R"("}})";
    ASSERT_EQ(run({"migrate", "up"}).status, 0);
  }

  // Prepends the built binary and runs it in the scratch directory, with a limit of 120 seconds.
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), OrvalisBinary());
    return RunProcess(args, dir_.str(), std::chrono::seconds(120));
  }

  ProcessResult createLocal(const std::string& name, const std::string& path) {
    return run(
        {"storage", "create", "local", "--name", name, "--path", path, "--description", "d"});
  }

  fs::path storageJson() const { return dir_.path() / "config" / "storage.json"; }

  boost::json::array nodes() const {
    const std::string text = ReadFile(storageJson());
    // An empty file counts as no nodes, so tests can read the list before anything is written.
    if (text.empty()) return {};
    return boost::json::parse(text).as_array();
  }

  std::int64_t count(const std::string& sql, const platform::mysql::Params& params = {}) {
    auto row = db_.Pool()->QueryOne(sql, params);
    // Gives -1 when no row comes back, which differs from a count of 0.
    return row ? row->Int64(0) : -1;
  }

  TempDir dir_{"ovstorage"};
  TestDatabase db_;
};

TEST_F(StorageCommandsTest, CreateLocalWritesTheNodeItsRowItsRootAndItsDirectory) {
  auto r = createLocal("files", "data/files");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto list = nodes();
  ASSERT_EQ(list.size(), 1u);
  const auto& node = list[0].as_object();
  const std::string id(node.at("ID").as_string());
  // Node IDs are 32 characters long.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(node.at("Type").as_string(), "local");
  EXPECT_EQ(node.at("Directory").as_string(), "data/files");
  EXPECT_EQ(modeOf(storageJson()), 0600u);
  EXPECT_EQ(ReadFile(storageJson()).back(), ']');  // no line feed at the end
  EXPECT_TRUE(fs::is_directory(dir_.path() / "data" / "files"));
  // The file is 0600 and the node's directory 0700.
  EXPECT_EQ(modeOf(dir_.path() / "data" / "files"), 0700u);
  // The marker the start checks for names the node.
  EXPECT_EQ(ReadFile(dir_.path() / "data" / "files" / ".orvalis-node"), id + "\n");

  // A local node is stored with type 1, under its ID and its name as the title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_storage WHERE id = ? AND title = ? AND type = 1",
                  {id, "files"}),
            1);
  // Each node gets a root row of type cloud#drive with no owner and no parent, whose path is the
  // node's directory and whose name and display name are the node's name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache WHERE storage = ? AND type = 'cloud#drive' AND "
                  "owner = '' AND parent = '' AND path = ? AND name = ? AND displayname = ?",
                  {id, "data/files", "files", "files"}),
            1);

  // A second node on the same path fails with exit status 1, the message goes to stdout, and
  // neither the file nor the table changes.
  auto again = createLocal("other", "data/files");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("this path is already in use"), std::string::npos) << again.out;
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_storage"), 1);
}

TEST_F(StorageCommandsTest, CreateS3KeepsEveryFieldAndTheSslSwitch) {
  auto r = run({"storage", "create", "s3", "--path", "prefix", "--name", "bucket", "--endpoint",
                "127.0.0.1:9", "--accesskey", "AK", "--secretkey", "S/K+", "--ssl=false",
                "--bucket", "b1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto list = nodes();
  ASSERT_EQ(list.size(), 1u);
  const auto& node = list[0].as_object();
  EXPECT_EQ(node.at("Type").as_string(), "s3");
  EXPECT_EQ(node.at("Directory").as_string(), "prefix");
  EXPECT_EQ(node.at("Endpoint").as_string(), "127.0.0.1:9");
  EXPECT_EQ(node.at("AccessKeyID").as_string(), "AK");
  EXPECT_EQ(node.at("SecretAccessKey").as_string(), "S/K+");
  EXPECT_FALSE(node.at("SSL").as_bool());
  EXPECT_EQ(node.at("Bucket").as_string(), "b1");
  // An S3 node's path is a prefix; no local directory is made for it.
  EXPECT_FALSE(fs::exists(dir_.path() / "prefix"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_storage WHERE type = 2"), 1);

  // "--ssl true|false" as the help writes it, and a bare --ssl as true; leaving it out, or a
  // value that is no boolean, is a parser error.
  const struct {
    std::vector<std::string> ssl;
    bool want;
  } cases[] = {{{"--ssl", "true"}, true}, {{"--ssl", "false"}, false}, {{"--ssl"}, true}};
  // Counts the node made above; each case must append exactly one more.
  std::size_t made = 1;
  for (const auto& c : cases) {
    std::vector<std::string> args{"storage",     "create", "s3", "--path", "p", "--name",
                                  "n",           "--endpoint", "e", "--accesskey", "a",
                                  "--secretkey", "s"};
    args.insert(args.end(), c.ssl.begin(), c.ssl.end());
    args.insert(args.end(), {"--bucket", "b"});
    auto r2 = run(args);
    ASSERT_EQ(r2.status, 0) << c.ssl.back() << r2.out << r2.err;
    ASSERT_EQ(nodes().size(), ++made);
    // The new node is appended at the end of the list.
    EXPECT_EQ(nodes()[made - 1].at("SSL").as_bool(), c.want) << c.ssl.back();
  }
  for (const std::vector<std::string>& ssl :
       {std::vector<std::string>{}, std::vector<std::string>{"--ssl", "maybe"}}) {
    std::vector<std::string> args{"storage", "create", "s3", "--path", "p3", "--name", "n",
                                  "--endpoint", "e", "--accesskey", "a", "--secretkey", "s",
                                  "--bucket", "b"};
    args.insert(args.end(), ssl.begin(), ssl.end());
    // Both the missing switch and "maybe" fail before anything is written, so the count stays at
    // `made`.
    EXPECT_EQ(run(args).status, 1);
  }
  EXPECT_EQ(nodes().size(), made);
}

TEST_F(StorageCommandsTest, ListAlignsColumnsWithTabs) {
  auto empty = run({"storage", "list"});
  EXPECT_EQ(empty.status, 0);
  // With no nodes, only the header is printed.
  EXPECT_EQ(empty.out, "id\tdirectory\ttype\n");

  std::ofstream(storageJson(), std::ios::trunc)
      << R"([{"ID":"0123456789abcdef0123456789abcdef","Type":"local","Directory":"data/files"},)"
      << R"({"ID":"short","Type":"s3","Directory":""}])";
  auto r = run({"storage", "list"});
  EXPECT_EQ(r.status, 0);
  // Columns are padded with tabs as if tab stops fell every eight characters: the 32-character ID
  // reaches column 40 with one tab, so "id" and "short" need five; the empty directory needs two
  // to reach the 16 that "directory" reaches with one.
  EXPECT_EQ(r.out,
            "id\t\t\t\t\tdirectory\ttype\n"
            "0123456789abcdef0123456789abcdef\tdata/files\tlocal\n"
            "short\t\t\t\t\t\t\ts3\n");
}

TEST_F(StorageCommandsTest, DeleteRemovesTheRowsAndOnlyASafeLocalDirectory) {
  ASSERT_EQ(createLocal("files", "data/files").status, 0);
  const std::string id(nodes()[0].at("ID").as_string());
  std::ofstream(dir_.path() / "data" / "files" / "blob") << "bytes";
  fs::create_directories(dir_.path() / "outside");
  std::ofstream(dir_.path() / "outside" / "keep") << "keep";
  // A link inside the node's directory to a directory outside it, which deleting must not follow.
  fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "data" / "files" / "link");

  // An unknown ID changes nothing and succeeds.
  const std::string before = ReadFile(storageJson());
  // An unknown ID succeeds and leaves the file unchanged byte for byte.
  ASSERT_EQ(run({"storage", "delete", "--id", "unknown"}).status, 0);
  EXPECT_EQ(ReadFile(storageJson()), before);

  // The --id=value form works as well as the separate value.
  auto r = run({"storage", "delete", "--id=" + id});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(nodes().empty());
  // Deleting the last node leaves "[]" and not an empty file.
  EXPECT_EQ(ReadFile(storageJson()), "[]");
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "files"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "keep"));  // links are not followed
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_storage"), 0);

  // Nodes whose directory names the working directory, its parent or nothing leave the file
  // but keep what is on disk; an S3 node never touches a local directory of that name.
  std::ofstream(storageJson(), std::ios::trunc)
      << R"([{"ID":"dot","Type":"local","Directory":"."},)"
      << R"({"ID":"up","Type":"local","Directory":"data/.."},)"
      << R"({"ID":"empty","Type":"local","Directory":""},)"
      << R"({"ID":"cwd","Type":"local","Directory":")" << dir_.str() << R"(/"},)"
      << R"({"ID":"s3","Type":"s3","Directory":"outside","Endpoint":"127.0.0.1:9"}])";
  for (const char* node : {"dot", "up", "empty", "cwd", "s3"}) {
    EXPECT_EQ(run({"storage", "delete", "--id", node}).status, 0) << node;
  }
  EXPECT_TRUE(nodes().empty());
  // config.json still existing shows the working directory itself was not removed.
  EXPECT_TRUE(fs::exists(dir_.path() / "config" / "config.json"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "keep"));
}

TEST_F(StorageCommandsTest, AFileThatDoesNotDecodeIsNeverOverwritten) {
  // The closing bracket is missing, so the text does not decode as JSON.
  const std::string broken = R"([{"ID":"n1","Type":"local","Directory":"data/x"})";
  std::ofstream(storageJson(), std::ios::trunc) << broken;
  // Both create and delete fail with status 1, before any row, directory or file write.
  EXPECT_EQ(createLocal("files", "data/new").status, 1);
  EXPECT_EQ(run({"storage", "delete", "--id", "n1"}).status, 1);
  EXPECT_EQ(ReadFile(storageJson()), broken);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_storage"), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "new"));
  // Listing counts it as empty.
  EXPECT_EQ(run({"storage", "list"}).out, "id\tdirectory\ttype\n");
}

}  // namespace
