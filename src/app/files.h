// Files: the browsing views, favourites, details, creating documents and folders, and what
// every new item of a folder gets (upload, creation, moves).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/file_details.h"
#include "domain/share.h"
#include "domain/user.h"
#include "store/file_store.h"

namespace orvalis {

class App;

// The body of a new document: keys matched without case.
struct FileCrateRequest {
  std::string DocName;    // the name without extension
  std::string ID;         // the folder to create it in
  std::string Type;       // the MIME type, one of the four templates
  std::string Extension;  // without the dot
};

// The Path of a new item inside `file` (a folder or drive root), created by `user`.
std::string CreateFilePath(const File& file, const User& user);
// Only folders and drive roots hold children.
bool HoldsChildren(const File& f);
// A drive root made by the storage commands: the type of roots and no owner. A record of that
// type with an owner was planted through an old upload and grants nobody anything.
bool IsStorageRoot(const File& f);
// The types the system gives folders and drive roots: a client may not give them to a file.
bool IsReservedItemType(std::string_view type);
// The record of a new file `name` of `type` that `user` makes in `folder` (a folder or drive
// root): a fresh ID, on the folder's node, shared when the folder is.
File NewChildRecord(const File& folder, const User& user, std::string_view name,
                    std::string_view type);

// ---- Files: the browsing views ----
// The children of a folder or drive root that the user may see, written as they are read.
// OpenUserFiles is the access check, which gives the folder; EachUserFile then hands on its
// children in pieces (FileStore::EachByParentID), or gives the listing's error ("Failed to get
// files") when the read fails.
std::expected<File, AppError> OpenUserFiles(App& app, const User& user, std::string_view id);
std::optional<AppError> EachUserFile(App& app, const File& folder, std::string_view userID,
                                     const FilePiece& each);
// Every drive root of every node that the storage commands made; 500 "Failed to retrieve user
// drive" when they cannot be read.
std::expected<std::vector<File>, AppError> GetDrive(App& app, const User& user);
// The items shared with the user by themselves (not the items below a shared folder).
std::expected<std::vector<File>, AppError> GetSharedFiles(App& app, std::string_view userID);
// The user's 50 most recently modified own and shared items; 404 "Not found".
std::expected<std::vector<File>, AppError> GetRecents(App& app, const User& user);
// The breadcrumb: the item, its folder, that folder's folder ... while the user may see them.
std::expected<std::vector<File>, AppError> GetParent(App& app, const User& user,
                                                     std::string_view id);
// Marks (true) or unmarks the item as a favourite of the user; either is idempotent.
std::optional<AppError> AddFavourite(App& app, const User& user, std::string_view fileID,
                                     bool favourite);
std::expected<std::vector<File>, AppError> GetFavourites(App& app, std::string_view userID);
// The items of one directory location on the storage, limited to those the user owns or
// holds a current share of.
std::expected<std::vector<File>, AppError> GetFiles(App& app, const User& user,
                                                    std::string_view path,
                                                    std::string_view storage);
// The stored record of an item the user may reach, without the listing fields.
std::expected<File, AppError> GetFileToDownload(App& app, const User& user, std::string_view id);
std::expected<FileDetails, AppError> GetDetails(App& app, const User& user,
                                                std::string_view fileID);

// ---- Files: creating documents and folders ----
std::expected<File, AppError> CreateDocument(App& app, const User& user, const FileCrateRequest& d);
std::expected<File, AppError> CreateFolder(App& app, const User& user, std::string_view name,
                                           std::string_view id);

// ---- Files: what every new item of a folder gets ----
// The quota test: whether fileSize more bytes fit; the error text when it cannot be decided.
std::expected<bool, std::string> isFreeSpace(App& app, const User& user, std::int64_t fileSize);
// The bytes the user may still add under the quota (may be 0 or less); none for no limit; the
// error text when it cannot be decided.
std::expected<std::optional<std::int64_t>, std::string> roomLeft(App& app, const User& user);
// Gives the new child the public links of its folder, each with a fresh token.
std::expected<void, StoreError> createExternalFile(App& app, const File& file);
// Whether the user may add items to `granted` or change it, as the access rule returned it: a
// drive root, his own item, or one shared with him with the edit right.
bool MayWrite(const File& granted, const User& user);
// One recipient's right on a new child of a shared folder, and who granted it.
struct InheritedGrant {
  std::string UserID;
  std::string Initiator;  // as stored on the folder's row; empty: the child's creator
  ShareGrant Grant;
};
// What a new child of `folder` owned by `childOwnerID` gives: a copy of each live user share row
// of the folder whose recipient is not the child's owner, with that row's own granter and its
// right as it holds now, so that the copy ends with its granter's right; the folder's owner a
// plain row when the child is someone else's (she holds every right on it anyway, as owner of a
// folder above). Nothing for a drive root.
std::expected<std::vector<InheritedGrant>, StoreError> InheritedGrants(
    App& app, const File& folder, std::string_view childOwnerID);
// The user share rows of the new child for the grants, made by their granters (`creator`, the
// child's owner, where a grant names none).
std::vector<SharedFile> InheritedRows(const File& folder, const File& child, const User& creator,
                                      const std::vector<InheritedGrant>& grants);
// Gives a new child of `folder` the user shares its owner's InheritedGrants name, made by
// `creator` (the child's owner), in one insert. The failed read or insert.
std::expected<void, StoreError> inheritFolderShares(App& app, const File& folder, const File& child,
                                                    const User& creator);

}  // namespace orvalis
