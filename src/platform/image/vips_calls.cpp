#include "platform/image/vips_calls.h"

#include <dlfcn.h>

namespace platform::image::vips_calls {

// The handle is never closed: libvips cannot be started again once shut down, and its threads
// and caches live as long as the process.
std::optional<std::string> Load() {
  void* library = ::dlopen(ORVALIS_VIPS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return std::string("libvips could not be loaded: ") + ::dlerror();
  }
#define ORVALIS_VIPS_RESOLVE(name)                                           \
  name = reinterpret_cast<decltype(name)>(::dlsym(library, #name));          \
  if (name == nullptr) return std::string("libvips lacks " #name);
  ORVALIS_VIPS_FUNCTIONS(ORVALIS_VIPS_RESOLVE)
#undef ORVALIS_VIPS_RESOLVE
  return std::nullopt;
}

}  // namespace platform::image::vips_calls
