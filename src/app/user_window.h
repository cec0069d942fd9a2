// What the activity and statistics reads are asked for: a user ("all", or the ID of an account
// that exists) and a window of two decimal integers. Either wrong is 400 "Bad request".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "store/user_store.h"

namespace orvalis {

struct UserWindow {
  std::string UserID;  // "all" or the account's own ID
  std::int64_t From = 0, To = 0;
};

// `area` names the caller in what is logged.
std::expected<UserWindow, AppError> ReadUserWindow(const UserStorePtr& users,
                                                   std::string_view userID,
                                                   std::string_view start, std::string_view end,
                                                   std::string_view area);

}  // namespace orvalis
