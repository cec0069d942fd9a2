// Loading, completing and writing config/config.json.
#include "config/config.h"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "platform/fs/fd.h"
#include "platform/json/json_writer.h"
#include "shared/ovlog/ovlog.h"
#include "shared/ovlog/stdlog.h"

namespace orvalis {
namespace {

namespace bj = boost::json;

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

// Decoding keeps going after a bad setting so the rest is still read; the first error wins.
class Decoder {
 public:
  const std::optional<std::string>& error() const { return error_; }

  const bj::object* section(const bj::object& root, std::string_view key) {
    const bj::value* v = platform::json::FindKey(root, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      fail(key, "object", *v);
      return nullptr;
    }
    return &v->get_object();
  }

  void text(const bj::object& obj, std::string_view key, std::optional<std::string>& out) {
    const bj::value* v = platform::json::FindKey(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return fail(key, "string", *v);
    out = std::string(v->get_string());
  }

  void boolean(const bj::object& obj, std::string_view key, std::optional<bool>& out) {
    const bj::value* v = platform::json::FindKey(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) return fail(key, "bool", *v);
    out = v->get_bool();
  }

  void integer(const bj::object& obj, std::string_view key, std::optional<std::int64_t>& out) {
    const bj::value* v = platform::json::FindKey(obj, key);
    if (!v || v->is_null()) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->get_uint64());
    } else {
      fail(key, "int", *v);
    }
  }

 private:
  void fail(std::string_view key, std::string_view want, const bj::value& got) {
    if (error_) return;
    error_ = "json: cannot unmarshal " + kindName(got) + " into field " + std::string(key) +
             " of type " + std::string(want);
  }
  static std::string kindName(const bj::value& v) {
    switch (v.kind()) {
      case bj::kind::object: return "object";
      case bj::kind::array: return "array";
      case bj::kind::string: return "string";
      case bj::kind::bool_: return "bool";
      case bj::kind::null: return "null";
      default: return "number";
    }
  }
  std::optional<std::string> error_;
};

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
                                      {"TlsKeyFile", enc(sv.TlsKeyFile)}};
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
  const bj::object& root = v.get_object();
  Decoder d;
  if (const auto* s = d.section(root, "ServerSettings")) {
    auto& o = out.ServerSettings;
    d.text(*s, "SiteURL", o.SiteURL);
    d.text(*s, "Port", o.Port);
    d.text(*s, "SessionLengthInDays", o.SessionLengthInDays);
    d.text(*s, "TlsCertFile", o.TlsCertFile);
    d.text(*s, "TlsKeyFile", o.TlsKeyFile);
  }
  if (const auto* s = d.section(root, "EmailSettings")) {
    auto& o = out.EmailSettings;
    d.text(*s, "SMTPUsername", o.SMTPUsername);
    d.text(*s, "SMTPPassword", o.SMTPPassword);
    d.text(*s, "SMTPServer", o.SMTPServer);
    d.text(*s, "SMTPPort", o.SMTPPort);
    d.text(*s, "ConnectionSecurity", o.ConnectionSecurity);
    d.boolean(*s, "EnableSMTPAuth", o.EnableSMTPAuth);
  }
  if (const auto* s = d.section(root, "PasswordSettings")) {
    auto& o = out.PasswordSettings;
    d.integer(*s, "PasswordMinLength", o.PasswordMinLength);
    d.boolean(*s, "UpperLowerCharacters", o.UpperLowerCharacters);
    d.boolean(*s, "NumericCharacters", o.NumericCharacters);
    d.boolean(*s, "SpecialCharacters", o.SpecialCharacters);
  }
  if (const auto* s = d.section(root, "AppearanceSettings")) {
    auto& o = out.AppearanceSettings;
    d.text(*s, "header", o.HeaderTitle);
    d.text(*s, "header_color", o.HeaderColor);
    d.text(*s, "btn_color", o.ButtonColor);
  }
  if (const auto* s = d.section(root, "SqlSettings")) {
    d.text(*s, "DataSource", out.SqlSettings.DataSource);
    d.text(*s, "DriverName", out.SqlSettings.DriverName);
  }
  if (const auto* s = d.section(root, "FileSettings")) {
    d.text(*s, "Directory", out.FileSettings.Directory);
    d.text(*s, "BrandDir", out.FileSettings.BrandDir);
  }
  if (const auto* s = d.section(root, "OfficeSettings")) {
    auto& o = out.OfficeSettings;
    d.boolean(*s, "Enable", o.Enable);
    d.text(*s, "Callbacks", o.Callbacks);
    d.text(*s, "Host", o.Host);
    d.text(*s, "Secret", o.Secret);
  }
  if (const auto* s = d.section(root, "RedisSettings")) {
    d.text(*s, "Address", out.RedisSettings.Address);
    d.text(*s, "Password", out.RedisSettings.Password);
  }
  if (const auto* s = d.section(root, "S3Settings")) {
    auto& o = out.S3Settings;
    d.text(*s, "Endpoint", o.Endpoint);
    d.text(*s, "AccessKeyID", o.AccessKeyID);
    d.text(*s, "SecretAccessKey", o.SecretAccessKey);
    d.boolean(*s, "SSL", o.SSL);
    d.text(*s, "Bucket", o.Bucket);
  }
  return d.error();
}

std::optional<StorageNode> StorageNodeFromJson(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::object& o = v.get_object();
  StorageNode n;
  auto text = [&](std::string_view key, std::string& out) {
    const bj::value* f = platform::json::FindKey(o, key);
    if (f && f->is_string()) out = std::string(f->get_string());
  };
  text("ID", n.ID);
  text("Type", n.Type);
  text("Directory", n.Directory);
  text("Endpoint", n.Endpoint);
  text("AccessKeyID", n.AccessKeyID);
  text("SecretAccessKey", n.SecretAccessKey);
  if (const bj::value* f = platform::json::FindKey(o, "SSL"); f && f->is_bool()) n.SSL = f->get_bool();
  text("Bucket", n.Bucket);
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
  // A file replaced keeps its permissions; a new one is the owner's alone (it holds secrets).
  auto written = platform::fs::ReplaceFile(
      path, content, platform::fs::ReplaceOptions{.mode = 0600, .keepMode = true, .durable = true});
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
