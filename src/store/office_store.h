// The store interface for document editing: the configurations handed out to the document
// editor (table file_edit), tied to their file by the document key.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/file.h"

namespace orvalis {

// One row of file_edit.
struct Edit {
  std::string ID;           // "id"
  std::string Filekey;      // "file_key": the document key
  std::string Owner;        // "owner": the user the configuration went to; empty for a visitor
  std::string Fileid;       // "file_id"
  std::string Filepath;     // "file_path"
  std::string Filename;     // "file_name"
  std::string Storage;      // "storage"
  std::string Permissions;  // "permissions": always "nav"
};

class OfficeStore {
 public:
  virtual ~OfficeStore() = default;

  // Deletes every row of the document key.
  virtual std::expected<void, StoreError> DeleteEdit(std::string_view key) = 0;
  // A row of the document key (the last one read); an empty Edit when there is none.
  virtual std::expected<Edit, StoreError> GetEdit(std::string_view key) = 0;
  // The first row of the file, or none.
  virtual std::expected<std::optional<Edit>, StoreError> GetFileKeyForFile(
      std::string_view fileID) = 0;
  // Records a configuration of the file under the key for the user (empty for a visitor).
  virtual std::expected<void, StoreError> NewEdit(std::string_view user, std::string_view key,
                                                  const File& file) = 0;
};

using OfficeStorePtr = std::shared_ptr<OfficeStore>;

}  // namespace orvalis
