// The Store: one interface per area, built once at start by NewNewStore. An area whose
// repository is not built yet, or a store built without MySQL, holds an empty pointer; callers
// go through App, which answers such a request with an AppError.
#pragma once

#include <memory>

namespace orvalis {

struct ServerConfig;

class AuthStore;  // sessions and link passes in Redis

struct Store {
  std::shared_ptr<AuthStore> Auth;
};

// Connects to Redis, then to MySQL, with the start-up retries; exit 102 when one stays
// unreachable. The error text when the store cannot be built otherwise.
}  // namespace orvalis
