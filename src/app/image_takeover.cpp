// The first start after the upgrade that stored brand images and account photos in the
// database: the files earlier versions kept below the data directory are stored there, so
// that every process serves them and an upgrade loses none. Each file taken is renamed aside
// rather than deleted (a backup of it stays), and is never taken again.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/settings.h"
#include "app/users.h"
#include "store/image_store.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTakenOverSuffix = ".taken-over";

std::optional<StoredImage> readImageFile(const fs::path& file, const std::string& name) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kStoredImageLimit) {
    ovlog::Warn("%s: larger than a stored image may be, left where it is", file.string());
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) {
    ovlog::Error("%s: cannot be read", file.string());
    return std::nullopt;
  }
  const std::int64_t modified =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return StoredImage{name, bytes.str(), modified};
}

// Stores the file under the name unless the database holds one already (taken from another
// process's directory, or changed since), then renames it aside. A failure leaves the file to
// be taken at the next start.
void takeOver(App& app, const fs::path& file, const std::string& name) {
  auto image = readImageFile(file, name);
  if (!image) return;
  auto added = app.Store.Images->AddImageIfMissing(*image);
  if (!added) {
    ovlog::Error("%s: %s", file.string(), added.error().detail);
    return;
  }
  std::error_code ec;
  fs::rename(file, file.string() + std::string(kTakenOverSuffix), ec);
  if (ec) ovlog::Error("%s: %s", file.string(), ec.message());
  ovlog::Info("%s %s", file.string(),
              *added ? "stored in the database" : "not taken: the database holds a newer one");
}

}  // namespace

void TakeOverImageFiles(App& app) {
  if (!app.Store.Images) return;
  const ServerConfig c = ConfigSnapshot(app);
  const std::string brandDir = c.FileSettings.BrandDir.value_or("");
  for (const std::string_view kind : {"logo", "favicon", "background"}) {
    const std::string_view fileName = *BrandImageFileName(kind);
    // The brand directory is joined to the name by plain concatenation, as it always was.
    takeOver(app, brandDir + std::string(fileName), BrandImageName(fileName));
  }
  const fs::path photos = fs::path(c.FileSettings.Directory.value_or("data/")) / "photos";
  std::error_code ec;
  for (fs::directory_iterator it(photos, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsPhotoName(name)) takeOver(app, it->path(), name);
  }
}

}  // namespace orvalis
