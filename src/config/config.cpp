// Loading, completing and writing config/config.json.
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "platform/fs/fd.h"
#include "platform/json/field_reader.h"
#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis {
namespace {

namespace bj = boost::json;
using platform::json::FieldReader;

// Fills the setting only when it is empty, so a value read from the file always wins, even "" or
// false; with Port "8080" in the file it stays "8080", and only an absent Port becomes "3000".
template <class T>
void def(std::optional<T>& field, T value) {
  if (!field) field = std::move(value);
}

// Encodes one optional setting: an empty one as null.
template <class T>
bj::value enc(const std::optional<T>& v) {
  if (!v) return nullptr;
  return bj::value(*v);
}

// Creates an empty file with mode 0600 when it is missing.
std::optional<std::string> createIfMissing(const std::string& path) {
  // O_EXCL makes the open fail with EEXIST when the file is already there, so an existing file is
  // never truncated; that case counts as success, and any other failure becomes "open <path>:
  // <errno text>".
  auto made = platform::fs::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (made || made.error().code == EEXIST) return std::nullopt;
  return "open " + path + ": " + platform::fs::ErrnoText(made.error().code);
}

// The whole file as bytes, or none when it cannot be opened; an empty file gives "", not none.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty string counts as white space too, because find_first_not_of then returns npos; callers
// rely on this to treat an empty file like a missing configuration.
bool onlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Writes the file form from EncodeConfig through WriteFileAtomic, so config.json keeps its mode
// and never holds a half-written text.
std::optional<std::string> writeConfigFile(const std::string& path, const ServerConfig& c) {
  return WriteFileAtomic(path, EncodeConfig(c));
}

// The store gets a fresh ConfigFileState with Known false; until remember is called on it,
// UpdateConfig writes without comparing versions or merging.
ConfigStore storeIn(const std::string& dir, std::shared_ptr<ServerConfig> config) {
  ConfigStore store(std::move(config));
  store.Dir = dir;
  return store;
}

// A node as the file writes it; none when the entry is no object.
std::optional<StorageNode> storageNodeFromJson(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  // Lenient: a field of the wrong type is skipped, the node still loads.
  FieldReader f(v.get_object(), {}, FieldReader::OnError::KeepGoing);
  // Fields absent from the entry stay empty strings and SSL stays false, so a partial object still
  // yields a node.
  StorageNode n;
  f.Text("ID", n.ID);
  f.Text("Type", n.Type);
  f.Text("Directory", n.Directory);
  f.Text("Endpoint", n.Endpoint);
  f.Text("AccessKeyID", n.AccessKeyID);
  f.Text("SecretAccessKey", n.SecretAccessKey);
  f.Bool("SSL", n.SSL);
  f.Text("Bucket", n.Bucket);
  return n;
}

// Writes every field, empty ones as "", under the same keys storageNodeFromJson reads, so a node
// survives a write and a read unchanged.
bj::value storageNodeJson(const StorageNode& n) {
  return bj::object{{"ID", n.ID},
                    {"Type", n.Type},
                    {"Directory", n.Directory},
                    {"Endpoint", n.Endpoint},
                    {"AccessKeyID", n.AccessKeyID},
                    {"SecretAccessKey", n.SecretAccessKey},
                    {"SSL", n.SSL},
                    {"Bucket", n.Bucket}};
}

}  // namespace

// Each section's SetDefaults goes through def, so calling it twice changes nothing; defaults of ""
// mean the file shows "" rather than null after completion.
void ServerSettings::SetDefaults() {
  def(SiteURL, std::string("http://localhost:3000"));
  def(Port, std::string("3000"));
  def(SessionLengthInDays, std::string("30"));
  def(TlsCertFile, std::string());
  def(TlsKeyFile, std::string());
  def(BindAddress, std::string());
  def(TrustedProxies, std::string());
}

void EmailSettings::SetDefaults() {
  def(SMTPUsername, std::string());
  def(SMTPPassword, std::string());
  def(SMTPServer, std::string());
  def(SMTPPort, std::string());
  def(ConnectionSecurity, std::string("TLS"));
  def(EnableSMTPAuth, true);
}

void PasswordSettings::SetDefaults() {
  def(PasswordMinLength, std::int64_t{8});
  def(UpperLowerCharacters, true);
  def(NumericCharacters, true);
  def(SpecialCharacters, true);
}

void AppearanceSettings::SetDefaults() {
  def(HeaderTitle, std::string("Orvalis"));
  def(HeaderColor, std::string("#212121"));
  def(ButtonColor, std::string("#7E57C2"));
}

void SqlSettings::SetDefaults() {
  def(DataSource, std::string("admin@tcp(localhost:3306)/orvalis"));
  def(DriverName, std::string("mysql"));
}

void FileSettings::SetDefaults() {
  def(Directory, std::string("data/"));
  def(BrandDir, std::string("data/brand/"));
}

void OfficeSettings::SetDefaults() {
  def(Enable, false);
  def(Callbacks, std::string("http://localhost:3000"));
  def(Host, std::string("http://localhost:8080"));
  def(Secret, std::string());
  def(DocumentOrigins, std::vector<std::string>());
  def(AllowPrivateAddresses, false);
  def(ClockSkewSeconds, std::int64_t{60});
}

void RedisSettings::SetDefaults() {
  def(Address, std::string("localhost:6379"));
  def(Password, std::string());
  def(Sentinels, std::vector<std::string>());
  def(MasterName, std::string());
  def(SentinelPassword, std::string());
}

void S3Settings::SetDefaults() {
  def(Endpoint, std::string());
  def(AccessKeyID, std::string());
  def(SecretAccessKey, std::string());
  def(SSL, true);
  def(Bucket, std::string());
}

// Every section is completed in turn; NewConfigIn, readConfigFile and UpdateConfig call this after
// decoding, so callers see no empty setting afterwards.
void ServerConfig::SetDefaults() {
  ServerSettings.SetDefaults();
  EmailSettings.SetDefaults();
  PasswordSettings.SetDefaults();
  AppearanceSettings.SetDefaults();
  SqlSettings.SetDefaults();
  FileSettings.SetDefaults();
  OfficeSettings.SetDefaults();
  RedisSettings.SetDefaults();
  S3Settings.SetDefaults();
}

// Keys here must match those ReadSection reads, or a written setting would not load back;
// takeUnchanged also compares sections through these forms.
bj::value ToJson(const ServerSettings& s) {
  return bj::object{{"SiteURL", enc(s.SiteURL)},
                    {"Port", enc(s.Port)},
                    {"SessionLengthInDays", enc(s.SessionLengthInDays)},
                    {"TlsCertFile", enc(s.TlsCertFile)},
                    {"TlsKeyFile", enc(s.TlsKeyFile)},
                    {"BindAddress", enc(s.BindAddress)},
                    {"TrustedProxies", enc(s.TrustedProxies)}};
}

bj::value ToJson(const EmailSettings& s) {
  return bj::object{{"SMTPUsername", enc(s.SMTPUsername)},
                    {"SMTPPassword", enc(s.SMTPPassword)},
                    {"SMTPServer", enc(s.SMTPServer)},
                    {"SMTPPort", enc(s.SMTPPort)},
                    {"ConnectionSecurity", enc(s.ConnectionSecurity)},
                    {"EnableSMTPAuth", enc(s.EnableSMTPAuth)}};
}

bj::value ToJson(const PasswordSettings& s) {
  return bj::object{{"PasswordMinLength", enc(s.PasswordMinLength)},
                    {"UpperLowerCharacters", enc(s.UpperLowerCharacters)},
                    {"NumericCharacters", enc(s.NumericCharacters)},
                    {"SpecialCharacters", enc(s.SpecialCharacters)}};
}

// The keys differ from the member names, and ReadSection for this section uses the same three
// keys.
bj::value ToJson(const AppearanceSettings& s) {
  return bj::object{{"header", enc(s.HeaderTitle)},
                    {"header_color", enc(s.HeaderColor)},
                    {"btn_color", enc(s.ButtonColor)}};
}

bj::value ToJson(const SqlSettings& s) {
  return bj::object{{"DataSource", enc(s.DataSource)}, {"DriverName", enc(s.DriverName)}};
}

bj::value ToJson(const FileSettings& s) {
  return bj::object{{"Directory", enc(s.Directory)}, {"BrandDir", enc(s.BrandDir)}};
}

// The two vector settings are written as a JSON array of strings through value_from, or null when
// the optional is empty, since enc takes only single values here.
bj::value ToJson(const OfficeSettings& s) {
  return bj::object{{"Enable", enc(s.Enable)},
                    {"Callbacks", enc(s.Callbacks)},
                    {"Host", enc(s.Host)},
                    {"Secret", enc(s.Secret)},
                    {"DocumentOrigins", s.DocumentOrigins ? bj::value_from(*s.DocumentOrigins)
                                                          : bj::value(nullptr)},
                    {"AllowPrivateAddresses", enc(s.AllowPrivateAddresses)},
                    {"ClockSkewSeconds", enc(s.ClockSkewSeconds)}};
}

bj::value ToJson(const RedisSettings& s) {
  return bj::object{
      {"Address", enc(s.Address)},
      {"Password", enc(s.Password)},
      {"Sentinels", s.Sentinels ? bj::value_from(*s.Sentinels) : bj::value(nullptr)},
      {"MasterName", enc(s.MasterName)},
      {"SentinelPassword", enc(s.SentinelPassword)}};
}

bj::value ToJson(const S3Settings& s) {
  return bj::object{{"Endpoint", enc(s.Endpoint)},
                    {"AccessKeyID", enc(s.AccessKeyID)},
                    {"SecretAccessKey", enc(s.SecretAccessKey)},
                    {"SSL", enc(s.SSL)},
                    {"Bucket", enc(s.Bucket)}};
}

// Each call leaves the member alone when the key is absent or null, so decoding over an already
// filled section only replaces what the file names.
void ReadSection(FieldReader& f, ServerSettings& s) {
  f.Text("SiteURL", s.SiteURL);
  f.Text("Port", s.Port);
  f.Text("SessionLengthInDays", s.SessionLengthInDays);
  f.Text("TlsCertFile", s.TlsCertFile);
  f.Text("TlsKeyFile", s.TlsKeyFile);
  f.Text("BindAddress", s.BindAddress);
  f.Text("TrustedProxies", s.TrustedProxies);
}

void ReadSection(FieldReader& f, EmailSettings& s) {
  f.Text("SMTPUsername", s.SMTPUsername);
  f.Text("SMTPPassword", s.SMTPPassword);
  f.Text("SMTPServer", s.SMTPServer);
  f.Text("SMTPPort", s.SMTPPort);
  f.Text("ConnectionSecurity", s.ConnectionSecurity);
  f.Bool("EnableSMTPAuth", s.EnableSMTPAuth);
}

// PasswordMinLength goes through Int, so a string such as "8" in the file is a wrong type for the
// reader, not a number.
void ReadSection(FieldReader& f, PasswordSettings& s) {
  f.Int("PasswordMinLength", s.PasswordMinLength);
  f.Bool("UpperLowerCharacters", s.UpperLowerCharacters);
  f.Bool("NumericCharacters", s.NumericCharacters);
  f.Bool("SpecialCharacters", s.SpecialCharacters);
}

void ReadSection(FieldReader& f, AppearanceSettings& s) {
  f.Text("header", s.HeaderTitle);
  f.Text("header_color", s.HeaderColor);
  f.Text("btn_color", s.ButtonColor);
}

void ReadSection(FieldReader& f, SqlSettings& s) {
  f.Text("DataSource", s.DataSource);
  f.Text("DriverName", s.DriverName);
}

void ReadSection(FieldReader& f, FileSettings& s) {
  f.Text("Directory", s.Directory);
  f.Text("BrandDir", s.BrandDir);
}

void ReadSection(FieldReader& f, OfficeSettings& s) {
  f.Bool("Enable", s.Enable);
  f.Text("Callbacks", s.Callbacks);
  f.Text("Host", s.Host);
  f.Text("Secret", s.Secret);
  // The list is copied out, read into and stored back, so after this section is read
  // DocumentOrigins is always set, an empty vector when the key is absent, and SetDefaults no
  // longer touches it.
  std::vector<std::string> origins = s.DocumentOrigins.value_or(std::vector<std::string>());
  f.Texts("DocumentOrigins", origins);
  s.DocumentOrigins = std::move(origins);
  f.Bool("AllowPrivateAddresses", s.AllowPrivateAddresses);
  f.Int("ClockSkewSeconds", s.ClockSkewSeconds);
}

void ReadSection(FieldReader& f, RedisSettings& s) {
  f.Text("Address", s.Address);
  f.Text("Password", s.Password);
  // Same pattern as DocumentOrigins: Sentinels ends up set after every read, even when the file
  // lacks it.
  std::vector<std::string> sentinels = s.Sentinels.value_or(std::vector<std::string>());
  f.Texts("Sentinels", sentinels);
  s.Sentinels = std::move(sentinels);
  f.Text("MasterName", s.MasterName);
  f.Text("SentinelPassword", s.SentinelPassword);
}

void ReadSection(FieldReader& f, S3Settings& s) {
  f.Text("Endpoint", s.Endpoint);
  f.Text("AccessKeyID", s.AccessKeyID);
  f.Text("SecretAccessKey", s.SecretAccessKey);
  f.Bool("SSL", s.SSL);
  f.Text("Bucket", s.Bucket);
}

// Sections are inserted in a fixed order and the object keeps insertion order, so the file's
// layout stays stable from write to write.
std::string EncodeConfig(const ServerConfig& c) {
  bj::object root;
  root["ServerSettings"] = ToJson(c.ServerSettings);
  root["EmailSettings"] = ToJson(c.EmailSettings);
  root["PasswordSettings"] = ToJson(c.PasswordSettings);
  root["AppearanceSettings"] = ToJson(c.AppearanceSettings);
  root["SqlSettings"] = ToJson(c.SqlSettings);
  root["FileSettings"] = ToJson(c.FileSettings);
  root["OfficeSettings"] = ToJson(c.OfficeSettings);
  root["RedisSettings"] = ToJson(c.RedisSettings);
  root["S3Settings"] = ToJson(c.S3Settings);
  return platform::json::Serialize(root, 4);
}

// A JSON null decodes to nothing and is no error, leaving `out` as it was; any other non-object is
// refused before a section is read.
std::optional<std::string> DecodeConfig(const bj::value& v, ServerConfig& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return std::string("json: cannot unmarshal non-object into ServerConfig");
  // Decoding keeps going after a bad setting so the rest is still read; the first error wins.
  FieldReader root(v.get_object(), {}, FieldReader::OnError::KeepGoing);
  auto section = [&root](std::string_view key, auto& into) {
    root.Object(key, [&into](FieldReader& s) { ReadSection(s, into); });
  };
  section("ServerSettings", out.ServerSettings);
  section("EmailSettings", out.EmailSettings);
  section("PasswordSettings", out.PasswordSettings);
  section("AppearanceSettings", out.AppearanceSettings);
  section("SqlSettings", out.SqlSettings);
  section("FileSettings", out.FileSettings);
  section("OfficeSettings", out.OfficeSettings);
  section("RedisSettings", out.RedisSettings);
  section("S3Settings", out.S3Settings);
  // `out` still holds every setting read before and after the bad one, which NewConfigIn relies on
  // to keep the good ones.
  if (!root.Ok()) return root.Error();
  return std::nullopt;
}

// Only joins the names; the file may not exist.
std::string StorageFile(const std::string& configDir) { return configDir + "/storage.json"; }

std::expected<std::vector<StorageNode>, std::string> ReadStorageNodes(const std::string& path,
                                                                      OtherEntries other) {
  std::ifstream in(path, std::ios::binary);
  // A missing file is the empty list, so a first command on a new directory starts from no nodes;
  // any other open failure is reported with its errno text.
  if (!in) {
    if (errno == ENOENT) return std::vector<StorageNode>{};
    return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  // A file of only white space, as createIfMissing leaves it, is also the empty list.
  if (onlyWhiteSpace(content)) return std::vector<StorageNode>{};
  auto parsed = platform::json::ParseAll(content);
  if (!parsed) return std::unexpected(path + " is not valid JSON: " + parsed.error());
  if (!parsed->is_array()) return std::unexpected(path + " does not hold a list of nodes");
  std::vector<StorageNode> nodes;
  // With [{...}, 5, {...}], Skipped returns the two nodes and Refused returns the error at the 5,
  // so no command sees a partial list it did not ask for.
  for (const auto& v : parsed->get_array()) {
    auto node = storageNodeFromJson(v);
    if (node) {
      nodes.push_back(std::move(*node));
    } else if (other == OtherEntries::Refused) {
      return std::unexpected(path + " holds an entry that is not a node");
    }
  }
  return nodes;
}

std::optional<std::string> WriteStorageNodes(const std::string& path,
                                             const std::vector<StorageNode>& nodes) {
  bj::array list;
  // One element per node, reserved ahead so the list is built without regrowing.
  list.reserve(nodes.size());
  for (const StorageNode& n : nodes) list.push_back(storageNodeJson(n));
  // Owner-only also when the file was created looser.
  std::error_code ignored;
  // Tightened before the write because WriteFileAtomic keeps the mode of the file it replaces; the
  // error is ignored so a missing file still gets written, then with mode 0600.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
  return WriteFileAtomic(path, platform::json::Serialize(list, 4));
}

std::optional<std::string> WriteFileAtomic(const std::string& path, std::string_view content) {
  // A file replaced keeps its permissions and, where the process may, its owner; a new one is
  // the owner's alone (it holds secrets). A symbolic link is written through, and a directory
  // that cannot take a temporary file gets the file rewritten in place.
  const platform::fs::ReplaceOptions options{.mode = 0600,
                                             .keepMode = true,
                                             .durable = true,
                                             .followLinks = true,
                                             .keepOwner = true,
                                             .rewriteInPlaceWhenNoRoom = true};
  // On failure the text is the failed operation's name, the path and the errno text; none means
  // the new content is in place.
  auto written = platform::fs::ReplaceFile(path, content, options);
  if (!written) {
    return written.error().op + " " + path + ": " + platform::fs::ErrnoText(written.error().code);
  }
  return std::nullopt;
}

namespace {

// Identifies one state of a file on disk; equality compares all three fields, so a file replaced
// by a rename counts as changed by its new inode even when time and size match.
struct FileVersion {
  std::int64_t modifiedNanos = 0, size = -1;
  std::uint64_t inode = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version of the file at `path` (following a link); none when it cannot be read.
std::optional<FileVersion> versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds folded into one count: tv_sec 2 and tv_nsec 5 give 2000000005.
  const std::int64_t nanos =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return FileVersion{nanos, static_cast<std::int64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_ino)};
}

// Known is false when the file cannot be stat'ed, and the old version fields are then left as they
// were but no longer consulted; Written is updated in either case.
void remember(ConfigFileState& state, const std::string& path, const ServerConfig& c) {
  const auto v = versionOf(path);
  state.Known = v.has_value();
  if (v) {
    state.ModifiedNanos = v->modifiedNanos;
    state.Size = v->size;
    state.Inode = v->inode;
  }
  state.Written = c;
}

// Where the text stops being JSON, as "line L, column C: what is wrong" (the column counts bytes).
std::string parseFailureAt(std::string_view text) {
  bj::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops at the first error or after one complete value; `used` is the number of bytes
  // it consumed, which marks where the text went wrong.
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  std::string what;
  if (ec) {
    what = ec.message();
  } else if (used < text.size()) {
    what = "more text after the end of the JSON value";
  } else {
    // No error and nothing left over means the input ended inside a value; finish names what is
    // missing and the position is set to the end of the text.
    parser.finish(ec);
    what = ec ? ec.message() : "not valid JSON";
    used = text.size();
  }
  const std::string_view before = text.substr(0, used);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = used - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

// The configuration in the file, completed with the defaults; none when it cannot be read.
std::optional<ServerConfig> readConfigFile(const std::string& path) {
  const auto content = readWhole(path);
  if (!content) return std::nullopt;
  ServerConfig c;
  if (!onlyWhiteSpace(*content)) {
    auto parsed = platform::json::ParseAll(*content);
    // Unlike NewConfigIn, one wrongly typed setting rejects the whole file here, so a merge never
    // takes sections from a half-decoded file.
    if (!parsed || DecodeConfig(*parsed, c)) return std::nullopt;
  }
  c.SetDefaults();
  return c;
}

// Takes each section that `c` still holds as last written from the file's newer version.
template <class Section>
void takeUnchanged(Section& mine, const Section& written, const Section& onDisk) {
  // Sections have no equality of their own, so their JSON forms are compared; a section that both
  // sides changed keeps this store's version.
  if (ToJson(mine) == ToJson(written)) mine = onDisk;
}

// If this store changed only EmailSettings and the file changed only AppearanceSettings, the
// result keeps the new Email and takes the file's Appearance; the merge works section by section,
// never setting by setting.
void mergeFileChanges(ServerConfig& c, const ServerConfig& written, const ServerConfig& onDisk) {
  takeUnchanged(c.ServerSettings, written.ServerSettings, onDisk.ServerSettings);
  takeUnchanged(c.EmailSettings, written.EmailSettings, onDisk.EmailSettings);
  takeUnchanged(c.PasswordSettings, written.PasswordSettings, onDisk.PasswordSettings);
  takeUnchanged(c.AppearanceSettings, written.AppearanceSettings, onDisk.AppearanceSettings);
  takeUnchanged(c.SqlSettings, written.SqlSettings, onDisk.SqlSettings);
  takeUnchanged(c.FileSettings, written.FileSettings, onDisk.FileSettings);
  takeUnchanged(c.OfficeSettings, written.OfficeSettings, onDisk.OfficeSettings);
  takeUnchanged(c.RedisSettings, written.RedisSettings, onDisk.RedisSettings);
  takeUnchanged(c.S3Settings, written.S3Settings, onDisk.S3Settings);
}

}  // namespace

// The lock is held from the version check through the merge, write and remember, so two writes
// through stores sharing File cannot interleave; `c` is completed first so it compares like the
// completed Written and onDisk.
std::optional<std::string> ConfigStore::UpdateConfig(ServerConfig& c) const {
  const std::string path = Dir + "/config.json";
  const std::lock_guard lock(File->Mutex);
  c.SetDefaults();
  if (File->Known) {
    const auto now = versionOf(path);
    const FileVersion known{File->ModifiedNanos, File->Size, File->Inode};
    // A file that cannot be stat'ed, or is unchanged since the last read or write, is written over
    // without reading it.
    if (now && !(*now == known)) {
      // When the changed file cannot be read or decoded, nothing is merged and `c` replaces it.
      if (auto onDisk = readConfigFile(path)) {
        ServerConfig written = File->Written;
        // Completed so that both sides of each comparison in takeUnchanged hold defaults like
        // onDisk does.
        written.SetDefaults();
        mergeFileChanges(c, written, *onDisk);
      }
    }
  }
  // On failure remember is skipped, so File keeps the earlier version and configuration and the
  // next write compares against those.
  if (auto err = writeConfigFile(path, c)) {
    ovlog::Error("%s", *err);
    return err;
  }
  remember(*File, path, c);
  return std::nullopt;
}

ConfigStore NewConfigIn(const std::string& dir) {
  const std::string configPath = dir + "/config.json";
  const std::string storagePath = dir + "/storage.json";
  // The first run in an empty directory has no configuration directory yet.
  if (auto err = platform::fs::MakePrivateDirs(dir)) stdlog::Fatal(*err);
  // Both files must exist before loading; a failure stops the process.
  if (auto err = createIfMissing(configPath)) stdlog::Fatal(*err);
  if (auto err = createIfMissing(storagePath)) stdlog::Fatal(*err);

  auto config = std::make_shared<ServerConfig>();
  std::optional<std::string> content = readWhole(configPath);
  if (!content) {
    // Gone since step one: make it again and carry on with the defaults.
    if (createIfMissing(configPath)) ovlog::Error("could not create config file");
    content = std::string();
  }

  if (!onlyWhiteSpace(*content)) {
    auto parsed = platform::json::ParseAll(*content);
    std::optional<std::string> decodeError;
    // A parse failure means nothing from the file is used, while a decode failure keeps the
    // settings that were read and defaults only the wrong ones.
    if (!parsed) {
      decodeError = configPath + " " + parseFailureAt(*content) +
                    ". THE FILE IS NOT USED: EVERY SETTING IS AT ITS DEFAULT";
    } else if (auto wrong = DecodeConfig(*parsed, *config)) {
      decodeError = configPath + ": " + *wrong + ". THE SETTINGS IT HOLDS WRONGLY ARE AT THEIR DEFAULTS";
    }
    if (decodeError) {
      // A file we cannot read is never overwritten by a load. Its settings, the database's
      // address among them, are then defaults: said so that no one takes them for the file's.
      ovlog::Error("%s (the file is left as it is; mend it and start again)", *decodeError);
      // The store is returned without writing or remember, so Known stays false and a later
      // UpdateConfig writes the file without comparing or merging.
      config->SetDefaults();
      return storeIn(dir, config);
    }
  }

  config->SetDefaults();
  // Writing back puts every default into the file, so a missing key shows up there after the first
  // start; a failed write is only logged and loading goes on.
  if (auto err = writeConfigFile(configPath, *config)) ovlog::Error("%s", *err);
  ConfigStore store = storeIn(dir, config);
  // The version is recorded after the write, so UpdateConfig later sees only changes made by
  // others.
  remember(*store.File, configPath, *config);
  return store;
}

// "config" is relative, so the files are looked for below the process's working directory.
ConfigStore NewConfig() { return NewConfigIn("config"); }

}  // namespace orvalis
