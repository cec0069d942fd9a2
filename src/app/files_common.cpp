// What every new item of a folder gets, whichever operation makes it (upload, creation, and
// the moves and public uploads to come): its record and location, the name check, the quota
// test, the folder's user shares and its public links.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "app/app.h"
#include "app/files.h"
#include "store/file_store.h"
#include "store/share_store.h"
#include "store/user_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// Slash-path joining: empty parts dropped, then the whole cleaned; "" when every part is empty.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string() : utils::CleanPath(joined);
}

// The whole-number part of a quota such as "10 GB" or "10GB".
std::optional<std::int64_t> parseQuota(std::string_view quota) {
  constexpr std::string_view kTrim = " GB";
  const auto first = quota.find_first_not_of(kTrim);
  if (first == std::string_view::npos) return std::nullopt;
  quota = quota.substr(first, quota.find_last_not_of(kTrim) - first + 1);
  if (quota.front() == '+') quota.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), v);
  if (ec != std::errc() || end != quota.data() + quota.size()) return std::nullopt;
  return v;
}

}  // namespace

bool HoldsChildren(const File& f) { return f.IsFolder || f.Type == kDriveType; }

bool IsStorageRoot(const File& f) { return f.Type == kDriveType && f.Owner.empty(); }

bool IsReservedItemType(std::string_view type) {
  // The column compares without regard to trailing blanks; case and outer blanks are dropped
  // too, so that no spelling of a reserved type gets through.
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = type.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  type = type.substr(first, type.find_last_not_of(kBlanks) - first + 1);
  auto same = [type](std::string_view reserved) {
    return type.size() == reserved.size() &&
           std::equal(type.begin(), type.end(), reserved.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return same(kDriveType) || same(kFolderType);
}

std::string CreateFilePath(const File& file, const User& user) {
  if (file.Type == kDriveType) return joinPath({file.Path, user.Username, file.Name});
  return joinPath({file.Path, file.Name});
}

File NewChildRecord(const File& folder, const User& user, std::string_view name,
                    std::string_view type) {
  File child;
  child.ID = utils::NewID();
  child.Owner = user.ID;
  child.Parent = folder.ID;
  child.Storage = folder.Storage;
  child.Path = CreateFilePath(folder, user);
  child.Name = std::string(name);
  child.DisplayName = std::string(name);
  child.Type = std::string(type);
  child.Shared = folder.Shared;
  return child;
}

namespace {

struct Usage {
  std::int64_t used = 0;   // bytes
  std::int64_t quota = 0;  // whole GiB
};

// The user's own bytes wherever they lie, and the parts of uploads not yet finished (room must
// not depend on what other users keep, nor on how deep a file sits), beside his quota.
std::expected<Usage, std::string> usageOf(App& app, const User& user) {
  if (!app.Store.File) {
    ovlog::Error("files: no file store");
    return std::unexpected("no file store");
  }
  auto used = app.Store.File->GetUsedSpace(user.ID);
  if (!used) {
    ovlog::Error("%s", used.error().detail);
    return std::unexpected(used.error().detail);
  }
  const auto quota = parseQuota(user.Quota);
  if (!quota) {
    ovlog::Error("quota: cannot read the quota %q of user %s", user.Quota, user.ID);
    return std::unexpected("unreadable quota");
  }
  return Usage{*used, *quota};
}

}  // namespace

std::expected<bool, std::string> isFreeSpace(App& app, const User& user, std::int64_t fileSize) {
  if (user.Quota == "Unlimited") return true;
  auto usage = usageOf(app, user);
  if (!usage) return std::unexpected(usage.error());
  // Added as doubles so that no pair of sizes can overflow.
  const double gib = (static_cast<double>(fileSize) + static_cast<double>(usage->used)) *
                     std::ldexp(1.0, -30);
  return gib < static_cast<double>(usage->quota);
}

std::expected<std::optional<std::int64_t>, std::string> roomLeft(App& app, const User& user) {
  if (user.Quota == "Unlimited") return std::nullopt;
  auto usage = usageOf(app, user);
  if (!usage) return std::unexpected(usage.error());
  // Quotas are whole GiB; one past 8 EiB is taken as no limit of bytes.
  if (usage->quota >= (std::int64_t{1} << 33)) return std::nullopt;
  return std::optional<std::int64_t>(
      std::max<std::int64_t>(usage->quota, 0) * (std::int64_t{1} << 30) - usage->used);
}

std::expected<void, StoreError> createExternalFile(App& app, const File& file) {
  if (!app.Store.Share) return std::unexpected(StoreError::Unavailable("no public link store"));
  auto links = app.Store.Share->FindByID(file.Parent);
  if (!links) return std::unexpected(links.error());
  for (const ExternalShare& link : *links) {
    // A switched-off link must not come back to life on the new child.
    if (!link.Active) continue;
    auto token = utils::NewToken();
    if (!token) return std::unexpected(StoreError::Unavailable("token: " + token.error()));
    if (auto made = app.Store.Share->NewShare(link.Owner, *token, ChildLinkRequest(link, file));
        !made) {
      return std::unexpected(made.error());
    }
  }
  return {};
}

bool MayWrite(const File& granted, const User& user) {
  return IsStorageRoot(granted) || granted.HoldsAll(user.ID) || granted.AllowEdit;
}

std::expected<std::vector<InheritedGrant>, StoreError> InheritedGrants(
    App& app, const File& folder, std::string_view childOwnerID) {
  if (folder.Type == kDriveType) return std::vector<InheritedGrant>{};
  // Each recipient keeps his own right, never the creator's, and only while it holds: a
  // view-only recipient must not gain the edit right on what an editor adds, nor an ended
  // share (or one whose source ended) come back on a new child.
  auto live = LiveGrants(app, folder);
  if (!live) return std::unexpected(live.error());
  std::vector<InheritedGrant> out;
  for (LiveGrant& g : *live) {
    if (g.UserID == childOwnerID) continue;
    out.push_back({std::move(g.UserID), std::move(g.Initiator), std::move(g.Grant)});
  }
  if (!folder.Owner.empty() && folder.Owner != childOwnerID) {
    out.push_back({folder.Owner, "", ShareGrant{}});
  }
  return out;
}

std::vector<SharedFile> InheritedRows(const File& folder, const File& child, const User& creator,
                                      const std::vector<InheritedGrant>& grants) {
  std::vector<SharedFile> rows;
  rows.reserve(grants.size());
  for (const InheritedGrant& g : grants) {
    const std::string& granter = g.Initiator.empty() ? creator.Username : g.Initiator;
    rows.push_back(NewUserShare(child, folder.ID, granter, g.UserID, g.Grant));
  }
  return rows;
}

std::expected<void, StoreError> inheritFolderShares(App& app, const File& folder, const File& child,
                                                    const User& creator) {
  if (folder.Type == kDriveType) return {};
  if (!app.Store.File) return std::unexpected(StoreError::Unavailable("no file store"));
  auto grants = InheritedGrants(app, folder, child.Owner);
  if (!grants) return std::unexpected(grants.error());
  const std::vector<SharedFile> rows = InheritedRows(folder, child, creator, *grants);
  if (rows.empty()) return {};
  return app.Store.File->NewShares(rows);
}

}  // namespace orvalis
