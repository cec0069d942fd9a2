// Downloads: a file served by its node, and a folder as a zip archive of what the user may see
// below it, written to the answer while the objects are read in order, a few blocks ahead of
// the writing (deflated meanwhile on the server's archive pool). The access rule, the entry
// list and the first block of the first object are read before the answer is handed over, so
// their failures are real error answers; later failures cut the archive and the connection.
#include <algorithm>
#include <unordered_set>

#include "app/app.h"
#include "app/download.h"
#include "app/errors.h"
#include "app/user_places.h"
#include "platform/archive/zip_writer.h"
#include "shared/filestore/file_backend.h"
#include "store/file_store.h"
#include "utils/lower_case.h"

namespace orvalis {
namespace {

const AppError kArchiveFailed{"Failed to archive file", 400};
// Each archive reads every object below its folder: a user runs only a few at a time.
const AppError kTooManyArchives{"Too many archives at once", 429};

// One file of the archive and where its bytes are.
struct ZipEntry {
  std::string name;
  std::string id;
  FileBackend* backend = nullptr;  // the App's, which outlives every answer
  std::uint64_t size = 0;  // the record's, which decides the entry's Zip64 fields
};

// The entry name of an item: its location below the folder's Path, so it starts with the
// folder's name. Empty, "." and ".." segments are dropped, a leading "/" too: an archive whose
// names climb out of, or sit above, the extraction directory is unsafe to unpack.
std::string entryName(const File& item, std::string_view folderPath) {
  const std::string full = item.Location();
  std::string_view location = full;
  if (location.starts_with(folderPath)) location.remove_prefix(folderPath.size());
  std::string name;
  while (!location.empty()) {
    const std::size_t slash = location.find('/');
    const std::string_view segment = location.substr(0, slash);
    location.remove_prefix(slash == std::string_view::npos ? location.size() : slash + 1);
    if (segment.empty() || segment == "." || segment == "..") continue;
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name;
}

// The entry name with " (n)" before the extension of its last segment: "a/b (2).txt".
std::string numbered(std::string_view name, int n) {
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot <= base) dot = name.size();  // ".profile" has none
  std::string out(name.substr(0, dot));
  out += " (";
  out += std::to_string(n);
  out += ')';
  out += name.substr(dot);
  return out;
}

// A folder may hold two items of one name, and extracting an archive keeps only one of two
// equal entries (on most systems even when only their case differs): the first keeps its name,
// each later one gets the first free numbered form.
std::string uniqueName(std::string name, std::unordered_set<std::string>& taken) {
  if (taken.insert(utils::LowerCase(name)).second) return name;
  for (int n = 2;; ++n) {
    std::string candidate = numbered(name, n);
    if (taken.insert(utils::LowerCase(candidate)).second) return candidate;
  }
}

// The files to archive in the order read: one entry per item however many share rows list it,
// no entry for folders, no two entries of one name. Fails when an item's node has no backend.
std::expected<std::vector<ZipEntry>, AppError> zipEntries(App& app, const std::vector<File>& items,
                                                          const File& folder) {
  std::vector<ZipEntry> entries;
  std::unordered_set<std::string> seen, taken;
  for (const File& item : items) {
    if (item.IsFolder || !seen.insert(item.ID).second) continue;
    std::string name = entryName(item, folder.Path);
    if (name.empty()) continue;
    auto backend = BackendFor(app, item.Storage, kArchiveFailed);
    if (!backend) return std::unexpected(backend.error());
    // An upload that was opened and never finished has a record of size 0 and no object: it
    // holds nothing to archive. Only size-0 records are asked about, so a big folder costs no
    // lookups.
    if (item.Size == 0 && !(*backend)->FileSize(item.ID)) continue;
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(item.Size, 0));
    entries.push_back({uniqueName(std::move(name), taken), item.ID, *backend, size});
  }
  return entries;
}

// Holds what the archive writes before the connection takes the answer, then passes bytes on.
class AnswerSink final : public platform::archive::ByteSink {
 public:
  bool Write(std::string_view bytes) override {
    if (out_ == nullptr) {
      pending_.append(bytes);
      return true;
    }
    if (!out_->Write(bytes)) {
      gone_ = true;
      return false;
    }
    return true;
  }

  bool Attach(platform::http::BodyWriter& out) {
    out_ = &out;
    std::string pending = std::move(pending_);
    return pending.empty() || Write(pending);
  }

  bool ClientGone() const { return gone_; }

 private:
  platform::http::BodyWriter* out_ = nullptr;
  std::string pending_;
  bool gone_ = false;
};

// An object of a node as the bytes of an archive entry.
class ObjectSource final : public platform::archive::ByteSource {
 public:
  ObjectSource(std::string id, ByteReaderPtr reader)
      : id_(std::move(id)), reader_(std::move(reader)) {}

  std::expected<std::size_t, std::string> Read(char* into, std::size_t n) override {
    auto got = reader_->Read(into, n);
    if (!got) return std::unexpected("read " + id_ + ": " + got.error());
    return *got;
  }

 private:
  std::string id_;
  ByteReaderPtr reader_;
};

// The entries as the writer takes them: each object is opened only when the writer reaches it.
std::vector<platform::archive::ZipEntry> archiveEntries(std::vector<ZipEntry> entries) {
  std::vector<platform::archive::ZipEntry> out;
  out.reserve(entries.size());
  for (ZipEntry& e : entries) {
    auto open = [id = std::move(e.id), backend = e.backend]()
        -> std::expected<platform::archive::SourcePtr, std::string> {
      auto reader = backend->ReadFile(id);
      if (!reader) return std::unexpected("read " + id + ": " + reader.error().text);
      return std::make_unique<ObjectSource>(id, std::move(*reader));
    };
    out.push_back({std::move(e.name), std::move(open), e.size});
  }
  return out;
}

// One archive in the making: the writer, which reads the objects ahead of what it writes.
class ZipStream {
 public:
  ZipStream(std::string label, std::vector<ZipEntry> entries,
            std::shared_ptr<platform::archive::DeflatePool> pool)
      : label_(std::move(label)),
        zip_(sink_, archiveEntries(std::move(entries)), std::move(pool)) {}

  // Everything that can fail before the answer goes out: the first entry and the first block
  // of its object.
  std::expected<void, std::string> Prepare() { return zip_.Start(); }

  // On a stream worker, after the handler returned: it waits while its chunks wait for the client.
  void Run(platform::http::BodyWriter& out) {
    std::expected<void, std::string> done = std::unexpected(std::string("client gone"));
    if (sink_.Attach(out)) done = zip_.Write();
    if (!done) {
      if (sink_.ClientGone()) {
        ovlog::Info("archive %s stopped: the client is gone", label_);
      } else {
        ovlog::Error("archive %s failed: %s", label_, done.error());
      }
      // A client must not take an archive without its central directory for a whole one.
      out.Abort();
    }
  }

 private:
  std::string label_;
  AnswerSink sink_;
  platform::archive::ZipWriter zip_;
};

}  // namespace

std::optional<AppError> CreateZip(App& app, const User& user, std::string_view fileID,
                                  platform::http::Response& rw) {
  auto folder = HasPermission(app, fileID, user);
  if (!folder) return folder.error();
  const std::string label = folder->Name + ".zip";
  // The place is held until the stream ends, whether it completes, fails or loses its client.
  std::shared_ptr<void> slot = TakeArchivePlace(app, user.ID);
  if (!slot) {
    ovlog::Info("archive %s refused: user %s runs too many", label, user.ID);
    return kTooManyArchives;
  }
  ovlog::Info("creating file archive %s for user %s", label, user.ID);

  if (!app.Store.File) return FromFailure("files: no file store", kArchiveFailed);
  // What the access rule gives the user below the folder, as each item's own download would.
  auto items = PermissionsBelow(app, user, *folder);
  // A store that could not be reached is a passing state (503), not a refusal of the archive.
  if (!items) return items.error().Status == 503 ? items.error() : kArchiveFailed;
  std::erase_if(*items, [](const File& f) { return f.Trash; });
  // The user's own items first, then the others', each in the order read: the order archives
  // have always had.
  std::ranges::stable_partition(*items, [&user](const File& f) { return f.IsOwner(user.ID); });
  auto entries = zipEntries(app, *items, *folder);
  if (!entries) return entries.error();

  // An archive begins with its first entry's local header, an empty one with its end record.
  std::string startsWith = entries->empty() ? "PK\x05\x06" : "PK\x03\x04";
  auto stream = std::make_unique<ZipStream>(label, std::move(*entries), app.Server.ArchivePool);
  if (auto ready = stream->Prepare(); !ready) {
    return FromFailure("archive " + label + " failed: " + ready.error(), kArchiveFailed);
  }
  rw.SetStream([stream = std::move(stream), slot = std::move(slot)](
                   platform::http::BodyWriter& out) mutable { stream->Run(out); },
               std::move(startsWith));
  return std::nullopt;
}

std::optional<AppError> ServeFile(App& app, const File& file, std::string_view disposition,
                                  const platform::http::Request& r, platform::http::Response& w) {
  const AppError failed{"failed to serve file", 500};
  auto backend = BackendFor(app, file.Storage, failed);
  if (!backend) return backend.error();
  if (auto served = (*backend)->ServeFile(file.ID, disposition, r, w); !served) {
    return FromFailure(served.error().text, failed);
  }
  // A record whose bytes the node lacks: a lost object or a node's disk that is not mounted.
  if (w.Status() == 404) {
    ovlog::Error("storage node %s lacks the object of file %s (%q)", file.Storage, file.ID,
                 file.Name);
  }
  return std::nullopt;
}

}  // namespace orvalis
