// Storage-node type codes as the file_storage table records them.
#pragma once

namespace orvalis {

inline constexpr int LocalStorage = 1;
inline constexpr int S3Storage = 2;

}  // namespace orvalis
