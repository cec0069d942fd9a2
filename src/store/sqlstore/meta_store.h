// The metadata repository: it holds the shared pool like every SQL repository and has no
// operations of its own (file metadata lives in the file repository).
#pragma once

#include "platform/mysql/pool.h"
#include "store/meta_store.h"

namespace orvalis::sqlstore {

class metaRepository final : public MetaStore {
 public:
  explicit metaRepository(platform::mysql::PoolPtr db) : Db(std::move(db)) {}

  platform::mysql::PoolPtr Db;
};

}  // namespace orvalis::sqlstore
