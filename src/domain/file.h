// The file tree's record: one row of file_cache (a drive root, a folder or a file), plus the
// fields that listings and the access rule fill from share rows, favourites and metadata.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/file_metadata.h"

namespace orvalis {

inline constexpr std::string_view kDriveType = "cloud#drive";
inline constexpr std::string_view kFolderType = "inode/directory";

// Share types of file_share rows.
inline constexpr int SHARE_TYPE_USER = 1;
inline constexpr int SHARE_TYPE_GROUP = 2;  // defined, never written
inline constexpr int SHARE_TYPE_PROJECT = 3;

struct File {
  std::string ID;           // "id"
  std::string Owner;        // "owner"; empty for a drive root
  std::string Parent;       // "parentDir"; empty for a drive root
  std::string Storage;      // "storage": the node that holds the bytes
  std::string Path;         // not serialised: the location of the containing folder
  std::string Name;         // not serialised: the name used in locations
  std::string DisplayName;  // "name"
  bool Shared = false;      // "shared"
  // "children" is always null: nothing fills it.
  std::int64_t Size = 0;                   // "size"
  std::string Type;                        // "type"
  std::vector<FileMetadataEntry> Metadata;  // "metadata"; null when empty
  bool IsFolder = false;                    // "isFolder"
  bool Favourite = false;                   // "favourite"
  std::string Expiration;                   // "expiration"
  bool AllowReShare = false;                // "allowReshare"
  bool AllowEdit = false;                   // "allowEdit"
  bool AllowEditMeta = false;               // "allowEditMeta"
  std::int64_t Created = 0;                 // "created"
  std::int64_t Modified = 0;                // "modified"
  bool Trash = false;                       // not serialised
  // Not serialised: set by the access rule when the user owns a folder above the item, which
  // gives him every right on it, as its owner has.
  bool HeldAbove = false;

  bool IsOwner(std::string_view userID) const { return Owner == userID; }
  // Every right on the item, as the access rule returned it: its owner or the owner of a
  // folder above it.
  bool HoldsAll(std::string_view userID) const { return IsOwner(userID) || HeldAbove; }
  void Restore() { Trash = false; }
  void Share() { Shared = true; }

  // Its place in the tree: Path + "/" + Name, the Path of the items directly inside it.
  std::string Location() const { return Path + "/" + Name; }
};

// The drive root of a storage node: no owner and no parent, users' files live below `path`.
File NewDriveRoot(std::string id, std::string storage, std::string path, std::string name);

// Every key always written, in the record's order.
boost::json::value ToJson(const File& f);
boost::json::value ToJson(const std::vector<File>& files);
// The same list as JSON text, written straight from the records (listings can be thousands).
std::string ToJsonText(const std::vector<File>& files);
// The items of that text alone, comma-separated: the text of a list read in pieces is "[",
// the items of each piece joined by ",", then "]".
std::string ToJsonItems(std::span<const File> files);

}  // namespace orvalis
