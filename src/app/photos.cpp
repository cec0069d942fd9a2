// Account pictures: the initials avatar drawn for each new account.
#include <filesystem>
#include <random>

#include "app/app.h"
#include "config/config.h"
#include "platform/image/avatar.h"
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

std::size_t paletteIndex() {
  // Only a colour: the system's entropy source seeds it, not the server clock.
  std::mt19937_64 rng(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, std::size(kPalette) - 1)(rng);
}

}  // namespace

void App::CreatePhoto(const std::string& userID, const std::string& firstName) {
  const std::string font = (std::filesystem::current_path() / "fonts" / "DejaVuSans.ttf").string();
  auto png = platform::image::RenderInitialAvatar(font, firstCharacter(firstName),
                                                  kPalette[paletteIndex()]);
  if (!png) {
    ovlog::Error("%s", png.error());
    return;
  }
  std::string dataDir;
  {
    std::shared_lock lock(*ConfigStore.Mutex);
    dataDir = ConfigStore.Config->FileSettings.Directory.value_or("data/");
  }
  const std::string name = "Photo-" + utils::NewUUID();
  const std::string path = (std::filesystem::path(dataDir) / "photos" / name).string();
  if (auto err = WriteFileAtomic(path, *png)) ovlog::Error("%s", *err);
  if (!Store.User) {
    ovlog::Error("%s", "users store is not available");
    return;
  }
  if (auto r = Store.User->UpdatePhoto(userID, name); !r) ovlog::Error("%s", r.error().detail);
}

}  // namespace orvalis
