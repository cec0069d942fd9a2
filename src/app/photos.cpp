// Account pictures: the initials avatar drawn for each new account, uploaded pictures, and the
// lookup of a picture to serve. Pictures are files "Photo-<uuid>" in the photos directory.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/app.h"
#include "app/errors.h"
#include "app/users.h"
#include "config/config.h"
#include "platform/fs/fd.h"
#include "platform/http/sniff.h"
#include "platform/image/avatar.h"
#include "platform/image/thumbnail.h"
#include "store/user_store.h"
#include "utils/utils.h"

namespace orvalis {
namespace {

constexpr platform::image::Rgb kPalette[] = {
    {0x9C, 0x27, 0xB0}, {0x21, 0x96, 0xF3}, {0x67, 0x3A, 0xB7}, {0x3F, 0x51, 0xB5}, {0x00, 0xBC, 0xD4},
    {0x00, 0x96, 0x88}, {0x4C, 0xAF, 0x50}, {0x79, 0x55, 0x48}, {0x60, 0x7D, 0x8B},
};

// The first character of a UTF-8 name (its first byte when the name is not valid UTF-8).
char32_t firstCharacter(std::string_view name) {
  if (name.empty()) return U' ';
  const auto b0 = static_cast<unsigned char>(name[0]);
  int extra = 0;
  char32_t cp = b0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
  }
  if (static_cast<std::size_t>(extra) >= name.size()) return b0;
  for (int i = 1; i <= extra; ++i) {
    const auto c = static_cast<unsigned char>(name[static_cast<std::size_t>(i)]);
    if ((c & 0xC0) != 0x80) return b0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

const AppError kUploadFailed{"Error while uploading", 500};

std::string photosDir(const ConfigStore& config) {
  std::shared_lock lock(*config.Mutex);
  const std::string dataDir = config.Config->FileSettings.Directory.value_or("data/");
  return (std::filesystem::path(dataDir) / "photos").string();
}

// Only names of the form we store ("Photo-" and a UUID with hyphens) reach the file system, so
// no path part, dot segment or other file of the directory can be named.
bool isPhotoName(std::string_view name) {
  constexpr std::string_view kPrefix = "Photo-";
  if (name.size() != kPrefix.size() + 36 || !name.starts_with(kPrefix)) return false;
  const std::string_view uuid = name.substr(kPrefix.size());
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return true;
}

// The type a picture goes out as: the sniffed one when it is a raster image, else opaque bytes,
// so that no upload is ever rendered as a page or a script.
std::string photoContentType(const std::string& path) {
  std::string head(platform::http::kSniffLength, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  std::string type = platform::http::DetectContentType(head);
  if (type.starts_with("image/") && type.find("svg") == std::string::npos) return type;
  return "application/octet-stream";
}

std::size_t paletteIndex() {
  // Only a colour: the system's entropy source seeds it, not the server clock.
  std::mt19937_64 rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, std::size(kPalette) - 1)(rng);
}

}  // namespace

void CreatePhoto(App& app, const std::string& userID, const std::string& firstName) {
  const std::string font = (std::filesystem::current_path() / "fonts" / "DejaVuSans.ttf").string();
  auto png = platform::image::RenderInitialAvatar(font, firstCharacter(firstName),
                                                  kPalette[paletteIndex()]);
  if (!png) {
    ovlog::Error("%s", png.error());
    return;
  }
  const std::string name = "Photo-" + utils::NewUUID();
  const std::string dir = photosDir(app.ConfigStore);
  // An account made before the first install finds no photo directory yet: make it, and name
  // no picture on the account that was never written.
  if (auto err = platform::fs::MakePrivateDirs(dir)) {
    ovlog::Error("%s", *err);
    return;
  }
  const std::string path = (std::filesystem::path(dir) / name).string();
  if (auto err = WriteFileAtomic(path, *png)) {
    ovlog::Error("%s", *err);
    return;
  }
  if (!app.Store.User) {
    ovlog::Error("%s", "users store is not available");
    return;
  }
  if (auto r = app.Store.User->UpdatePhoto(userID, name); !r) ovlog::Error("%s", r.error().detail);
}

platform::http::MultipartLimits PhotoFormLimits() {
  platform::http::MultipartLimits limits;
  limits.MemoryLimit = 1 << 20;
  return limits;
}

std::expected<std::string, AppError> UploadPhoto(App& app, const User& user,
                                                 platform::http::MultipartForm& form) {
  return replacePhoto(app, user, form);
}

std::expected<std::string, AppError> replacePhoto(App& app, const User& account,
                                                  platform::http::MultipartForm& form) {
  platform::http::FormFile* part = form.File("file");
  if (part == nullptr) {
    return std::unexpected(FromFailure("photo: no form part \"file\"", kUploadFailed));
  }
  if (!app.Store.User) return std::unexpected(FromFailure("photo: no users store", kNotFound));
  // New file first, then the record, the old file last: a failure on the way leaves the
  // account naming a picture that still exists.
  const std::filesystem::path dir = photosDir(app.ConfigStore);
  const std::string name = "Photo-" + utils::NewUUID();
  if (auto moved = part->MoveTo(dir / name); !moved) {
    return std::unexpected(FromFailure(moved.error(), kUploadFailed));
  }
  // Only a picture is kept: the file is served back to every user who sees the account.
  if (auto picture = platform::image::CheckPictureFile((dir / name).string()); !picture) {
    std::error_code ec;
    std::filesystem::remove(dir / name, ec);
    ovlog::Info("photo of %s refused: %s", account.ID, picture.error());
    return std::unexpected(kBadRequest);
  }
  if (auto r = app.Store.User->UpdatePhoto(account.ID, name); !r) {
    std::error_code ec;
    std::filesystem::remove(dir / name, ec);
    return std::unexpected(FromStore(r.error(), kNotFound));
  }
  if (isPhotoName(account.Photo)) {
    std::error_code ec;
    if (std::filesystem::remove(dir / account.Photo, ec); ec) {
      ovlog::Error("photo: remove %s: %s", account.Photo, ec.message());
    }
  }
  return name;
}

std::expected<std::pair<std::string, std::string>, AppError> PhotoFile(App& app,
                                                                       std::string_view name) {
  if (!isPhotoName(name)) return std::unexpected(kNotFound);
  std::string path = (std::filesystem::path(photosDir(app.ConfigStore)) / name).string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(kNotFound);
  std::string type = photoContentType(path);
  return std::pair{std::move(path), std::move(type)};
}

}  // namespace orvalis
