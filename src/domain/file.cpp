/*
 * Builds drive-root records and turns file records into JSON in two ways: as boost::json values,
 * and as text streamed through a platform writer with the same keys in the same order. The text
 * path first adds up a size estimate over every record and passes it to the writer's constructor.
 * It then writes each file with its metadata entries nested inside. ToJsonItems writes the same
 * items without the surrounding brackets, so a caller can join several pieces into one list.
 */
#include "domain/file.h"

#include <boost/json.hpp>

#include "platform/json/json_writer.h"

namespace orvalis {

File NewDriveRoot(std::string id, std::string storage, std::string path, std::string name) {
  File root;
  root.ID = std::move(id);
  root.Storage = std::move(storage);
  root.Path = std::move(path);
  // Copied before the next line moves from name; in the other order DisplayName would receive a
  // moved-from string.
  root.DisplayName = name;
  root.Name = std::move(name);
  root.Type = std::string(kDriveType);
  return root;
}

boost::json::value ToJson(const File& f) {
  // An empty metadata list becomes JSON null, not [], the same as writeJson below.
  boost::json::value metadata = nullptr;
  if (!f.Metadata.empty()) {
    boost::json::array list;
    list.reserve(f.Metadata.size());
    for (const auto& e : f.Metadata) list.push_back(ToJson(e));
    metadata = std::move(list);
  }
  return boost::json::object{{"id", f.ID},
                             {"owner", f.Owner},
                             {"parentDir", f.Parent},
                             {"storage", f.Storage},
                             {"name", f.DisplayName},
                             {"shared", f.Shared},
                             {"children", nullptr},
                             {"size", f.Size},
                             {"type", f.Type},
                             {"metadata", std::move(metadata)},
                             {"isFolder", f.IsFolder},
                             {"favourite", f.Favourite},
                             {"expiration", f.Expiration},
                             {"allowReshare", f.AllowReShare},
                             {"allowEdit", f.AllowEdit},
                             {"allowEditMeta", f.AllowEditMeta},
                             {"created", f.Created},
                             {"modified", f.Modified}};
}

boost::json::value ToJson(const std::vector<File>& files) {
  boost::json::array list;
  list.reserve(files.size());
  for (const auto& f : files) list.push_back(ToJson(f));
  return list;
}

namespace {

// The bytes of a record's text besides its strings: keys, punctuation, numbers and literals.
constexpr std::size_t kFileTextOverhead = 320;
constexpr std::size_t kMetadataEntryTextOverhead = 200;

// Adds the fixed overhead to the lengths of the string members; Value and Fields are not measured.
// Example: a file whose strings total 40 bytes, with two entries whose strings total 100 bytes
// each, gives 320 + 40 + 2 × (200 + 100) = 960.
std::size_t estimatedTextSize(const File& f) {
  std::size_t n = kFileTextOverhead + f.ID.size() + f.Owner.size() + f.Parent.size() +
                  f.Storage.size() + f.DisplayName.size() + f.Type.size() + f.Expiration.size();
  for (const auto& e : f.Metadata) {
    n += kMetadataEntryTextOverhead + e.ID.size() + e.Title.size() + e.Type.size() +
         e.FileID.size() + e.MetadataID.size();
  }
  return n;
}

// Same keys in the same order as ToJson(const FileMetadataEntry&), so streamed listings and
// value-built listings carry identical entries.
void writeJson(platform::json::Writer& w, const FileMetadataEntry& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.ID);
  w.Key("title");
  w.String(e.Title);
  w.Key("type");
  w.String(e.Type);
  w.Key("file_id");
  w.String(e.FileID);
  w.Key("metadata_id");
  w.String(e.MetadataID);
  w.Key("value");
  w.Value(e.Value);
  w.Key("fields");
  w.Value(e.Fields);
  w.Key("created");
  w.Int(e.Created);
  w.Key("updated");
  w.Int(e.Updated);
  w.EndObject();
}

// The members in the order of ToJson(const File&).
void writeJson(platform::json::Writer& w, const File& f) {
  w.BeginObject();
  w.Key("id");
  w.String(f.ID);
  w.Key("owner");
  w.String(f.Owner);
  w.Key("parentDir");
  w.String(f.Parent);
  w.Key("storage");
  w.String(f.Storage);
  w.Key("name");
  w.String(f.DisplayName);
  w.Key("shared");
  w.Bool(f.Shared);
  w.Key("children");
  w.Null();
  w.Key("size");
  w.Int(f.Size);
  w.Key("type");
  w.String(f.Type);
  w.Key("metadata");
  // Mirrors the null-when-empty rule of ToJson(const File&), so both forms agree on files without
  // metadata.
  if (f.Metadata.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : f.Metadata) writeJson(w, e);
    w.EndArray();
  }
  w.Key("isFolder");
  w.Bool(f.IsFolder);
  w.Key("favourite");
  w.Bool(f.Favourite);
  w.Key("expiration");
  w.String(f.Expiration);
  w.Key("allowReshare");
  w.Bool(f.AllowReShare);
  w.Key("allowEdit");
  w.Bool(f.AllowEdit);
  w.Key("allowEditMeta");
  w.Bool(f.AllowEditMeta);
  w.Key("created");
  w.Int(f.Created);
  w.Key("modified");
  w.Int(f.Modified);
  w.EndObject();
}

}  // namespace

std::string ToJsonText(const std::vector<File>& files) {
  // Starts at 2 to cover the enclosing brackets; an empty vector is estimated at exactly 2.
  std::size_t size = 2;
  for (const auto& f : files) size += estimatedTextSize(f);
  platform::json::Writer w(size);
  w.BeginArray();
  for (const auto& f : files) writeJson(w, f);
  w.EndArray();
  return w.Take();
}

std::string ToJsonItems(std::span<const File> files) {
  // Starts at 0 because no brackets are written here; the caller adds them around the joined
  // pieces.
  std::size_t size = 0;
  for (const auto& f : files) size += estimatedTextSize(f);
  // At the writer's outer level the items are separated as inside an array.
  platform::json::Writer w(size);
  for (const auto& f : files) writeJson(w, f);
  return w.Take();
}

}  // namespace orvalis
