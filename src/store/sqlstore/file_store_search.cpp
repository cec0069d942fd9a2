// Name search over file_cache: the user's own items, then the items shared with the user.
#include "store/sqlstore/file_store.h"
#include "store/sqlstore/file_store_detail.h"

namespace orvalis::sqlstore {

using namespace filedetail;

std::expected<std::vector<File>, StoreError> fileRepository::FindByName(std::string_view user,
                                                                        std::string_view pattern) {
  // Own items are matched on displayname, and items of type 'cloud#drive' are left out. LIKE makes
  // any % or _ in `pattern` a wildcard.
  auto own = QueryFiles(*Db,
                        "SELECT " + std::string(kFileColumns) +
                            " FROM file_cache WHERE file_cache.owner = ? AND "
                            "file_cache.displayname LIKE ? AND file_cache.type <> 'cloud#drive'",
                        {user, pattern}, false);
  if (!own) return own;
  const Condition current = CurrentShare();
  platform::mysql::Params params{user, pattern};
  // The order of the parameters follows the placeholders: the recipient, the pattern, then
  // CurrentShare's values.
  params.insert(params.end(), current.params.begin(), current.params.end());
  // Shared items are matched on name, not displayname, and only through current shares. They come
  // after the own items, so an item that is both owned by and shared with the user can appear in
  // both parts.
  auto shared = QueryFiles(*Db,
                           "SELECT DISTINCT " + std::string(kFileColumns) + ", " +
                               std::string(kShareColumns) +
                               " FROM file_cache JOIN file_share ON file_cache.id = "
                               "file_share.file_id WHERE file_share.share_with = ? AND "
                               "file_cache.name LIKE ? AND " +
                               current.sql,
                           params, true);
  if (!shared) return shared;
  own->insert(own->end(), std::make_move_iterator(shared->begin()),
              std::make_move_iterator(shared->end()));
  return own;
}

}  // namespace orvalis::sqlstore
