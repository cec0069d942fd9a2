// Document editing through the outside document server: the editor configuration of a file
// (signed with the shared secret and recorded under its document key), and the server's two
// calls back, the document fetch and the save callback. A save streams the edited document
// from the document server to the node and replaces the object only once the whole of it has
// arrived with a success status; tokens and the Authorization header are never logged.
#include <boost/json.hpp>

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/links.h"
#include "app/office.h"
#include "domain/office.h"
#include "platform/crypto/jwt.h"
#include "platform/fetch/fetch.h"
#include "shared/filestore/file_backend.h"
#include "store/auth_store.h"
#include "store/file_store.h"
#include "store/office_store.h"
#include "store/user_store.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

OfficeSettings officeSettings(App& app);
// The configuration's claims signed with the secret; empty (and logged) when that fails.
std::string createJwt(App& app, const Config& config);
std::expected<Config, std::string> createConfig(App& app, const File& file, const User& user);
std::expected<Config, std::string> createPublicConfig(App& app, const File& file,
                                                      const ExternalShare& link);
// What both configurations share: types, key, title and the callback addresses.
Config baseConfig(App& app, const File& file);

const AppError kConfigFailed{"Failed to get file configuration", 400};
const AppError kDownloadFailed{"Error downloading changed file", 404};
const AppError kServeFailed{"failed to serve file", 500};

// How often a save of unknown length asks the quota test again while the bytes come in.
constexpr std::int64_t kQuotaCheckEvery = std::int64_t{64} << 20;

std::string fullName(const User& u) { return u.Name + " " + u.LastName; }

// The name of the file's owner as the editor shows it; the cause when it cannot be read.
std::expected<std::string, std::string> ownerName(UserStore* users, const File& file) {
  if (users == nullptr) return std::unexpected(std::string("office: no user store"));
  auto owner = users->FindUserByID(file.Owner);
  if (!owner) return std::unexpected(owner.error().detail);
  if (!*owner) return std::unexpected("office: the owner " + file.Owner + " of the file is gone");
  return fullName(**owner);
}

// The extension of a name: from its last "." after its last "/", dot included.
std::string_view extensionOf(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

// The fetched document as the node reads it: counts the bytes, keeps to the owner's room, and
// remembers why it stopped, so that the save answers for the fetch and not for the node.
class EditedDocument final : public ByteReader {
 public:
  using RoomTest = std::function<std::expected<bool, std::string>(std::int64_t total)>;

  EditedDocument(platform::fetch::Download& body, RoomTest room)
      : body_(body), room_(std::move(room)) {}

  ReadResult Read(char* buf, std::size_t n) override {
    auto got = body_.Read(buf, n);
    if (!got) {
      fetchFailed_ = got.error();
      return std::unexpected("read the edited document: " + got.error());
    }
    read_ += static_cast<std::int64_t>(*got);
    if (*got == 0 || read_ >= nextCheck_) {
      nextCheck_ = read_ + kQuotaCheckEvery;
      auto fits = room_(read_);
      if (!fits || !*fits) {
        noRoom_ = true;
        return std::unexpected(std::string("the edited document does not fit the owner's quota"));
      }
    }
    return *got;
  }

  const std::string& FetchFailed() const { return fetchFailed_; }
  bool NoRoom() const { return noRoom_; }

 private:
  platform::fetch::Download& body_;
  RoomTest room_;
  std::int64_t read_ = 0;
  std::int64_t nextCheck_ = kQuotaCheckEvery;
  std::string fetchFailed_;
  bool noRoom_ = false;
};

// A text field of an object; empty when absent or not text.
std::string textOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return (v != nullptr && v->is_string()) ? std::string(v->as_string()) : std::string();
}

// The callback's "status" when it is a number, as its integer part.
std::optional<std::int64_t> statusOf(const boost::json::object& payload) {
  const auto* v = payload.if_contains("status");
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return std::nullopt;
}

// The callback data: under "payload" in a header token; a body token's claims are the data
// themselves unless it wraps them the same way. Anything else asked for nothing we can do.
std::expected<const boost::json::object*, AppError> callbackOf(const boost::json::object& claims,
                                                               bool fromBody) {
  const auto* payload = claims.if_contains("payload");
  if (payload != nullptr && payload->is_object()) return &payload->as_object();
  if (fromBody && payload == nullptr) return &claims;
  return std::unexpected(FromFailure("office: the callback data is no object", kBadRequest));
}

// Where a saved key is remembered, for a day, so that a repeated callback is answered as done.
std::string savedKeyOf(std::string_view key) { return "office-saved:" + std::string(key); }

void rememberSaved(App& app, std::string_view key, std::string_view fileID) {
  if (!app.Store.Auth) return;
  auto set = app.Store.Auth->Set(savedKeyOf(key), 1, boost::json::object{{"file", fileID}});
  if (!set) ovlog::Error("office: cannot remember the saved document key: %s", set.error().detail);
}

bool wasSaved(App& app, std::string_view key) {
  if (!app.Store.Auth) return false;
  auto got = app.Store.Auth->Get(savedKeyOf(key));
  if (!got && got.error().kind != StoreError::Kind::NotFound) {
    ovlog::Error("office: cannot read the saved document keys: %s", got.error().detail);
  }
  return got.has_value();
}

// Whether a download token's payload names this file: by its download address or its key.
bool tokenNamesFile(const boost::json::object& claims, std::string_view fileID,
                    std::string_view fileKey) {
  const auto* payload = claims.if_contains("payload");
  const boost::json::object& data =
      payload != nullptr && payload->is_object() ? payload->as_object() : claims;
  const std::string key = textOf(data, "key");
  if (!key.empty() && key == fileKey) return true;
  const std::string url = textOf(data, "url");
  const std::string tail = "/api/office/download/" + std::string(fileID);
  const std::string_view path = std::string_view(url).substr(0, url.find_first_of("?#"));
  return path.ends_with(tail);
}

// The document server's own origin and the configured ones: the only places a save fetches from.
platform::fetch::GetOptions fetchOptions(App& app) {
  const OfficeSettings settings = officeSettings(app);
  platform::fetch::GetOptions options;
  options.connectTimeoutSeconds = app.Limits.OfficeFetchConnectSeconds;
  options.timeoutSeconds = app.Limits.OfficeFetchSeconds;
  std::vector<std::string> origins = settings.DocumentOrigins.value_or(std::vector<std::string>());
  origins.push_back(settings.Host.value_or(""));
  for (const std::string& o : origins) {
    if (auto origin = platform::fetch::OriginOf(o)) options.allowedOrigins.push_back(*origin);
  }
  options.allowPrivateAddresses = settings.AllowPrivateAddresses.value_or(false);
  return options;
}

OfficeSettings officeSettings(App& app) {
  std::shared_lock lock(*app.ConfigStore.Mutex);
  return app.ConfigStore.Config->OfficeSettings;
}

}  // namespace

bool OfficeEnabled(App& app) { return officeSettings(app).Enable.value_or(false); }

std::string OfficeAddress(App& app) {
  return officeSettings(app).Host.value_or("") + "/web-apps/apps/api/documents/api.js";
}

namespace {

std::string createJwt(App& app, const Config& config) {
  const std::string secret = officeSettings(app).Secret.value_or("");
  auto token = platform::crypto::SignHS256(boost::json::serialize(ConfigClaims(config)), secret);
  if (!token) {
    ovlog::Error("office: cannot sign the editor configuration: %s", token.error());
    return "";
  }
  return std::move(*token);
}

std::expected<Config, std::string> createConfig(App& app, const File& file, const User& user) {
  auto owner = ownerName(app.Store.User.get(), file);
  if (!owner) return std::unexpected(owner.error());
  Config c = baseConfig(app, file);
  c.Document.Info.Folder = file.Path;
  c.Document.Info.Owner = std::move(*owner);
  c.Document.Permissions.Edit = file.IsOwner(user.ID) || file.AllowEdit;
  c.Document.Permissions.Download = true;
  c.EditorConfig.User = OfficeUser{user.ID, fullName(user)};
  c.Token = createJwt(app, c);
  // A configuration without its token is refused by the document server: no use handing it out.
  if (c.Token.empty()) return std::unexpected(std::string("office: the configuration is unsigned"));
  return c;
}

std::expected<Config, std::string> createPublicConfig(App& app, const File& file,
                                                      const ExternalShare& link) {
  auto owner = ownerName(app.Store.User.get(), file);
  if (!owner) return std::unexpected(owner.error());
  Config c = baseConfig(app, file);
  c.Document.Info.Owner = std::move(*owner);
  c.Document.Permissions.Edit = false;
  c.Document.Permissions.Download = link.AllowDownload;
  c.EditorConfig.User = OfficeUser{"", "Anonymous user"};
  c.Token = createJwt(app, c);
  if (c.Token.empty()) return std::unexpected(std::string("office: the configuration is unsigned"));
  return c;
}

Config baseConfig(App& app, const File& file) {
  Config c;
  OfficeType type = OfficeTypeOf(file.Type);
  if (!type.Known) ovlog::Warn("Unknown file type! Using default file type");
  if (type.FileType == "txt" && extensionOf(file.Name) == ".csv") type = OfficeTypeOf("text/csv");
  c.Document.FileType = std::string(type.FileType);
  c.DocumentType = std::string(type.DocumentType);

  // Every configuration of a file until its next save shares one key, so that everyone who
  // opens it edits the same document.
  std::optional<Edit> known;
  if (app.Store.Office) {
    auto found = app.Store.Office->GetFileKeyForFile(file.ID);
    if (found) {
      known = std::move(*found);
    } else {
      ovlog::Error("office: cannot read the document key: %s", found.error().detail);
    }
  }
  c.Document.Key = known ? known->Filekey : utils::NewID();
  c.Document.Title = file.Name;
  const std::string callbacks = officeSettings(app).Callbacks.value_or("");
  c.Document.Url = callbacks + "/api/office/download/" + file.ID;
  c.EditorConfig.CallbackUrl = callbacks + "/api/office/save";
  return c;
}

}  // namespace

std::expected<Config, AppError> GetConfig(App& app, const User& user, std::string_view fileID) {
  auto file = HasPermission(app, fileID, user);
  if (!file) return std::unexpected(file.error());
  auto config = createConfig(app, *file, user);
  if (!config) return std::unexpected(FromFailure(config.error(), kConfigFailed));
  if (!app.Store.Office)
    return std::unexpected(FromFailure("office: no office store", kBadRequest));
  if (auto made = app.Store.Office->NewEdit(user.ID, config->Document.Key, *file); !made) {
    return std::unexpected(FromStore(made.error(), kBadRequest));
  }
  return std::move(*config);
}

std::expected<Config, AppError> GetPublicConfig(App& app, const ExternalShare& link) {
  // An expired link opens nothing, the editor included.
  auto file = GetSharedFileFromPublicToken(app, link);
  if (!file) return std::unexpected(file.error());
  auto config = createPublicConfig(app, *file, link);
  if (!config) return std::unexpected(FromFailure(config.error(), kConfigFailed));
  if (!app.Store.Office)
    return std::unexpected(FromFailure("office: no office store", kBadRequest));
  if (auto made = app.Store.Office->NewEdit("", config->Document.Key, *file); !made) {
    return std::unexpected(FromStore(made.error(), kBadRequest));
  }
  return std::move(*config);
}

std::expected<boost::json::object, std::string> VerifyOfficeToken(App& app,
                                                                  std::string_view token) {
  const OfficeSettings settings = officeSettings(app);
  auto claims = platform::crypto::VerifyHmac(token, settings.Secret.value_or(""), utils::Now(),
                                             settings.ClockSkewSeconds.value_or(60));
  if (!claims) return std::unexpected(claims.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*claims, ec);
  if (ec || !v.is_object()) return std::unexpected(std::string("office: the claims are no object"));
  // A token without an expiry would open the document server's routes for ever once seen.
  if (!v.as_object().contains("exp")) {
    return std::unexpected(std::string("office: the token carries no expiry"));
  }
  return std::move(v.as_object());
}

std::expected<OfficeToken, std::string> OfficeTokenOf(std::string_view authorization,
                                                      std::string_view body) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.empty()) {
    const std::size_t at = authorization.find(kBearer);
    if (at == std::string_view::npos) {
      return std::unexpected(std::string("office: the Authorization header holds no Bearer token"));
    }
    std::string_view token = authorization.substr(at + kBearer.size());
    // What follows the token, should the header name "Bearer " twice, is not part of it.
    token = token.substr(0, token.find(kBearer));
    return OfficeToken{std::string(token), false};
  }
  // A document server may send its token in the body only: a long callback's header would not
  // fit the header limit.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (const auto* t = v.as_object().if_contains("token"); t != nullptr && t->is_string()) {
      return OfficeToken{std::string(t->as_string()), true};
    }
  }
  return std::unexpected(std::string("No token present for office authorization"));
}

std::optional<AppError> SaveFile(App& app, const boost::json::object& claims, bool fromBody) {
  auto callback = callbackOf(claims, fromBody);
  if (!callback) return callback.error();
  const boost::json::object& payload = **callback;
  auto status = statusOf(payload);
  if (!status) return FromFailure("office: the callback's status is no number", kBadRequest);
  // Status 2 (editing ended, the document is ready) and 6 (a save asked for while editing goes
  // on) store the document; only 2 ends the key, since after a 6 the same editors go on.
  if (*status != 2 && *status != 6) return std::nullopt;
  const bool editingEnds = *status == 2;
  const std::string url = textOf(payload, "url");
  if (url.empty()) return std::nullopt;

  const std::string key = textOf(payload, "key");
  if (key.empty() || !app.Store.Office || !app.Store.File) return kFileNotFound;
  auto edit = app.Store.Office->GetEdit(key);
  if (!edit) return FromStore(edit.error(), kFileNotFound);
  // The document server repeats a callback whose answer it missed: the save is done.
  if (edit->ID.empty()) return wasSaved(app, key) ? std::nullopt : std::optional(kFileNotFound);
  auto found = app.Store.File->Find(edit->Fileid);
  if (!found) return FromStore(found.error(), kFileNotFound);
  if (!*found) return kFileNotFound;
  const File file = std::move(**found);

  auto backend = BackendFor(app, file.Storage, kServerError);
  if (!backend) return backend.error();
  if (!app.Store.User) return FromFailure("office: no user store", kServerError);
  auto owner = app.Store.User->FindUserByID(file.Owner);
  if (!owner) return FromStore(owner.error(), kServerError);
  if (!*owner) return FromFailure("office: the owner of " + file.ID + " is gone", kNoSpaceLeft);

  auto body = platform::fetch::Get(url, fetchOptions(app));
  if (!body) return FromFailure(body.error(), kDownloadFailed);
  if (body->Status() < 200 || body->Status() > 299) {
    return FromFailure("office: the edited document answered " + std::to_string(body->Status()),
                       kDownloadFailed);
  }

  // The file's old bytes are the owner's already: only what the save adds must fit.
  auto room = [&](std::int64_t total) { return isFreeSpace(app, **owner, total - file.Size); };
  const std::int64_t length = body->Length();
  if (length >= 0) {
    if (auto fits = room(length); !fits || !*fits) {
      return FromFailure("office: the edited document of " + file.ID + " does not fit",
                         kNoSpaceLeft);
    }
  }
  EditedDocument document(*body, room);
  if (auto written = (*backend)->WriteFile(file.ID, document, length); !written) {
    if (document.NoRoom()) return FromFailure(written.error().text, kNoSpaceLeft);
    if (!document.FetchFailed().empty()) return FromFailure(written.error().text, kDownloadFailed);
    return FromFileError(written.error(), kServerError);
  }

  auto size = (*backend)->FileSize(file.ID);
  if (!size) return FromFileError(size.error(), kServerError);
  if (auto updated = app.Store.File->UpdateSize(*size, file.ID); !updated) {
    return FromStore(updated.error(), kServerError);
  }
  if (editingEnds) {
    rememberSaved(app, key, file.ID);
    // The next configuration of the file starts a new document key.
    if (auto deleted = app.Store.Office->DeleteEdit(key); !deleted) {
      ovlog::Error("office: cannot forget the document key: %s", deleted.error().detail);
    }
  }
  if (!edit->Owner.empty()) {
    CreateActivity(app, edit->Owner, "files", "file_update", file.Parent, file.ID,
                   FileActivityParameters(file, false));
  }
  return std::nullopt;
}

std::expected<File, AppError> OfficeDownload(App& app, std::string_view fileID,
                                             const boost::json::object& claims) {
  // The editor's own configuration is signed with the same secret and handed to browsers: it
  // must not open files.
  if (claims.contains("editorConfig")) {
    ovlog::Error("office: an editor configuration was offered as a download token");
    return std::unexpected(kNotAuthorized);
  }
  if (!app.Store.File || !app.Store.Office) return std::unexpected(kFileNotFound);
  auto found = app.Store.File->Find(fileID);
  if (!found) return std::unexpected(FromStore(found.error(), kFileNotFound));
  if (!*found || (*found)->IsFolder) return std::unexpected(kFileNotFound);
  // Only a file that is open in the editor is served.
  auto editing = app.Store.Office->GetFileKeyForFile(fileID);
  if (!editing) return std::unexpected(FromStore(editing.error(), kFileNotFound));
  if (!*editing) return std::unexpected(kFileNotFound);
  if (!tokenNamesFile(claims, fileID, (*editing)->Filekey)) {
    ovlog::Error("office: a download token named another document");
    return std::unexpected(kNotAuthorized);
  }
  return std::move(**found);
}

std::optional<AppError> StreamOfficeFile(App& app, const File& file,
                                         const platform::http::Request& r,
                                         platform::http::Response& w) {
  auto backend = BackendFor(app, file.Storage, kServeFailed);
  if (!backend) return backend.error();
  // A record whose object is missing or unreadable is the server's failure, not a 404 page.
  if (auto size = (*backend)->FileSize(file.ID); !size) {
    return FromFailure(size.error().text, kServeFailed);
  }
  if (auto served = (*backend)->StreamFile(file.ID, r, w); !served) {
    return FromFailure(served.error().text, kServeFailed);
  }
  return std::nullopt;
}

}  // namespace orvalis
