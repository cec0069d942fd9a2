// The store interface for registration and password-reset links. Its operations are added with the
// area.
#pragma once

#include <memory>

namespace orvalis {

class PasswordResetStore {
 public:
  virtual ~PasswordResetStore() = default;
};

using PasswordResetStorePtr = std::shared_ptr<PasswordResetStore>;

}  // namespace orvalis
