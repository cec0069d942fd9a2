// The access rule for one item and one user, and the cap on every right derived from another.
// The owner of an item and the owner of any folder above it hold every right on it. Any other
// right comes from share rows: a row made by someone who holds no such right rests on its
// maker's own right on that item, holds only while he holds a live row with re-share there,
// and never grants more than he holds. This is decided when read, so a right ends with its
// source, and no cascade of deletes is needed.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "store/file_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// Re-shares of re-shares beyond this are not followed: such a row grants nothing.
constexpr int kMaxHops = 8;

bool expired(const std::string& expiration, const std::string& today) {
  return !expiration.empty() && today > expiration;
}

// The latest date of the rows wins (a row without one adds no date); a flag set by any row
// stays set.
void mergeGrant(std::optional<ShareGrant>& into, const ShareGrant& g) {
  if (!into) {
    into = g;
    return;
  }
  if (g.Expiration > into->Expiration) into->Expiration = g.Expiration;
  into->AllowReShare = into->AllowReShare || g.AllowReShare;
  into->AllowEdit = into->AllowEdit || g.AllowEdit;
  into->AllowEditMeta = into->AllowEditMeta || g.AllowEditMeta;
}

// What the owner of an item, or of a folder above it, holds.
constexpr ShareGrant kEveryRight{"", true, true, true};

struct Chain {
  const std::vector<const ShareRow*>& rows;  // the rows of one item
  const std::vector<std::string>& holders;   // its owner and the owners of the folders above
  const std::string& today;
  std::vector<std::string> visiting;  // the users whose right is being decided, outermost first
};

std::optional<ShareGrant> rightThrough(Chain& c, const std::string& userID);

// What one row grants now: nothing when expired or when its maker's own right is gone,
// else its rights capped by his (a holder's row is not capped).
std::optional<ShareGrant> liveRow(Chain& c, const ShareRow& row) {
  if (expired(row.Expiration, c.today)) return std::nullopt;
  if (row.InitiatorID.empty()) return std::nullopt;  // made by no account: rests on nothing
  ShareGrant g{row.Expiration, row.AllowReShare, row.AllowEdit, row.AllowEditMeta};
  if (std::ranges::find(c.holders, row.InitiatorID) != c.holders.end()) return g;
  if (!row.InitiatorActive || c.visiting.size() > kMaxHops ||
      std::ranges::find(c.visiting, row.InitiatorID) != c.visiting.end()) {
    return std::nullopt;
  }
  const std::optional<ShareGrant> source = rightThrough(c, row.InitiatorID);
  if (!source || !source->AllowReShare) return std::nullopt;
  return CapGrant(g, *source);
}

// What the user holds on the item through its rows, each capped by its maker's own right.
std::optional<ShareGrant> rightThrough(Chain& c, const std::string& userID) {
  if (std::ranges::find(c.holders, userID) != c.holders.end()) return kEveryRight;
  std::optional<ShareGrant> right;
  c.visiting.push_back(userID);
  for (const ShareRow* row : c.rows) {
    if (row->ShareWith != userID) continue;
    if (auto g = liveRow(c, *row)) mergeGrant(right, *g);
  }
  c.visiting.pop_back();
  return right;
}

void applyGrant(File& item, const ShareGrant& g) {
  item.Expiration = g.Expiration;
  item.AllowReShare = g.AllowReShare;
  item.AllowEdit = g.AllowEdit;
  item.AllowEditMeta = g.AllowEditMeta;
}

// Decides one item that is neither a root nor the user's own; true when the user reaches it,
// with its rights filled in.
bool decide(File& item, const std::vector<const ShareRow*>& rows,
            const std::vector<std::string>& holders, const std::string& userID,
            const std::string& today) {
  if (item.Trash) return false;  // only its owner's trash view shows it
  if (std::ranges::find(holders, userID) != holders.end()) {
    applyGrant(item, kEveryRight);
    item.HeldAbove = true;
    return true;
  }
  Chain c{rows, holders, today, {}};
  const std::optional<ShareGrant> right = rightThrough(c, userID);
  if (!right) return false;
  applyGrant(item, *right);
  return true;
}

// The locations of the folders that may lie above an item: every leading run of segments of
// its Path ("/a/b" gives "/a" and "/a/b").
std::vector<std::string> locationsAbove(const File& item) {
  std::vector<std::string> out;
  const std::string& path = item.Path;
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    out.push_back(path.substr(0, at));
  }
  if (path.size() > 1) out.push_back(path);
  return out;
}

// Each item's holders: its owner, then the owners of the folders above it now (one read per
// node of the folders at every location above every item). The chain of parents picks the
// real ancestors among them, as two folders may share one location.
using Holders = std::unordered_map<std::string, std::vector<std::string>>;  // by item ID

std::expected<void, StoreError> holdersOf(FileStore& files, const std::vector<const File*>& items,
                                          Holders& out) {
  std::map<std::string, std::vector<std::string>> wanted;  // node -> locations
  for (const File* f : items) {
    auto& at = wanted[f->Storage];
    for (std::string& l : locationsAbove(*f)) at.push_back(std::move(l));
  }
  std::unordered_map<std::string, File> folders;  // by ID
  for (auto& [storage, locations] : wanted) {
    std::ranges::sort(locations);
    locations.erase(std::unique(locations.begin(), locations.end()), locations.end());
    if (locations.empty()) continue;
    auto found = files.FindFoldersAt(storage, locations);
    if (!found) return std::unexpected(found.error());
    for (File& folder : *found) {
      std::string id = folder.ID;
      folders.emplace(std::move(id), std::move(folder));
    }
  }
  // A parent missing from them (a drive root ends every chain; a record whose location went
  // astray of its parent's) is read by its ID, once.
  std::unordered_set<std::string> notFolders;
  auto folderAt = [&](const std::string& id) -> std::expected<const File*, StoreError> {
    if (const auto at = folders.find(id); at != folders.end()) return &at->second;
    if (id.empty() || notFolders.contains(id)) return nullptr;
    auto read = files.Find(id);
    if (!read) return std::unexpected(read.error());
    if (!*read || !(*read)->IsFolder || IsStorageRoot(**read)) {
      notFolders.insert(id);
      return nullptr;
    }
    return &folders.emplace(id, std::move(**read)).first->second;
  };
  for (const File* f : items) {
    std::vector<std::string>& holders = out[f->ID];
    if (!f->Owner.empty()) holders.push_back(f->Owner);
    std::string up = f->Parent;
    for (std::size_t hops = 0; hops < 4096; ++hops) {
      auto at = folderAt(up);
      if (!at) return std::unexpected(at.error());
      if (*at == nullptr) break;
      const File& folder = **at;
      const std::string& owner = folder.Owner;
      if (!owner.empty() && std::ranges::find(holders, owner) == holders.end()) {
        holders.push_back(owner);
      }
      up = folder.Parent;
    }
  }
  return {};
}

std::expected<std::vector<std::string>, StoreError> holdersOf(FileStore& files, const File& item) {
  Holders all;
  if (auto read = holdersOf(files, std::vector<const File*>{&item}, all); !read) {
    return std::unexpected(read.error());
  }
  return std::move(all[item.ID]);
}

}  // namespace

ShareGrant GrantOf(const File& right) {
  return ShareGrant{right.Expiration, right.AllowReShare, right.AllowEdit, right.AllowEditMeta};
}

ShareGrant CapGrant(const ShareGrant& asked, const ShareGrant& source) {
  ShareGrant g = asked;
  g.AllowReShare = g.AllowReShare && source.AllowReShare;
  g.AllowEdit = g.AllowEdit && source.AllowEdit;
  g.AllowEditMeta = g.AllowEditMeta && source.AllowEditMeta;
  if (!source.Expiration.empty() &&
      (g.Expiration.empty() || g.Expiration > source.Expiration)) {
    g.Expiration = source.Expiration;
  }
  return g;
}

ShareGrant CapGrant(const ShareGrant& asked, const File& right, const User& user) {
  if (IsStorageRoot(right) || right.HoldsAll(user.ID)) return asked;
  return CapGrant(asked, GrantOf(right));
}

namespace {

// What deciding the recipients' rights on one item reads: its holders and its share rows, once.
struct ItemShares {
  std::vector<std::string> holders;
  std::vector<ShareRow> rows;
  std::vector<const ShareRow*> all;  // into rows, as a Chain takes them
  std::string today;
};

std::expected<ItemShares, StoreError> readShares(App& app, const File& item) {
  if (!app.Store.File) return std::unexpected(StoreError::Unavailable("no file store"));
  auto holders = holdersOf(*app.Store.File, item);
  if (!holders) return std::unexpected(holders.error());
  auto rows = app.Store.File->GetShareRows({item.ID});
  if (!rows) return std::unexpected(rows.error());
  ItemShares s{std::move(*holders), std::move(*rows), {}, utils::GetCurrentDate()};
  s.all.reserve(s.rows.size());
  for (const ShareRow& r : s.rows) s.all.push_back(&r);
  return s;
}

bool isHolder(const ItemShares& s, const std::string& userID) {
  return std::ranges::find(s.holders, userID) != s.holders.end();
}

// Each user a row names, once, with the right he holds now (none when his chain is broken).
std::vector<std::pair<std::string, ShareGrant>> recipientRights(const ItemShares& s) {
  std::vector<std::pair<std::string, ShareGrant>> out;
  for (const ShareRow& r : s.rows) {
    if (r.ShareType != SHARE_TYPE_USER || isHolder(s, r.ShareWith)) continue;
    if (std::ranges::any_of(out, [&r](const auto& o) { return o.first == r.ShareWith; })) {
      continue;
    }
    Chain c{s.all, s.holders, s.today, {}};
    if (auto right = rightThrough(c, r.ShareWith)) out.emplace_back(r.ShareWith, *right);
  }
  return out;
}

}  // namespace

std::expected<std::vector<LiveGrant>, StoreError> LiveGrants(App& app, const File& item) {
  auto s = readShares(app, item);
  if (!s) return std::unexpected(s.error());
  std::vector<LiveGrant> out;
  for (const ShareRow& r : s->rows) {
    if (r.ShareType != SHARE_TYPE_USER || isHolder(*s, r.ShareWith)) continue;
    Chain c{s->all, s->holders, s->today, {r.ShareWith}};
    if (auto g = liveRow(c, r)) out.push_back({r.ShareWith, r.Initiator, *g});
  }
  return out;
}

std::expected<std::vector<SharedUsers>, StoreError> LiveRecipients(App& app, const File& item,
                                                                   std::vector<SharedUsers> rows) {
  auto shares = readShares(app, item);
  if (!shares) return std::unexpected(shares.error());
  const auto rights = recipientRights(*shares);
  std::vector<SharedUsers> out;
  for (SharedUsers& s : rows) {
    if (std::ranges::any_of(out, [&s](const SharedUsers& o) { return o.ID == s.ID; })) continue;
    std::optional<ShareGrant> right;
    if (s.ID != item.Owner && isHolder(*shares, s.ID)) {
      right = kEveryRight;
    } else if (s.ID == item.Owner) {
      right = ShareGrant{};
    }
    for (const auto& [userID, grant] : rights) {
      if (userID == s.ID) right = grant;
    }
    if (!right) continue;
    s.Expiration = right->Expiration;
    s.AllowReShare = right->AllowReShare;
    s.AllowEdit = right->AllowEdit;
    s.AllowEditMeta = right->AllowEditMeta;
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<File, AppError> HasPermission(App& app, std::string_view fileID, const User& user) {
  if (!app.Store.File)
    return std::unexpected(FromFailure("files: no file store", kFailedToGetFiles));
  auto found = app.Store.File->Find(fileID);
  if (!found) return std::unexpected(FromStore(found.error(), kFailedToGetFiles));
  if (!*found) return std::unexpected(kFileNotFound);
  File item = std::move(**found);
  // Roots and owners are decided before any share row is read, so neither gets share fields.
  if (IsStorageRoot(item) || item.IsOwner(user.ID)) return item;
  if (item.Trash) return std::unexpected(kFileNotFound);

  // A failed read is a refusal.
  auto holders = holdersOf(*app.Store.File, item);
  if (!holders) {
    ovlog::Error("access rule: %s", holders.error().detail);
    return std::unexpected(kFileNotFound);
  }
  std::vector<ShareRow> rows;
  if (std::ranges::find(*holders, user.ID) == holders->end()) {
    auto read = app.Store.File->GetShareRows({item.ID});
    if (!read) {
      ovlog::Error("access rule: %s", read.error().detail);
      return std::unexpected(kFileNotFound);
    }
    rows = std::move(*read);
  }
  std::vector<const ShareRow*> mine;
  mine.reserve(rows.size());
  for (const ShareRow& r : rows) mine.push_back(&r);
  if (!decide(item, mine, *holders, user.ID, utils::GetCurrentDate())) {
    return std::unexpected(kFileNotFound);
  }
  return item;
}

std::expected<std::vector<File>, AppError> KeepReachable(App& app, std::string_view userID,
                                                         std::vector<File> items) {
  if (!app.Store.File)
    return std::unexpected(FromFailure("files: no file store", kFailedToGetFiles));
  std::vector<std::string> shared;  // the items not the user's own, whose rows decide
  std::vector<const File*> foreign;
  for (const File& f : items) {
    if (!f.IsOwner(userID) && !f.Trash && !IsStorageRoot(f)) {
      shared.push_back(f.ID);
      foreign.push_back(&f);
    }
  }
  Holders holders;
  if (!foreign.empty()) {
    if (auto read = holdersOf(*app.Store.File, foreign, holders); !read) {
      return std::unexpected(FromStore(read.error(), kFailedToGetFiles));
    }
  }
  std::unordered_map<std::string, std::vector<const ShareRow*>> byItem;
  std::vector<ShareRow> rows;
  if (!shared.empty()) {
    auto read = app.Store.File->GetShareRows(shared);
    if (!read) return std::unexpected(FromStore(read.error(), kFailedToGetFiles));
    rows = std::move(*read);
    for (const ShareRow& r : rows) byItem[r.FileID].push_back(&r);
  }

  const std::string today = utils::GetCurrentDate();
  const std::vector<const ShareRow*> none;
  const std::vector<std::string> nobody;
  const std::string user(userID);
  std::vector<File> reached;
  reached.reserve(items.size());
  for (File& f : items) {
    if (!IsStorageRoot(f) && !f.IsOwner(userID)) {
      const auto at = byItem.find(f.ID);
      const auto held = holders.find(f.ID);
      if (!decide(f, at == byItem.end() ? none : at->second,
                  held == holders.end() ? nobody : held->second, user, today)) {
        continue;
      }
    }
    reached.push_back(std::move(f));
  }
  return reached;
}

std::expected<std::vector<File>, AppError> PermissionsBelow(App& app, const User& user,
                                                            const File& folder) {
  if (!app.Store.File)
    return std::unexpected(FromFailure("files: no file store", kFailedToGetFiles));
  if (!folder.IsFolder) return std::vector<File>{};
  auto below = app.Store.File->FindSubFiles(folder.Location(), folder.Storage);
  if (!below) return std::unexpected(FromStore(below.error(), kFailedToGetFiles));
  std::erase_if(*below, [](const File& f) { return IsStorageRoot(f); });
  return KeepReachable(app, user.ID, std::move(*below));
}

}  // namespace orvalis
