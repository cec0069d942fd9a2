// The files area under "/api/files", behind the session check: the browsing views. The routes
// keep the order of the whole group; the other file operations join them with their areas.
#include <algorithm>
#include <chrono>
#include <functional>
#include <semaphore>
#include <span>
#include <thread>

#include "api/api.h"
#include "api/handlers.h"
#include "app/files.h"

namespace orvalis {
namespace {

platform::http::Response filesAnswer(const std::expected<std::vector<File>, AppError>& files) {
  if (!files) return ErrorResponse(files.error());
  return JsonTextResponse(ToJsonText(*files));
}

// A listing holds its records and its answer at once, about a megabyte for a thousand
// entries. One per two cores is built at a time; a burst of them waits its turn instead of
// holding the heap all together (the allocator keeps room for as many as ran at once in each
// of its arenas), and the database sees no more of them at once than it serves well.
platform::http::Response listed(
    const std::function<std::expected<std::vector<File>, AppError>()>& read) {
  static std::counting_semaphore<> slots(
      std::max<std::ptrdiff_t>(std::thread::hardware_concurrency() / 2, 2));
  slots.acquire();
  const struct Release {
    ~Release() { slots.release(); }
  } release;
  return filesAnswer(read());
}

// One of the places for listings being written at once, one per core: each holds a piece and
// its text, the allocator keeps room for as many as ran together, and the database serves a
// few at once best. A place is held while its stream waits on the client too, so one not free
// within a second is not waited for: clients that read slowly hold the others up no longer.
class StreamSlot {
 public:
  StreamSlot() : held_(slots().try_acquire_for(std::chrono::seconds(1))) {}
  ~StreamSlot() {
    if (held_) slots().release();
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    static std::counting_semaphore<> places(
        std::max<std::ptrdiff_t>(std::thread::hardware_concurrency(), 2));
    return places;
  }
  bool held_;
};

// A folder's listing written as its rows come, on a stream worker: one piece of records and
// its text are held at a time, never the whole answer, whatever the folder's size. A failed
// read before the first bytes went out is the error answer of a whole listing; one after them
// cuts the connection, so that no shortened list passes for the folder's.
platform::http::Response streamedChildren(App& app, File folder, std::string userID) {
  platform::http::Response res(200);
  res.SetStream([&app, folder = std::move(folder),
                 userID = std::move(userID)](platform::http::BodyWriter& out) {
    const StreamSlot slot;
    bool first = true;
    auto failed = EachUserFile(app, folder, userID, [&](std::vector<File>& piece) {
      // A few records' text at a time: the text of a whole piece would be held twice, in
      // itself and in the chunk it is copied into.
      constexpr std::size_t kTextRun = 32;
      const std::span<const File> all(piece);
      for (std::size_t at = 0; at < all.size(); at += kTextRun) {
        if (!out.Write(first ? "[" : ",")) return false;
        first = false;
        if (!out.Write(ToJsonItems(all.subspan(at, std::min(kTextRun, all.size() - at))))) {
          return false;
        }
      }
      return true;
    });
    if (failed) return out.Fail(ErrorResponse(*failed));
    out.Write(first ? "[]\n" : "]\n");
  }, "[");
  return res;
}

}  // namespace

void API::initFiles() {
  platform::http::Router& files = *BaseRoutes.Files;
  files.Post("/share", handler(&API::share));
  files.Post("/share/update", handler(&API::updateSharePermissions));
  files.Post("/move", handler(&API::moveFile));
  files.Post("/unshare", handler(&API::unshare));
  // the only route here that takes a form
  files.Handle("/upload", handler(&API::uploadFile), {"POST"}, uploadBody());
  files.Post("/delete", handler(&API::deleteFile));
  files.Get("/deleted", handler(&API::getDeleted));
  files.Post("/restore", handler(&API::restoreFile));
  files.Post("/trash", handler(&API::trashFile));
  files.Post("/rename", handler(&API::renameFile));
  files.Get("/recents", handler(&API::getRecents));
  files.Post("/favourite", handler(&API::addFavourite));
  files.Get("/get-favourites", handler(&API::getFavourites));
  files.Get("/get-drive", handler(&API::getDrive));
  files.Get("/get-shared", handler(&API::getShared));
  files.Get("/get-parent/{id}", handler(&API::getParent));
  files.Get("/getfiles/{path}", handler(&API::getFiles));
  files.Get("/getfile/{id}", handler(&API::getFile));
  files.Get("/load-files/{id}", handler(&API::loadFiles));
  files.Get("/download/{id}", handler(&API::downloadFile));
  files.Post("/create-folder", handler(&API::createFolder));
  files.Get("/thumbnails/{id}", handler(&API::loadThumbnail));
  files.Post("/create-document", handler(&API::createDocument));
  files.Get("/details/{id}", handler(&API::getDetails));
  files.Post("/metadata/create", handler(&API::createFileMetadata));
  files.Get("/metadata/get", handler(&API::getFileMetadata));
  files.Post("/metadata/entry/add", handler(&API::addMetadataEntryToFile));
  files.Post("/metadata/delete", handler(&API::deleteFileMetadata));
  files.Post("/metadata/{id}/edit", handler(&API::editFileMetadata));
  files.Post("/metadata/entry/remove", handler(&API::removeFileMetadataEntry));
  files.Post("/metadata/entry/{id}/update", handler(&API::updateFileMetadataEntry));
  files.Use(middleware(&API::RequireSession));
}

API::Response API::getRecents(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return listed([&] { return GetRecents(app, *user); });
}

API::Response API::addFavourite(Request& r) {
  std::string id;
  bool favourite = false;
  if (auto err = DecodeBody(r, [&](FieldReader& f) {
        f.Text("ID", id);
        f.Bool("Favourite", favourite);
      })) {
    return ErrorResponse(*err);
  }
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  if (auto err = AddFavourite(app, *user, id, favourite)) return ErrorResponse(*err);
  return EmptyResponse();
}

API::Response API::getFavourites(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return listed([&] { return GetFavourites(app, user->ID); });
}

API::Response API::getDrive(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return filesAnswer(GetDrive(app, *user));
}

API::Response API::getShared(Request& r) {
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return listed([&] { return GetSharedFiles(app, user->ID); });
}

API::Response API::getParent(Request& r) {
  const std::string id(r.Var("id"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return listed([&] { return GetParent(app, *user, id); });
}

API::Response API::getFiles(Request& r) {
  const std::string path(r.Var("path"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  return listed([&] { return GetFiles(app, *user, path, user->Storage); });
}

API::Response API::getFile(Request& r) {
  const std::string id(r.Var("id"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto file = GetFileToDownload(app, *user, id);
  if (!file) return ErrorResponse(file.error());
  return JsonResponse(ToJson(*file));
}

API::Response API::loadFiles(Request& r) {
  const std::string id(r.Var("id"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto folder = OpenUserFiles(app, *user, id);
  if (!folder) return ErrorResponse(folder.error());
  return streamedChildren(app, std::move(*folder), user->ID);
}

API::Response API::getDetails(Request& r) {
  const std::string id(r.Var("id"));
  auto user = CurrentUser(app, r);
  if (!user) return std::move(user.error());
  auto details = GetDetails(app, *user, id);
  if (!details) return ErrorResponse(details.error());
  return JsonResponse(ToJson(*details));
}

}  // namespace orvalis
