// The store interface for user and system preferences. Its operations are added with the area.
#pragma once

#include <memory>

namespace orvalis {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
};

using SettingsStorePtr = std::shared_ptr<SettingsStore>;

}  // namespace orvalis
