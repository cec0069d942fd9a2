// The access rule for one item and one user.
#include "app/app.h"
#include "app/errors.h"
#include "app/files.h"
#include "store/file_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

// Later expiry wins; a flag set by any row stays set.
void mergeShare(File& into, const File& row) {
  if (row.Expiration > into.Expiration) into.Expiration = row.Expiration;
  into.AllowEdit = into.AllowEdit || row.AllowEdit;
  into.AllowEditMeta = into.AllowEditMeta || row.AllowEditMeta;
  into.AllowReShare = into.AllowReShare || row.AllowReShare;
}

}  // namespace

std::expected<File, AppError> HasPermission(App& app, std::string_view fileID, const User& user) {
  if (!app.Store.File)
    return std::unexpected(FromFailure("files: no file store", kFailedToGetFiles));
  auto found = app.Store.File->Find(fileID);
  if (!found) return std::unexpected(FromStore(found.error(), kFailedToGetFiles));
  if (!*found) return std::unexpected(kFileNotFound);
  File item = std::move(**found);
  // Roots and owners are decided before any share row is read, so neither gets share fields.
  if (IsStorageRoot(item) || item.IsOwner(user.ID)) return item;

  // Shares are per item, never inherited along the tree; a failed read is a refusal.
  auto rows = app.Store.File->GetFilePermissions(fileID, user.ID);
  if (!rows || rows->empty()) return std::unexpected(kFileNotFound);
  for (const File& row : *rows) mergeShare(item, row);
  if (!item.Expiration.empty() && utils::GetCurrentDate() > item.Expiration) {
    return std::unexpected(kFileNotFound);
  }
  return item;
}

}  // namespace orvalis
