// Loading, completing and writing config/config.json.
#include "config/config.h"

#include <fcntl.h>

#include <cerrno>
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
  auto made = platform::fs::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (made || made.error().code == EEXIST) return std::nullopt;
  return "open " + path + ": " + platform::fs::ErrnoText(made.error().code);
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool onlyWhiteSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<std::string> writeConfigFile(const std::string& path, const ServerConfig& c) {
  return WriteFileAtomic(path, EncodeConfig(c));
}

ConfigStore storeIn(const std::string& dir, std::shared_ptr<ServerConfig> config) {
  ConfigStore store(std::move(config));
  store.Dir = dir;
  return store;
}

}  // namespace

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
}

void RedisSettings::SetDefaults() {
  def(Address, std::string("localhost:6379"));
  def(Password, std::string());
}

void S3Settings::SetDefaults() {
  def(Endpoint, std::string());
  def(AccessKeyID, std::string());
  def(SecretAccessKey, std::string());
  def(SSL, true);
  def(Bucket, std::string());
}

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

std::string EncodeConfig(const ServerConfig& c) {
  bj::object root;
  const auto& sv = c.ServerSettings;
  root["ServerSettings"] = bj::object{{"SiteURL", enc(sv.SiteURL)},
                                      {"Port", enc(sv.Port)},
                                      {"SessionLengthInDays", enc(sv.SessionLengthInDays)},
                                      {"TlsCertFile", enc(sv.TlsCertFile)},
                                      {"TlsKeyFile", enc(sv.TlsKeyFile)},
                                      {"BindAddress", enc(sv.BindAddress)},
                                      {"TrustedProxies", enc(sv.TrustedProxies)}};
  const auto& em = c.EmailSettings;
  root["EmailSettings"] = bj::object{{"SMTPUsername", enc(em.SMTPUsername)},
                                     {"SMTPPassword", enc(em.SMTPPassword)},
                                     {"SMTPServer", enc(em.SMTPServer)},
                                     {"SMTPPort", enc(em.SMTPPort)},
                                     {"ConnectionSecurity", enc(em.ConnectionSecurity)},
                                     {"EnableSMTPAuth", enc(em.EnableSMTPAuth)}};
  const auto& pw = c.PasswordSettings;
  root["PasswordSettings"] = bj::object{{"PasswordMinLength", enc(pw.PasswordMinLength)},
                                        {"UpperLowerCharacters", enc(pw.UpperLowerCharacters)},
                                        {"NumericCharacters", enc(pw.NumericCharacters)},
                                        {"SpecialCharacters", enc(pw.SpecialCharacters)}};
  const auto& ap = c.AppearanceSettings;
  root["AppearanceSettings"] = bj::object{{"header", enc(ap.HeaderTitle)},
                                          {"header_color", enc(ap.HeaderColor)},
                                          {"btn_color", enc(ap.ButtonColor)}};
  root["SqlSettings"] = bj::object{{"DataSource", enc(c.SqlSettings.DataSource)},
                                   {"DriverName", enc(c.SqlSettings.DriverName)}};
  root["FileSettings"] = bj::object{{"Directory", enc(c.FileSettings.Directory)},
                                    {"BrandDir", enc(c.FileSettings.BrandDir)}};
  const auto& of = c.OfficeSettings;
  root["OfficeSettings"] = bj::object{{"Enable", enc(of.Enable)},
                                      {"Callbacks", enc(of.Callbacks)},
                                      {"Host", enc(of.Host)},
                                      {"Secret", enc(of.Secret)}};
  root["RedisSettings"] = bj::object{{"Address", enc(c.RedisSettings.Address)},
                                     {"Password", enc(c.RedisSettings.Password)}};
  const auto& s3 = c.S3Settings;
  root["S3Settings"] = bj::object{{"Endpoint", enc(s3.Endpoint)},
                                  {"AccessKeyID", enc(s3.AccessKeyID)},
                                  {"SecretAccessKey", enc(s3.SecretAccessKey)},
                                  {"SSL", enc(s3.SSL)},
                                  {"Bucket", enc(s3.Bucket)}};
  return platform::json::Serialize(root, 4);
}

std::optional<std::string> DecodeConfig(const bj::value& v, ServerConfig& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return std::string("json: cannot unmarshal non-object into ServerConfig");
  // Decoding keeps going after a bad setting so the rest is still read; the first error wins.
  FieldReader root(v.get_object(), {}, FieldReader::OnError::KeepGoing);
  root.Object("ServerSettings", [&](FieldReader& s) {
    auto& o = out.ServerSettings;
    s.Text("SiteURL", o.SiteURL);
    s.Text("Port", o.Port);
    s.Text("SessionLengthInDays", o.SessionLengthInDays);
    s.Text("TlsCertFile", o.TlsCertFile);
    s.Text("TlsKeyFile", o.TlsKeyFile);
    s.Text("BindAddress", o.BindAddress);
    s.Text("TrustedProxies", o.TrustedProxies);
  });
  root.Object("EmailSettings", [&](FieldReader& s) {
    auto& o = out.EmailSettings;
    s.Text("SMTPUsername", o.SMTPUsername);
    s.Text("SMTPPassword", o.SMTPPassword);
    s.Text("SMTPServer", o.SMTPServer);
    s.Text("SMTPPort", o.SMTPPort);
    s.Text("ConnectionSecurity", o.ConnectionSecurity);
    s.Bool("EnableSMTPAuth", o.EnableSMTPAuth);
  });
  root.Object("PasswordSettings", [&](FieldReader& s) {
    auto& o = out.PasswordSettings;
    s.Int("PasswordMinLength", o.PasswordMinLength);
    s.Bool("UpperLowerCharacters", o.UpperLowerCharacters);
    s.Bool("NumericCharacters", o.NumericCharacters);
    s.Bool("SpecialCharacters", o.SpecialCharacters);
  });
  root.Object("AppearanceSettings", [&](FieldReader& s) {
    auto& o = out.AppearanceSettings;
    s.Text("header", o.HeaderTitle);
    s.Text("header_color", o.HeaderColor);
    s.Text("btn_color", o.ButtonColor);
  });
  root.Object("SqlSettings", [&](FieldReader& s) {
    s.Text("DataSource", out.SqlSettings.DataSource);
    s.Text("DriverName", out.SqlSettings.DriverName);
  });
  root.Object("FileSettings", [&](FieldReader& s) {
    s.Text("Directory", out.FileSettings.Directory);
    s.Text("BrandDir", out.FileSettings.BrandDir);
  });
  root.Object("OfficeSettings", [&](FieldReader& s) {
    auto& o = out.OfficeSettings;
    s.Bool("Enable", o.Enable);
    s.Text("Callbacks", o.Callbacks);
    s.Text("Host", o.Host);
    s.Text("Secret", o.Secret);
  });
  root.Object("RedisSettings", [&](FieldReader& s) {
    s.Text("Address", out.RedisSettings.Address);
    s.Text("Password", out.RedisSettings.Password);
  });
  root.Object("S3Settings", [&](FieldReader& s) {
    auto& o = out.S3Settings;
    s.Text("Endpoint", o.Endpoint);
    s.Text("AccessKeyID", o.AccessKeyID);
    s.Text("SecretAccessKey", o.SecretAccessKey);
    s.Bool("SSL", o.SSL);
    s.Text("Bucket", o.Bucket);
  });
  if (!root.Ok()) return root.Error();
  return std::nullopt;
}

std::optional<StorageNode> StorageNodeFromJson(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  // Lenient: a field of the wrong type is skipped, the node still loads.
  FieldReader f(v.get_object(), {}, FieldReader::OnError::KeepGoing);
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

bj::value ToJson(const StorageNode& n) {
  return bj::object{{"ID", n.ID},
                    {"Type", n.Type},
                    {"Directory", n.Directory},
                    {"Endpoint", n.Endpoint},
                    {"AccessKeyID", n.AccessKeyID},
                    {"SecretAccessKey", n.SecretAccessKey},
                    {"SSL", n.SSL},
                    {"Bucket", n.Bucket}};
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
  auto written = platform::fs::ReplaceFile(path, content, options);
  if (!written) {
    return written.error().op + " " + path + ": " + platform::fs::ErrnoText(written.error().code);
  }
  return std::nullopt;
}

std::optional<std::string> ConfigStore::UpdateConfig(ServerConfig& c) const {
  c.SetDefaults();
  if (auto err = writeConfigFile(Dir + "/config.json", c)) {
    ovlog::Error("%s", *err);
    return err;
  }
  return std::nullopt;
}

ConfigStore NewConfigIn(const std::string& dir) {
  const std::string configPath = dir + "/config.json";
  const std::string storagePath = dir + "/storage.json";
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
    if (!parsed) {
      decodeError = parsed.error();
    } else {
      decodeError = DecodeConfig(*parsed, *config);
    }
    if (decodeError) {
      // A file we cannot read is never overwritten by a load.
      ovlog::Error("%s", *decodeError);
      config->SetDefaults();
      return storeIn(dir, config);
    }
  }

  config->SetDefaults();
  if (auto err = writeConfigFile(configPath, *config)) ovlog::Error("%s", *err);
  return storeIn(dir, config);
}

ConfigStore NewConfig() { return NewConfigIn("config"); }

}  // namespace orvalis
