// Anonymous access through a link: the one-day passes in Redis named by the "password" cookie,
// the link password, and what a visitor may see, download and preview. A pass opens one link
// tree, and only while the tree keeps the hash the pass was made with. Tokens, pass keys and
// passwords are bearer secrets: no log line here names one.
#include <charconv>
#include <chrono>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/links.h"
#include "app/upload_steps.h"
#include "app/users.h"
#include "platform/crypto/bcrypt.h"
#include "shared/filestore/file_backend.h"
#include "store/auth_store.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "store/user_store.h"
#include "utils/clock.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

const AppError kForbidden{"Forbidden", 403};
const AppError kExpired{"Not Found", 404};
const AppError kNoSession{"Failed to get session", 500};
const AppError kThumbnailFailed{"failed to load thumbnail", 400};

constexpr std::string_view kPassCookie = "password";
constexpr std::int64_t kPassCookieSeconds = 24 * 60 * 60;

// "YYYY-MM-DD" with a real calendar date; none for anything else.
std::optional<std::chrono::sys_days> parseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    const char* first = text.data() + at;
    const auto [end, ec] = std::from_chars(first, first + n, v);
    if (ec != std::errc() || end != first + n) return std::nullopt;
    return v;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y),
                                         std::chrono::month(static_cast<unsigned>(*m)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// A pass made for the link's tree with the hash the tree has now.
bool passOpens(const PublicSharePass& pass, const ExternalShare& link) {
  return pass.Authorized && pass.ShareToken == link.Source && pass.Password == link.Password;
}

PublicSharePass authorizedPass(const ExternalShare& link) {
  return PublicSharePass{link.Source, link.Password, true};
}

// The link's item: `failed` when it cannot be read, `missing` when it is gone.
std::expected<File, AppError> linkedItem(FileStore& files, const ExternalShare& link,
                                         const AppError& failed, const AppError& missing) {
  auto file = files.Find(link.FileID);
  if (!file) return std::unexpected(FromStore(file.error(), failed));
  if (!*file) return std::unexpected(missing);
  return std::move(**file);
}

std::expected<void, AppError> notExpired(const ExternalShare& link) {
  if (!link.Expiration.empty() && !parseDate(link.Expiration)) {
    ovlog::Error("public link: the expiry %q is not a date", link.Expiration);
  }
  if (LinkExpired(link.Expiration, utils::Now())) return std::unexpected(kExpired);
  return {};
}

PublicFile publicFileOf(const ExternalShare& link, const File& file, const UserInfo& owner) {
  PublicFile p;
  p.ID = link.ShareToken;
  p.Name = file.Name;
  p.Size = file.Size;
  p.Type = file.Type;
  p.Message = link.Message;
  p.User = owner;
  p.AllowDownload = link.AllowDownload;
  p.AllowUpload = link.AllowUpload;
  return p;
}

// Whether the item lies in the subtree of the folder (or is it), on the same node.
bool liesBelow(const File& item, const File& top) {
  if (item.ID == top.ID) return true;
  if (!top.IsFolder || item.Storage != top.Storage) return false;
  const std::string location = top.Location();
  return item.Path == location || item.Path.starts_with(location + "/");
}

// A link is a right derived from its creator's: it serves only while his account is active,
// its item is out of the trash and still lies below the tree's top item, and, for a creator who
// is not the owner, only while he may still share the item on. His right caps the link's expiry
// and upload right here, whatever was stored when the link was made or changed.
std::expected<bool, AppError> stillServes(App& app, ExternalShare& link) {
  auto creator = app.Store.User->FindUserByID(link.Owner);
  if (!creator) return std::unexpected(FromStore(creator.error(), kForbidden));
  if (!*creator || (*creator)->DeactivatedAt != 0) return false;
  auto item = app.Store.File->Find(link.FileID);
  if (!item) return std::unexpected(FromStore(item.error(), kForbidden));
  // An item deleted for good serves nothing either way: each route answers its own not-found.
  if (!*item) return true;
  if ((*item)->Trash) return false;

  if (!link.Source.empty() && link.Source != link.ShareToken) {
    auto top = app.Store.Share->FindByToken(link.Source);
    if (!top) return std::unexpected(FromStore(top.error(), kForbidden));
    if (!*top) return false;
    auto topItem = app.Store.File->Find((*top)->FileID);
    if (!topItem) return std::unexpected(FromStore(topItem.error(), kForbidden));
    if (!*topItem || !liesBelow(**item, **topItem)) return false;
  }
  if ((*item)->IsOwner(link.Owner)) return true;
  auto right = HasPermission(app, link.FileID, **creator);
  if (!right || !right->AllowReShare) return false;
  link.Expiration = CapGrant(ShareGrant{link.Expiration}, *right, **creator).Expiration;
  link.AllowUpload = link.AllowUpload && right->AllowEdit;
  return true;
}

// The children that the link's creator may still pass on: all of them for their owner, else
// those where his right has re-share (one batched decision).
std::expected<std::vector<LinkedItem>, AppError> keepSharedOn(App& app, const std::string& creator,
                                                              std::vector<LinkedItem> children) {
  std::vector<File> items;
  for (const LinkedItem& c : children) {
    if (!c.Item.IsOwner(creator)) items.push_back(c.Item);
  }
  if (items.empty()) return children;
  auto reached = KeepReachable(app, creator, std::move(items));
  if (!reached) return std::unexpected(reached.error());
  std::unordered_set<std::string> mayShare;
  for (const File& f : *reached) {
    if (f.AllowReShare) mayShare.insert(f.ID);
  }
  std::erase_if(children, [&](const LinkedItem& c) {
    return !c.Item.IsOwner(creator) && !mayShare.contains(c.Item.ID);
  });
  return children;
}

}  // namespace

bool LinkExpired(std::string_view expiration, std::int64_t now) {
  if (expiration.empty()) return false;
  const auto day = parseDate(expiration);
  if (!day) return true;
  const auto starts = std::chrono::duration_cast<std::chrono::seconds>(
                          day->time_since_epoch())
                          .count();
  return starts < now;
}

std::expected<std::optional<ExternalShare>, AppError> FindPublicLink(App& app,
                                                                     std::string_view token) {
  if (!app.Store.Share || !app.Store.User || !app.Store.File) return std::unexpected(kForbidden);
  auto link = app.Store.Share->FindByToken(token);
  if (!link) return std::unexpected(FromStore(link.error(), kForbidden));
  if (!*link) return std::move(*link);
  auto live = stillServes(app, **link);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::optional<ExternalShare>{};
  return std::move(*link);
}

std::expected<std::optional<bool>, AppError> IsPasswordValid(App& app, std::string_view val,
                                                             const ExternalShare& link,
                                                             platform::http::Response& w) {
  if (!app.Store.Auth) return std::unexpected(kNoSession);
  auto pass = app.Store.Auth->GetPass(val);
  if (!pass) {
    // A pass that has expired in Redis is no pass: the visitor starts again as on a first visit.
    if (pass.error().kind == StoreError::Kind::NotFound) return std::optional<bool>{};
    return std::unexpected(FromStore(pass.error(), kNoSession));
  }
  if (passOpens(*pass, link)) return std::optional<bool>(true);
  if (link.PasswordProtected) return std::optional<bool>(false);
  // Anyone may open a link without protection: a pass of another tree, or one made before the
  // tree's hash changed, is replaced by a pass for this tree.
  if (auto err = SetPublicSharePass(app, authorizedPass(link), w)) return std::unexpected(*err);
  return std::optional<bool>(true);
}

namespace {

void setPassCookie(platform::http::Response& w, const std::string& key) {
  w.SetCookie(platform::http::Cookie{.Name = std::string(kPassCookie),
                                      .Value = key,
                                      .Path = std::string("/"),
                                      .Domain = {},
                                      .Expires = utils::Now() + kPassCookieSeconds,
                                      .MaxAge = std::nullopt,
                                      .Secure = true,
                                      .HttpOnly = true,
                                      .SameSite = "Lax"});
}

}  // namespace

std::optional<AppError> SetPublicSharePass(App& app, const PublicSharePass& p,
                                           platform::http::Response& w) {
  if (!app.Store.Auth) return FromFailure("no session store", kServerError);
  const std::string key = utils::NewUUID();
  if (auto stored = app.Store.Auth->SetPass(key, p); !stored) {
    return FromStore(stored.error(), kServerError);
  }
  setPassCookie(w, key);
  return std::nullopt;
}

void SetRefusedPassCookie(platform::http::Response& w) {
  // A fresh key that names no record: nothing to store, and it opens nothing.
  setPassCookie(w, utils::NewUUID());
}

namespace {

const AppError kLinkGuessesRefused{"Too many requests", 429};

// One guess at a link password as the sign-in throttle sees it, under three keys: the link tree
// (any of its links takes the password) from this client, locked after LoginFailuresPerAddress
// failures; the client, locked after LoginFailuresPerClient whatever links it tries; and the
// tree alone, counted over all clients, which never locks: its failures only space out the
// tries of clients that have failed themselves, so that nobody can lock a link's rightful
// visitors out by failing on it. A success forgets the failures of the tree, not the client's.
class LinkPasswordAttempt {
 public:
  LinkPasswordAttempt(App& app, const ExternalShare& link, std::string_view client)
      : throttle_(app.Store.Counters.get(), app.workGuards->SignIns) {
    const std::string tree = link.Source.empty() ? link.ShareToken : link.Source;
    const std::string who(client.substr(0, 256));
    const ThrottleLimits perTree{app.Limits.LoginFailuresPerAddress,
                                 app.Limits.LoginFailureWindowSeconds,
                                 app.Limits.LoginLockoutSeconds};
    pair_ = {"link-pair:" + who + "\n" + tree, perTree};
    tree_ = {"link:" + tree, perTree};
    tree_.limits.Locks = false;
    client_ = {"link-client:" + who,
               {app.Limits.LoginFailuresPerClient, app.Limits.LoginFailureWindowSeconds,
                app.Limits.LoginLockoutSeconds}};
    const std::int64_t now = utils::Now();
    // A caller that cannot name the client is paced as one that has failed.
    const bool known = !client.empty();
    const bool clientFailed = !known || throttle_.Failures(client_.key, client_.limits, now) > 0;
    admitted_ = (known ? client_.Begin(throttle_, now) : true) && pair_.Begin(throttle_, now) &&
                tree_.Begin(throttle_, now, clientFailed);
  }
  ~LinkPasswordAttempt() {
    const std::int64_t now = utils::Now();
    const AttemptOutcome forClient =
        outcome_ == AttemptOutcome::Failed ? AttemptOutcome::Failed : AttemptOutcome::Neutral;
    tree_.End(throttle_, outcome_, now);
    pair_.End(throttle_, outcome_, now);
    client_.End(throttle_, forClient, now);
  }
  LinkPasswordAttempt(const LinkPasswordAttempt&) = delete;
  LinkPasswordAttempt& operator=(const LinkPasswordAttempt&) = delete;

  bool Admitted() const { return admitted_; }
  void Record(bool matched) {
    outcome_ = matched ? AttemptOutcome::Succeeded : AttemptOutcome::Failed;
  }

 private:
  SharedThrottle throttle_;
  ThrottleSlot pair_, tree_, client_;
  bool admitted_ = false;
  AttemptOutcome outcome_ = AttemptOutcome::Neutral;
};

// Whether the password opens the link: throttled like sign-in (429), checked on the password
// pool (503 when its queue is full) so that guesses cannot starve everyone else's requests.
std::expected<bool, AppError> linkPasswordMatches(App& app, const ExternalShare& link,
                                                  std::string_view password,
                                                  std::string_view client) {
  LinkPasswordAttempt attempt(app, link, client);
  if (!attempt.Admitted()) {
    ovlog::Warn("link password refused for a while: too many failures (client %s)", client);
    return std::unexpected(kLinkGuessesRefused);
  }
  auto matched = checkPassword(app, link.Password, std::string(password));
  if (!matched) return std::unexpected(matched.error());
  attempt.Record(*matched);
  if (!*matched) ovlog::Warn("link password refused from client %s", client);
  return *matched;
}

}  // namespace

std::optional<AppError> SetPassword(App& app, std::string_view ID, std::string_view password,
                                    std::string_view client, platform::http::Response& w) {
  if (!app.Store.Share) return kNotFound;
  auto link = app.Store.Share->FindByToken(ID);
  if (!link) return FromStore(link.error(), kNotFound);
  if (!*link) return kNotFound;
  auto matched = linkPasswordMatches(app, **link, password, client);
  if (!matched) return matched.error();
  if (!*matched) return kNotAuthorized;
  // The pass names the tree, so the password given on any of its links opens all of them.
  return SetPublicSharePass(app, authorizedPass(**link), w);
}

std::expected<PublicFile, AppError> GetLink(App& app, const ExternalShare& link) {
  if (auto live = notExpired(link); !live) return std::unexpected(live.error());
  auto file = linkedItem(*app.Store.File, link, kNotFound, kFileNotFound);
  if (!file) return std::unexpected(file.error());
  if (!app.Store.User) return std::unexpected(kNotFound);
  auto owner = app.Store.User->FindUserByID(file->Owner);
  if (!owner) return std::unexpected(FromStore(owner.error(), kNotFound));
  if (!*owner) return std::unexpected(kNotFound);
  const UserInfo ownerInfo{(*owner)->Name, (*owner)->LastName};

  PublicFile shown = publicFileOf(link, *file, ownerInfo);
  if (!file->IsFolder) return shown;
  auto children = app.Store.Share->FindByParent(link.Source, file->ID);
  if (!children) return std::unexpected(FromStore(children.error(), kNotFound));
  if (auto kept = keepSharedOn(app, link.Owner, std::move(*children)); kept) {
    children = std::move(*kept);
  } else {
    return std::unexpected(kept.error());
  }
  shown.Children.emplace();
  shown.Children->reserve(children->size());
  for (const LinkedItem& child : *children) {
    PublicFile entry = publicFileOf(child.Link, child.Item, ownerInfo);
    // A visitor acts with the rights of the link they opened.
    entry.AllowDownload = link.AllowDownload;
    entry.AllowUpload = link.AllowUpload;
    shown.Children->push_back(std::move(entry));
  }
  return shown;
}

std::expected<File, AppError> DownloadPublicFile(App& app, const ExternalShare& link,
                                                 bool report) {
  if (auto live = notExpired(link); !live) return std::unexpected(live.error());
  if (!link.AllowDownload) return std::unexpected(kNotFound);
  auto file = linkedItem(*app.Store.File, link, kNotFound, kNotFound);
  if (!file) return std::unexpected(file.error());
  if (!report) return file;
  if (!app.Store.User) {
    ovlog::Error("public download: no user store");
    return file;
  }
  // The download is served even when its report cannot name the owner.
  auto owner = app.Store.User->FindUserByID(link.Owner);
  if (!owner) {
    ovlog::Error("%s", owner.error().detail);
  } else if (*owner) {
    CreateActivity(app, (*owner)->ID, "files", "file_download", file->Parent, file->ID,
                   FileActivityParameters(*file, true));
    // The owner's own notification, which names the link the visitor used.
    CreateNotification(app, file->ID, **owner,
                       file->DisplayName + " was downloaded from link: " + link.ShareToken, "files",
                       "file_public_download");
  }
  return file;
}

std::expected<std::unique_ptr<ByteReader>, AppError> PublicThumbnail(App& app,
                                                                     const ExternalShare& link) {
  // An expired link shows nothing, its previews included.
  if (LinkExpired(link.Expiration, utils::Now())) return std::unexpected(kExpired);
  auto file = linkedItem(*app.Store.File, link, kFileNotFound, kFileNotFound);
  if (!file) return std::unexpected(file.error());
  auto backend = BackendFor(app, file->Storage, kThumbnailFailed);
  if (!backend) return std::unexpected(backend.error());
  auto opened = (*backend)->ReadFile(upload::ThumbnailKey(file->ID));
  if (!opened) return std::unexpected(FromFailure(opened.error().text, kThumbnailFailed));
  return std::move(*opened);
}

std::expected<File, AppError> GetSharedFileFromPublicToken(App& app, const ExternalShare& link) {
  if (auto live = notExpired(link); !live) return std::unexpected(live.error());
  return linkedItem(*app.Store.File, link, kNotFound, kNotFound);
}

}  // namespace orvalis
