// The access rule for one item and one user, and the cap on every right derived from another.
// A share row made by someone other than the item's owner rests on its maker's own right on
// that item: it holds only while he holds a live row with re-share there, and never grants
// more than he holds. This is decided when read, so a right ends with its source, and no
// cascade of deletes is needed.
#include <algorithm>
#include <optional>
#include <unordered_map>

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

struct Chain {
  const std::vector<const ShareRow*>& rows;  // the rows of one item
  const std::string& owner;
  const std::string& today;
  std::vector<std::string> visiting;  // the users whose right is being decided, outermost first
};

// What the user holds on the item through its rows, each capped by its maker's own right.
std::optional<ShareGrant> rightThrough(Chain& c, const std::string& userID) {
  std::optional<ShareGrant> right;
  c.visiting.push_back(userID);
  for (const ShareRow* row : c.rows) {
    if (row->ShareWith != userID || expired(row->Expiration, c.today)) continue;
    if (row->InitiatorID.empty()) continue;  // made by no account: rests on nothing
    ShareGrant g{row->Expiration, row->AllowReShare, row->AllowEdit, row->AllowEditMeta};
    if (row->InitiatorID != c.owner) {
      if (!row->InitiatorActive || c.visiting.size() > kMaxHops ||
          std::ranges::find(c.visiting, row->InitiatorID) != c.visiting.end()) {
        continue;
      }
      const std::optional<ShareGrant> source = rightThrough(c, row->InitiatorID);
      if (!source || !source->AllowReShare) continue;
      g = CapGrant(g, *source);
    }
    mergeGrant(right, g);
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
bool decide(File& item, const std::vector<const ShareRow*>& rows, const std::string& userID,
            const std::string& today) {
  if (item.Trash) return false;  // only its owner's trash view shows it
  Chain c{rows, item.Owner, today, {}};
  const std::optional<ShareGrant> right = rightThrough(c, userID);
  if (!right) return false;
  applyGrant(item, *right);
  return true;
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
  if (IsStorageRoot(right) || right.IsOwner(user.ID)) return asked;
  return CapGrant(asked, GrantOf(right));
}

std::expected<std::vector<std::pair<std::string, ShareGrant>>, StoreError> RecipientRights(
    App& app, const File& item) {
  if (!app.Store.File) return std::unexpected(StoreError::Unavailable("no file store"));
  auto rows = app.Store.File->GetShareRows({item.ID});
  if (!rows) return std::unexpected(rows.error());
  std::vector<const ShareRow*> all;
  all.reserve(rows->size());
  for (const ShareRow& r : *rows) all.push_back(&r);
  const std::string today = utils::GetCurrentDate();
  std::vector<std::pair<std::string, ShareGrant>> out;
  for (const ShareRow& r : *rows) {
    if (r.ShareType != SHARE_TYPE_USER || r.ShareWith == item.Owner) continue;
    if (std::ranges::any_of(out, [&r](const auto& o) { return o.first == r.ShareWith; })) {
      continue;
    }
    Chain c{all, item.Owner, today, {}};
    if (auto right = rightThrough(c, r.ShareWith)) out.emplace_back(r.ShareWith, *right);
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

  // Shares are per item, never inherited along the tree; a failed read is a refusal.
  auto rows = app.Store.File->GetShareRows({item.ID});
  if (!rows) {
    ovlog::Error("access rule: %s", rows.error().detail);
    return std::unexpected(kFileNotFound);
  }
  std::vector<const ShareRow*> mine;
  mine.reserve(rows->size());
  for (const ShareRow& r : *rows) mine.push_back(&r);
  if (!decide(item, mine, user.ID, utils::GetCurrentDate())) {
    return std::unexpected(kFileNotFound);
  }
  return item;
}

std::expected<std::vector<File>, AppError> KeepReachable(App& app, std::string_view userID,
                                                         std::vector<File> items) {
  if (!app.Store.File)
    return std::unexpected(FromFailure("files: no file store", kFailedToGetFiles));
  std::vector<std::string> shared;  // the items not the user's own, whose rows decide
  for (const File& f : items) {
    if (!f.IsOwner(userID) && !f.Trash && !IsStorageRoot(f)) shared.push_back(f.ID);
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
  const std::string user(userID);
  std::vector<File> reached;
  reached.reserve(items.size());
  for (File& f : items) {
    if (!IsStorageRoot(f) && !f.IsOwner(userID)) {
      const auto at = byItem.find(f.ID);
      if (!decide(f, at == byItem.end() ? none : at->second, user, today)) continue;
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
