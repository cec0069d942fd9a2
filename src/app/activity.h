// The activity log as users read it. Events are written with CreateActivity (app/app.h).
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "domain/activity.h"
#include "domain/errors.h"
#include "domain/user.h"

namespace orvalis {

class App;

// The history of an item the user may reach; 404 "Not found" when it cannot be read.
std::expected<std::vector<Activity>, AppError> GetActivity(App& app, const User& user,
                                                           std::string_view fileID);
// The events of one type of a user ("all": everybody) created strictly inside the window.
std::expected<std::vector<Activity>, AppError> GetActivityByType(App& app, const User& user,
                                                                 std::string_view activityType,
                                                                 std::string_view userID,
                                                                 std::string_view start,
                                                                 std::string_view end);

}  // namespace orvalis
