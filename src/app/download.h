// Downloads: a file's bytes and folders as zip archives.
#pragma once

#include <optional>
#include <string_view>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/share.h"
#include "domain/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace orvalis {

class App;

// Sets the answer to stream the folder as a zip archive of what the user may see.
std::optional<AppError> CreateZip(App& app, const User& user, std::string_view fileID,
                                  platform::http::Response& rw);
// Answers the request with the file's bytes from its node (or the node's redirect to them);
// `disposition` is the Content-Disposition already set on `w`. 500 "failed to serve file".
std::optional<AppError> ServeFile(App& app, const File& file, std::string_view disposition,
                                  const platform::http::Request& r, platform::http::Response& w);

}  // namespace orvalis
