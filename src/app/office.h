// Document editing through the document server: editor configurations, its token and callback.
#pragma once

#include <boost/json/object.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/office.h"
#include "domain/share.h"
#include "domain/user.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace orvalis {

class App;

// The editor configuration of a file the user may reach, recorded under its document key;
// 400 "Failed to get file configuration" when it cannot be built or signed (no secret set),
// 400 "Bad request" when it cannot be recorded.
std::expected<Config, AppError> GetConfig(App& app, const User& user, std::string_view fileID);
// The view-only configuration of a link's item for its visitor; 404 "Not Found" once the
// link has expired.
std::expected<Config, AppError> GetPublicConfig(App& app, const ExternalShare& link);
bool OfficeEnabled(App& app);
// The editor script's address below the document server's Host.
std::string OfficeAddress(App& app);
// The document server's token: from the "Authorization" value ("Bearer <token>") when there is
// one, else from the "token" field of a JSON body; the reason, safe to log, otherwise.
struct OfficeToken {
  std::string token;
  bool fromBody = false;
};
std::expected<OfficeToken, std::string> OfficeTokenOf(std::string_view authorization,
                                                      std::string_view body);
// The claims of a token, verified with the secret, its times within the configured clock skew,
// and an expiry required; the reason, safe to log, otherwise.
std::expected<boost::json::object, std::string> VerifyOfficeToken(App& app,
                                                                  std::string_view token);
// The save callback of a verified token: with status 2, the edited document at its url
// replaces the file of its key (only a complete 2xx answer does), the size is recorded, the
// key forgotten and the editor's "file_update" written. 404 "File not found", 404 "Error
// downloading changed file", 507 "No space left", 500 "Error"; 400 "Bad request" for callback
// data that is no object or a status that is no number. A repeated status 2 of a key already
// saved succeeds. The document is fetched only from the document server's origins.
std::optional<AppError> SaveFile(App& app, const boost::json::object& claims, bool fromBody);
// The file the document server may fetch: a token that is no editor configuration and names
// this file by its address or key (401 otherwise) and a file open in the editor (404 "File not
// found" otherwise).
std::expected<File, AppError> OfficeDownload(App& app, std::string_view fileID,
                                             const boost::json::object& claims);
// Answers with the file's bytes from its node (never a redirect); 500 "failed to serve file".
std::optional<AppError> StreamOfficeFile(App& app, const File& file,
                                         const platform::http::Request& r,
                                         platform::http::Response& w);

}  // namespace orvalis
