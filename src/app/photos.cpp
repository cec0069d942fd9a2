// Account pictures: the initials avatar drawn for each new account, uploaded pictures, and the
// lookup of a picture to serve. Pictures are stored images "Photo-<uuid>" in the database, so
// that every process of the site serves them.
#include <chrono>
#include <filesystem>
#include <random>

#include "app/app.h"
#include "app/errors.h"
#include "app/settings.h"
#include "app/users.h"
#include "platform/http/sniff.h"
#include "platform/image/avatar.h"
#include "platform/image/thumbnail.h"
#include "store/image_store.h"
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

// The type a picture goes out as: the sniffed one when it is a raster image, else opaque bytes,
// so that no upload is ever rendered as a page or a script.
std::string photoContentType(std::string_view bytes) {
  std::string type = platform::http::DetectContentType(bytes.substr(0, platform::http::kSniffLength));
  if (type.starts_with("image/") && type.find("svg") == std::string::npos) return type;
  return "application/octet-stream";
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::size_t paletteIndex() {
  // Only a colour: the system's entropy source seeds it, not the server clock.
  std::mt19937_64 rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, std::size(kPalette) - 1)(rng);
}

}  // namespace

bool IsPhotoName(std::string_view name) {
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

void CreatePhoto(App& app, const std::string& userID, const std::string& firstName) {
  const std::string font = (std::filesystem::current_path() / "fonts" / "DejaVuSans.ttf").string();
  auto png = platform::image::RenderInitialAvatar(font, firstCharacter(firstName),
                                                  kPalette[paletteIndex()]);
  if (!png) {
    ovlog::Error("%s", png.error());
    return;
  }
  if (!app.Store.User || !app.Store.Images) {
    ovlog::Error("%s", "users store is not available");
    return;
  }
  const std::string name = "Photo-" + utils::NewUUID();
  // The picture first: an account never names one that was not stored.
  if (auto r = app.Store.Images->PutImage({name, std::move(*png), nowNanos()}); !r) {
    ovlog::Error("%s", r.error().detail);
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
  if (!app.Store.User || !app.Store.Images) {
    return std::unexpected(FromFailure("photo: no users store", kNotFound));
  }
  auto bytes = FormFileBytes(*part);
  if (!bytes) return std::unexpected(FromFailure("photo: " + bytes.error(), kUploadFailed));
  // Only a picture is kept: it is served back to every user who sees the account. A format
  // every browser shows is kept as sent; the others the decoder reads (BMP, TIFF) as PNG.
  if (auto picture = platform::image::CheckPicture(*bytes); !picture) {
    platform::image::ThumbnailOptions limits;
    limits.MaxDecodedBytes = app.Limits.ThumbnailMaxDecodedBytes;
    auto png = platform::image::ReencodeAsPng(*bytes, limits);
    if (!png || png->size() > kStoredImageLimit) {
      ovlog::Info("photo of %s refused: %s", account.ID,
                  png ? std::string("too large as PNG") : picture.error());
      return std::unexpected(kBadRequest);
    }
    *bytes = std::move(*png);
  }
  // The new picture, the record and the old picture's removal together: a failure on the way
  // leaves the account naming the picture it had.
  const std::string name = "Photo-" + utils::NewUUID();
  std::optional<AppError> failed;
  auto done = app.Store.Transaction([&]() -> std::expected<void, StoreError> {
    failed.reset();
    // Copied: a run again after a conflict needs the bytes once more.
    if (auto r = app.Store.Images->PutImage({name, *bytes, nowNanos()}); !r) {
      failed = FromStore(r.error(), kUploadFailed);
      return std::unexpected(r.error());
    }
    if (auto r = app.Store.User->UpdatePhoto(account.ID, name); !r) {
      failed = FromStore(r.error(), kNotFound);
      return std::unexpected(r.error());
    }
    if (IsPhotoName(account.Photo) && account.Photo != name) {
      if (auto r = app.Store.Images->DeleteImage(account.Photo); !r) {
        failed = FromStore(r.error(), kUploadFailed);
        return std::unexpected(r.error());
      }
    }
    return {};
  });
  if (!done) return std::unexpected(failed.value_or(FromStore(done.error(), kUploadFailed)));
  return name;
}

std::expected<std::pair<StoredImage, std::string>, AppError> PhotoFile(App& app,
                                                                       std::string_view name) {
  if (!IsPhotoName(name)) return std::unexpected(kNotFound);
  if (!app.Store.Images) return std::unexpected(FromFailure("photo: no store", kNotFound));
  auto image = app.Store.Images->GetImage(name);
  if (!image) return std::unexpected(FromStore(image.error(), kNotFound));
  std::string type = photoContentType(image->Bytes);
  return std::pair{std::move(*image), std::move(type)};
}

}  // namespace orvalis
