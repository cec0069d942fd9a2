// The statistics dashboards.
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <string_view>

#include "domain/errors.h"
#include "domain/user.h"

namespace orvalis {

class App;

// The dashboard of `appName` ("files" or "projects") for the user ID `userID` or "all", its
// buckets in `user`'s zone; JSON null for another app. Every read of it runs in parallel and a
// failed one only leaves its figure empty. 400 "Bad request" for an empty or unknown user or a
// window that is not two decimal integers.
std::expected<boost::json::value, AppError> GetAnalytics(
    App& app, const User& user, std::string_view appName, std::string_view time,
    std::string_view userID, std::string_view start, std::string_view end);

}  // namespace orvalis
