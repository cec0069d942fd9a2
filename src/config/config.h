// The server configuration: config/config.json, nine sections, every setting optional and
// filled with its default when absent or null. ConfigStore loads, completes and writes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace platform::json {
class FieldReader;
}

namespace orvalis {

struct ServerSettings {
  std::optional<std::string> SiteURL, Port, SessionLengthInDays, TlsCertFile, TlsKeyFile;
  // Where to listen ("" every interface, "127.0.0.1", "::1") and the reverse proxies whose
  // X-Forwarded-For is believed (addresses or networks, comma-separated; "" none).
  std::optional<std::string> BindAddress, TrustedProxies;
  void SetDefaults();
};

struct EmailSettings {
  std::optional<std::string> SMTPUsername, SMTPPassword, SMTPServer, SMTPPort, ConnectionSecurity;
  std::optional<bool> EnableSMTPAuth;
  void SetDefaults();
};

struct PasswordSettings {
  std::optional<std::int64_t> PasswordMinLength;
  std::optional<bool> UpperLowerCharacters, NumericCharacters, SpecialCharacters;
  void SetDefaults();
};

struct AppearanceSettings {
  std::optional<std::string> HeaderTitle, HeaderColor, ButtonColor;  // "header", "header_color", "btn_color"
  void SetDefaults();
};

struct SqlSettings {
  std::optional<std::string> DataSource, DriverName;
  void SetDefaults();
};

struct FileSettings {
  std::optional<std::string> Directory, BrandDir;
  void SetDefaults();
};

struct OfficeSettings {
  std::optional<bool> Enable;
  std::optional<std::string> Callbacks, Host, Secret;
  // Origins ("http://host:port") the save may fetch from besides Host's own.
  std::optional<std::vector<std::string>> DocumentOrigins;
  // Whether a document server named by a host name may lie on this machine or a private network.
  std::optional<bool> AllowPrivateAddresses;
  // How far the document server's clock may run ahead of or behind ours for its tokens' times.
  std::optional<std::int64_t> ClockSkewSeconds;
  void SetDefaults();
};

struct RedisSettings {
  std::optional<std::string> Address, Password;
  // With Sentinels (host:port each) the server follows the primary they name for MasterName,
  // and Address is not used; SentinelPassword is the Sentinels' own, if they have one.
  std::optional<std::vector<std::string>> Sentinels;
  std::optional<std::string> MasterName, SentinelPassword;
  void SetDefaults();
};

struct S3Settings {
  std::optional<std::string> Endpoint, AccessKeyID, SecretAccessKey;
  std::optional<bool> SSL;
  std::optional<std::string> Bucket;
  void SetDefaults();
};

struct ServerConfig {
  orvalis::ServerSettings ServerSettings;
  orvalis::EmailSettings EmailSettings;
  orvalis::PasswordSettings PasswordSettings;
  orvalis::AppearanceSettings AppearanceSettings;
  orvalis::SqlSettings SqlSettings;
  orvalis::FileSettings FileSettings;
  orvalis::OfficeSettings OfficeSettings;
  orvalis::RedisSettings RedisSettings;
  orvalis::S3Settings S3Settings;

  // Fills every empty setting of every section with its default; present values are kept.
  void SetDefaults();
};

// Each section's JSON form, as config/config.json and the settings pages show it: keys in file
// order, an empty setting as null.
boost::json::value ToJson(const ServerSettings& s);
boost::json::value ToJson(const EmailSettings& s);
boost::json::value ToJson(const PasswordSettings& s);
boost::json::value ToJson(const AppearanceSettings& s);
boost::json::value ToJson(const SqlSettings& s);
boost::json::value ToJson(const FileSettings& s);
boost::json::value ToJson(const OfficeSettings& s);
boost::json::value ToJson(const RedisSettings& s);
boost::json::value ToJson(const S3Settings& s);

// Each section read from its JSON form (keys matched without case); a setting that is absent
// or null keeps its value, a wrong type is the reader's error.
void ReadSection(platform::json::FieldReader& f, ServerSettings& s);
void ReadSection(platform::json::FieldReader& f, EmailSettings& s);
void ReadSection(platform::json::FieldReader& f, PasswordSettings& s);
void ReadSection(platform::json::FieldReader& f, AppearanceSettings& s);
void ReadSection(platform::json::FieldReader& f, SqlSettings& s);
void ReadSection(platform::json::FieldReader& f, FileSettings& s);
void ReadSection(platform::json::FieldReader& f, OfficeSettings& s);
void ReadSection(platform::json::FieldReader& f, RedisSettings& s);
void ReadSection(platform::json::FieldReader& f, S3Settings& s);

// One entry of config/storage.json.
struct StorageNode {
  std::string ID, Type, Directory, Endpoint, AccessKeyID, SecretAccessKey;
  bool SSL = false;
  std::string Bucket;
};

// config/storage.json below the configuration directory.
std::string StorageFile(const std::string& configDir);

// What reading config/storage.json makes of an entry that is no JSON object.
enum class OtherEntries {
  Refused,  // the whole file is refused
  Skipped,  // the nodes beside it still load
};

// The nodes of the file at `path`, fields of a wrong type left empty. A missing or empty file is
// an empty list; a file that cannot be read, is no JSON list, or holds a refused entry gives
// its error text, so that no command replaces nodes it could not see.
std::expected<std::vector<StorageNode>, std::string> ReadStorageNodes(
    const std::string& path, OtherEntries other = OtherEntries::Refused);

// Writes the nodes to the file at `path` as a JSON list (field names as keys, four spaces),
// through WriteFileAtomic; the file is made owner-only, since it holds secret keys. The error
// text or none.
std::optional<std::string> WriteStorageNodes(const std::string& path,
                                             const std::vector<StorageNode>& nodes);

// The configuration's file form: sections and keys in order, indented by four spaces.
std::string EncodeConfig(const ServerConfig& c);
// Decodes what the file gives (keys matched without case); a wrong type for a setting fails.
std::optional<std::string> DecodeConfig(const boost::json::value& v, ServerConfig& out);

// Writes `content` to `path` through a temporary file in the same directory, flushed and
// renamed over the old file, so a crash or a full disk never leaves a half-written file. The
// file gets mode 0600, or keeps the mode (and, where the process may, the owner and group) of
// the file it replaces. A symbolic link is written through: its target is replaced. When the
// directory cannot take a temporary file, the file is rewritten in place. Returns an error text.
std::optional<std::string> WriteFileAtomic(const std::string& path, std::string_view content);

// What a configuration store last read from or wrote to config.json: the file's version and
// the configuration as it was then, so that a write can tell what changed on either side.
struct ConfigFileState {
  std::mutex Mutex;
  bool Known = false;  // false: nothing read or written yet, the file is taken as it is
  std::int64_t ModifiedNanos = 0, Size = -1;
  std::uint64_t Inode = 0;
  ServerConfig Written;
};

class ConfigStore {
 public:
  ConfigStore() : Config(std::make_shared<ServerConfig>()) {}
  explicit ConfigStore(std::shared_ptr<ServerConfig> c) : Config(std::move(c)) {}

  // Completes `c` with its defaults and writes it to config/config.json; the error text or none.
  // When the file was changed by someone else (a settings command) since this store last read
  // or wrote it, the sections that `c` left as they were are taken from the file first, so that
  // a write of one section never undoes another's change; `c` ends up as written.
  std::optional<std::string> UpdateConfig(ServerConfig& c) const;

  // The shared configuration; settings operations change it in place under Mutex (writer),
  // every other reader takes Mutex shared.
  std::shared_ptr<ServerConfig> Config;
  std::shared_ptr<std::shared_mutex> Mutex = std::make_shared<std::shared_mutex>();
  std::string Dir = "config";  // where config.json lives
  std::shared_ptr<ConfigFileState> File = std::make_shared<ConfigFileState>();
};

// Creates the missing config files (exit 1 when that fails), loads config/config.json,
// completes it with the defaults and writes it back unless it could not be decoded.
ConfigStore NewConfig();

// The same, on a directory other than "config" (tests).
ConfigStore NewConfigIn(const std::string& dir);

}  // namespace orvalis
