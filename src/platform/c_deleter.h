// One owner per C handle: std::unique_ptr<T, CDeleter<free_fn>>.
#pragma once

namespace platform {

template <auto F>
struct CDeleter {
  void operator()(auto* p) const { F(p); }
};

}  // namespace platform
