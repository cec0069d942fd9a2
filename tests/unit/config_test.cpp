// Loading, completing and rewriting config/config.json.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/fs/stale_temps.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using orvalis::NewConfigIn;
using orvalis::WriteFileAtomic;
using orvalis::testing::ReadFile;
using orvalis::testing::WriteFile;

namespace {

// Keeps only the nine permission bits of st_mode, so a regular owner-only file (0100600) gives
// 0600. Because st starts zeroed, a path that cannot be stat'd gives 0.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Each test gets its own directory, named after the process id and the test name, so two runs of
// the binary or two tests never share config files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovcfg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers from an earlier run with the same pid and test name are cleared before the
    // directory is made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "config.json"; }
  fs::path dir_;
};

// The exact text a fresh load writes, byte for byte, including the four-space indent, the key
// order and the lower-case AppearanceSettings keys. Any change to a default or to the writer's
// layout must be mirrored here.
constexpr std::string_view kDefaults = R"({
    "ServerSettings": {
        "SiteURL": "http://localhost:3000",
        "Port": "3000",
        "SessionLengthInDays": "30",
        "TlsCertFile": "",
        "TlsKeyFile": "",
        "BindAddress": "",
        "TrustedProxies": ""
    },
    "EmailSettings": {
        "SMTPUsername": "",
        "SMTPPassword": "",
        "SMTPServer": "",
        "SMTPPort": "",
        "ConnectionSecurity": "TLS",
        "EnableSMTPAuth": true
    },
    "PasswordSettings": {
        "PasswordMinLength": 8,
        "UpperLowerCharacters": true,
        "NumericCharacters": true,
        "SpecialCharacters": true
    },
    "AppearanceSettings": {
        "header": "Orvalis",
        "header_color": "#212121",
        "btn_color": "#7E57C2"
    },
    "SqlSettings": {
        "DataSource": "admin@tcp(localhost:3306)/orvalis",
        "DriverName": "mysql"
    },
    "FileSettings": {
        "Directory": "data/",
        "BrandDir": "data/brand/"
    },
    "OfficeSettings": {
        "Enable": false,
        "Callbacks": "http://localhost:3000",
        "Host": "http://localhost:8080",
        "Secret": "",
        "DocumentOrigins": [],
        "AllowPrivateAddresses": false,
        "ClockSkewSeconds": 60
    },
    "RedisSettings": {
        "Address": "localhost:6379",
        "Password": "",
        "Sentinels": [],
        "MasterName": "",
        "SentinelPassword": ""
    },
    "S3Settings": {
        "Endpoint": "",
        "AccessKeyID": "",
        "SecretAccessKey": "",
        "SSL": true,
        "Bucket": ""
    }
})";

// Running against an empty directory must produce config.json exactly equal to kDefaults, an empty
// storage.json, and mode 0600 on both files.
TEST_F(ConfigTest, EmptyDirectoryGetsBothFilesWithEveryDefault) {
  NewConfigIn(dir_.string());
  EXPECT_EQ(ReadFile(file()), kDefaults);
  EXPECT_EQ(ReadFile(dir_ / "storage.json"), "");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(dir_ / "storage.json"), 0600u);
}

// A value that is present is kept even when it is empty, and only an absent key or a null gets the
// default. Keys match without regard to case, and a whitespace-only file counts as an empty
// object.
TEST_F(ConfigTest, OnlyAbsentOrNullSettingsGetDefaults) {
  struct Case {
    std::string given;
    std::string port;
    bool smtpAuth;
    std::string header;
  };
  const Case cases[] = {
      {R"({"ServerSettings":{"Port":"8080"}})", "8080", true, "Orvalis"},
      {R"({"ServerSettings":{"Port":""}})", "", true, "Orvalis"},
      {R"({"ServerSettings":{"Port":null}})", "3000", true, "Orvalis"},
      {R"({"serversettings":{"port":"81"}})", "81", true, "Orvalis"},
      {R"({"EmailSettings":{"EnableSMTPAuth":false}})", "3000", false, "Orvalis"},
      {R"({"AppearanceSettings":{"HEADER":"Acme"}})", "3000", true, "Acme"},
      {"  \n", "3000", true, "Orvalis"},
  };
  // The same file is rewritten for each case, so every load starts from that case's text alone.
  for (const auto& c : cases) {
    WriteFile(file(), c.given);
    auto store = NewConfigIn(dir_.string());
    EXPECT_EQ(store.Config->ServerSettings.Port.value(), c.port) << c.given;
    EXPECT_EQ(store.Config->EmailSettings.EnableSMTPAuth.value(), c.smtpAuth) << c.given;
    // HeaderTitle is read from and written under the key "header", as the rewrite check below
    // shows.
    EXPECT_EQ(store.Config->AppearanceSettings.HeaderTitle.value(), c.header) << c.given;
    // The rewrite uses the exact keys and keeps what was given.
    const std::string text = ReadFile(file());
    // Whatever casing the input used ("port", "HEADER"), the rewrite spells keys as in kDefaults.
    EXPECT_NE(text.find("\"Port\": \"" + c.port + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"header\": \"" + c.header + "\""), std::string::npos) << text;
  }
}

// The Sentinels of RedisSettings are read without regard to case and written back as given;
// without them the Redis settings are those of a single server.
TEST_F(ConfigTest, RedisSentinelsAreReadAndKept) {
  // All-lower-case keys, plus one exact-case key, check that the Redis section is matched without
  // regard to case.
  WriteFile(file(), R"({"redissettings":{"sentinels":["10.0.0.1:26379","10.0.0.2:26379"],)"
                    R"("mastername":"site","SentinelPassword":"s3"}})");
  auto store = NewConfigIn(dir_.string());
  const auto& redis = store.Config->RedisSettings;
  EXPECT_EQ(redis.Sentinels.value(),
            (std::vector<std::string>{"10.0.0.1:26379", "10.0.0.2:26379"}));
  EXPECT_EQ(redis.MasterName.value(), "site");
  EXPECT_EQ(redis.SentinelPassword.value(), "s3");
  // Address was not given, so it keeps its default alongside the sentinels.
  EXPECT_EQ(redis.Address.value(), "localhost:6379");
  // The second load reads the file the first load rewrote, so this checks that the sentinel list
  // survives a round trip.
  auto again = NewConfigIn(dir_.string());
  EXPECT_EQ(again.Config->RedisSettings.Sentinels, redis.Sentinels);
  EXPECT_EQ(again.Config->RedisSettings.MasterName.value(), "site");
}

TEST_F(ConfigTest, UndecodableFileIsLeftByteForByte) {
  // These inputs are, in order: cut off mid-object, Port as a number where a string is expected, a
  // top-level array, and trailing text. Each one must leave the file untouched, log at error level
  // on stderr, and fall back to defaults.
  for (std::string_view bad : {"{\"ServerSettings\": {", "{\"ServerSettings\":{\"Port\":8080}}",
                               "[1,2]", "{} trailing"}) {
    WriteFile(file(), bad);
    testing::internal::CaptureStderr();
    auto store = NewConfigIn(dir_.string());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(file()), bad);
    EXPECT_NE(err.find("\"level\":\"error\""), std::string::npos) << err;
    EXPECT_EQ(store.Config->ServerSettings.Port.value(), "3000");
  }
}

// A file that does not parse is named with the place where it stops being JSON, and the line
// says that the defaults are in use.
TEST_F(ConfigTest, UnparsableFileIsNamedWithItsLineAndColumn) {
  WriteFile(file(), "{\n  \"ServerSettings\": {\n    \"Port\": 80 80\n  }\n}\n");
  testing::internal::CaptureStderr();
  auto store = NewConfigIn(dir_.string());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("config.json line 3, column 16: "), std::string::npos) << err;
  EXPECT_NE(err.find("EVERY SETTING IS AT ITS DEFAULT"), std::string::npos) << err;
  EXPECT_EQ(store.Config->ServerSettings.Port.value(), "3000");
}

TEST_F(ConfigTest, TextsAreEscapedAndReadBack) {
  WriteFile(file(), R"({"AppearanceSettings":{"header":"A<b>&\"c\""}})");
  NewConfigIn(dir_.string());
  const std::string text = ReadFile(file());
  EXPECT_NE(text.find(R"("header": "A\u003cb\u003e\u0026\"c\"")"), std::string::npos) << text;
  auto again = NewConfigIn(dir_.string());
  EXPECT_EQ(again.Config->AppearanceSettings.HeaderTitle.value(), "A<b>&\"c\"");
}

TEST_F(ConfigTest, UpdateConfigKeepsModeAndLeavesNoTemporaryFile) {
  auto store = NewConfigIn(dir_.string());
  // The file is set to 0640 first, so the check below proves the write keeps the file's existing
  // mode rather than reapplying 0600.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  store.Config->ServerSettings.Port = "9000";
  // A reset setting is written as an empty string, not dropped from the file.
  store.Config->EmailSettings.SMTPServer.reset();
  // UpdateConfig yields a false value on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store.UpdateConfig(*store.Config));
  EXPECT_EQ(modeOf(file()), 0640u);
  const std::string text = ReadFile(file());
  EXPECT_NE(text.find("\"Port\": \"9000\""), std::string::npos);
  EXPECT_NE(text.find("\"SMTPServer\": \"\""), std::string::npos);
  int entries = 0;
  // Exactly two entries show the temporary file was renamed into place or removed.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2);  // config.json and storage.json only
}

// A running server's store and a settings command's store on the same file: what the command
// wrote survives the server's next write of another section, even within the same second, and
// the server's running configuration takes it in; the section the server changed is its own.
TEST_F(ConfigTest, AWriteKeepsWhatAnotherWriterChangedInTheFile) {
  // The server's store is loaded before the command writes, so its in-memory copy predates the
  // command's changes.
  auto server = NewConfigIn(dir_.string());
  {
    // The command's store lives only in this scope, like a separate command run that has finished
    // before the server writes.
    auto command = NewConfigIn(dir_.string());
    command.Config->EmailSettings.SMTPServer = "smtp.example.test";
    command.Config->EmailSettings.SMTPPort = "2525";
    command.Config->AppearanceSettings.HeaderTitle = "From the command";
    ASSERT_FALSE(command.UpdateConfig(*command.Config));
  }
  orvalis::ServerConfig next = *server.Config;
  next.AppearanceSettings.HeaderTitle = "From the server";
  // UpdateConfig changes `next` itself: the command's SMTPServer, still holding the server's older
  // value here, is taken from the file, while HeaderTitle, which the server changed, keeps the
  // server's value.
  ASSERT_FALSE(server.UpdateConfig(next));
  EXPECT_EQ(next.EmailSettings.SMTPServer.value(), "smtp.example.test");
  EXPECT_EQ(next.AppearanceSettings.HeaderTitle.value(), "From the server");

  auto reread = NewConfigIn(dir_.string());
  EXPECT_EQ(reread.Config->EmailSettings.SMTPServer.value(), "smtp.example.test");
  EXPECT_EQ(reread.Config->EmailSettings.SMTPPort.value(), "2525");
  EXPECT_EQ(reread.Config->AppearanceSettings.HeaderTitle.value(), "From the server");

  // With nobody else writing, the store's own values are written as they are.
  next.EmailSettings.SMTPServer = "mail.example.test";
  // The file has not changed since the server's own last write, so this time the server's value is
  // written as it stands.
  ASSERT_FALSE(server.UpdateConfig(next));
  EXPECT_EQ(NewConfigIn(dir_.string()).Config->EmailSettings.SMTPServer.value(),
            "mail.example.test");
}

// A config.json that is a symbolic link stays one: the write replaces its target, which keeps
// its owner and group.
TEST_F(ConfigTest, UpdateConfigWritesThroughASymbolicLink) {
  auto store = NewConfigIn(dir_.string());
  fs::create_directories(dir_ / "real");
  fs::rename(file(), dir_ / "real" / "config.json");
  // The link target is relative, so it resolves against the link's own directory, dir_.
  fs::create_symlink("real/config.json", file());
  const bool root = ::geteuid() == 0;
  // chown to another user is possible only as root, so owner preservation is checked only then.
  if (root) {
    ASSERT_EQ(::chown((dir_ / "real" / "config.json").c_str(), 65534, 65534), 0);
  }

  store.Config->ServerSettings.Port = "9001";
  ASSERT_FALSE(store.UpdateConfig(*store.Config));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_NE(ReadFile(dir_ / "real" / "config.json").find("\"Port\": \"9001\""),
            std::string::npos);
  // The target keeps the 0600 it was created with.
  EXPECT_EQ(modeOf(dir_ / "real" / "config.json"), 0600u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "real" / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// A writer that may change the file but not its directory rewrites the file in place.
TEST_F(ConfigTest, AFileInADirectoryWithoutRoomForATemporaryIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0755);  // owned by root: no one else may add a file
  const fs::path target = locked / "config.json";
  std::ofstream(target) << "{}";
  // The target belongs to the child's user, so that user may rewrite it in place.
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ::chmod(target.c_str(), 0600);

  // The child drops its group before its user, because after setuid it could no longer change
  // group. It exits 2 if it cannot drop to that user, 1 if WriteFileAtomic returns an error, and 0
  // on success.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(WriteFileAtomic(target.string(), "{\"a\": 1}") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(target), "{\"a\": 1}");
  EXPECT_EQ(modeOf(target), 0600u);
}

// The first run makes the directory (owner only); one that cannot be made ends with status 1.
TEST_F(ConfigTest, AMissingDirectoryIsMadeAndAnUnmakeableOneEndsWithStatusOne) {
  // Two directory levels are missing, so the loader must create both; the last one gets mode 0700.
  const fs::path made = dir_ / "new" / "config";
  auto store = NewConfigIn(made.string());
  EXPECT_TRUE(fs::is_regular_file(made / "config.json"));
  EXPECT_TRUE(fs::is_regular_file(made / "storage.json"));
  EXPECT_EQ(modeOf(made), 0700u);
  WriteFile(dir_ / "plain", "a file, not a directory");
  // A path beneath a regular file cannot become a directory. EXPECT_EXIT runs the load in a child
  // process and requires exit code 1 with "plain" in its stderr.
  EXPECT_EXIT(NewConfigIn((dir_ / "plain" / "config").string()), ::testing::ExitedWithCode(1),
              "plain");
}

// A configuration write killed between its temporary file and the rename leaves a full copy of
// the file (passwords included); start-up removes those whose writer is gone, and only those.
TEST_F(ConfigTest, LeftoverTemporariesOfDeadWritersAreRemoved) {
  // A child that exits at once and is reaped gives a pid whose writer has ended.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string hex(32, 'a');
  const std::string stale = ".config.json." + hex + "-" + std::to_string(dead) + ".tmp";
  const std::string staleStorage = ".storage.json." + hex + "-" + std::to_string(dead) + ".tmp";
  const std::string live = ".config.json." + hex + "-" + std::to_string(::getppid()) + ".tmp";
  // Not removed: the real file, a name whose middle is not 32 hex, and a name that does not begin
  // with a dot and a file name.
  const std::string others[] = {"config.json", ".config.json.short-1.tmp", "x." + hex + "-1.tmp"};
  for (const auto& name : {stale, staleStorage, live}) WriteFile(dir_ / name, "{}");
  for (const auto& name : others) WriteFile(dir_ / name, "{}");

  const auto removed = platform::fs::RemoveStaleTemps(dir_.string());
  // Only the two temporaries naming the ended pid are removed.
  EXPECT_EQ(removed.size(), 2u);

  EXPECT_FALSE(fs::exists(dir_ / stale));
  EXPECT_FALSE(fs::exists(dir_ / staleStorage));
  EXPECT_TRUE(fs::exists(dir_ / live));  // its writer may still rename it
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

// The server passes over entries that are no node; the commands refuse such a file, so that
// they never write back a list without them.
TEST_F(ConfigTest, StorageNodesReadAsTheCallerAsks) {
  using orvalis::OtherEntries;
  struct Case {
    std::string content;
    bool strictOk;
    std::size_t strictNodes;
    bool lenientOk;
    std::size_t lenientNodes;
  };
  // Empty or whitespace-only text reads as no nodes. A non-object entry (7) fails strict reading
  // but is skipped when reading leniently. An object instead of an array, or text cut off, fails
  // both ways.
  const Case cases[] = {
      {"", true, 0, true, 0},
      {" \n", true, 0, true, 0},
      {R"([{"ID":"a"},{"ID":"b","SSL":true}])", true, 2, true, 2},
      {R"([{"ID":"a"},7,{"ID":"b"}])", false, 0, true, 2},
      {R"({"ID":"a"})", false, 0, false, 0},
      {"[", false, 0, false, 0},
  };
  const fs::path path = dir_ / "storage.json";
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    auto strict = orvalis::ReadStorageNodes(path.string());
    ASSERT_EQ(strict.has_value(), c.strictOk) << c.content;
    if (strict) {
      EXPECT_EQ(strict->size(), c.strictNodes) << c.content;
    }
    auto lenient = orvalis::ReadStorageNodes(path.string(), OtherEntries::Skipped);
    ASSERT_EQ(lenient.has_value(), c.lenientOk) << c.content;
    if (lenient) {
      EXPECT_EQ(lenient->size(), c.lenientNodes) << c.content;
    }
  }
  // A storage file that does not exist reads as an empty list, not as an error.
  auto missing = orvalis::ReadStorageNodes((dir_ / "none.json").string());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(ConfigTest, StorageNodesWrittenAreReadBackOwnerOnly) {
  const fs::path path = dir_ / "storage.json";
  WriteFile(path, "");
  // The file starts at mode 0777, so reaching 0600 shows that WriteStorageNodes sets owner-only
  // mode itself.
  fs::permissions(path, fs::perms::all);
  std::vector<orvalis::StorageNode> nodes(2);
  nodes[0].ID = "local-1";
  nodes[0].Type = "local";
  // Quotes in Directory check that escaping survives the round trip. Node 0 never sets SSL, so it
  // must read back false.
  nodes[0].Directory = "data/\"x\"";
  nodes[1].ID = "s3-1";
  nodes[1].Type = "s3";
  nodes[1].SecretAccessKey = "secret";
  nodes[1].SSL = true;
  ASSERT_FALSE(orvalis::WriteStorageNodes(path.string(), nodes));
  EXPECT_EQ(modeOf(path), 0600u);
  auto back = orvalis::ReadStorageNodes(path.string());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Directory, "data/\"x\"");
  EXPECT_EQ((*back)[1].SecretAccessKey, "secret");
  EXPECT_TRUE((*back)[1].SSL);
  EXPECT_FALSE((*back)[0].SSL);
}

}  // namespace
