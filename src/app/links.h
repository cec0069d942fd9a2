// Public links: making and changing them, their anonymous access and the public upload.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/file.h"
#include "domain/share.h"
#include "domain/user.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace orvalis {

class App;
class ByteReader;  // shared/filestore/byte_stream.h

// Links the item (and, for a folder, every item below it that the user owns or may share on,
// in the same tree) for the user, who must own it or hold its re-share right. Each link expires
// no later than the user's right on its item and takes uploads only where he owns or may edit.
// A protected link needs a password (400 "Failed to set password"). The top link as its owner
// sees it.
std::expected<SharedLinks, AppError> LinkShare(App& app, const User& user, Request req);
// Changes the whole tree of the owner's link `l.Token`; anyone else, or an unknown token, gets
// 403 "You have no permission to update this link". An empty password keeps the stored hash,
// unless protection is being turned on (400 "Failed to set password").
std::optional<AppError> UpdateLink(App& app, const User& user, LinkUpdate l);
// Removes the whole tree of the owner's link and clears the shared mark of its items that
// nothing else shares or links; anyone else gets 403.
std::optional<AppError> DeleteLink(App& app, const User& user, std::string_view token);
// The active link of the token while it still serves, none otherwise: its creator's account
// is active, its item is out of the trash and lies below the tree's top item, and a creator who
// is not the owner may still share the item on (his right then caps the link's expiry and
// upload right). 403 "Forbidden" when a lookup fails.
std::expected<std::optional<ExternalShare>, AppError> FindPublicLink(App& app,
                                                                     std::string_view token);
// Whether the pass under `val` opens the link: an authorized pass of its tree made with the
// tree's current hash. A link without protection replaces any other pass with a new one for
// its tree (the cookie goes on `w`). None when no pass is stored under `val` any more.
std::expected<std::optional<bool>, AppError> IsPasswordValid(App& app, std::string_view val,
                                                             const ExternalShare& link,
                                                             platform::http::Response& w);
// Stores the pass for one day under a new random key and sets the cookie "password" naming it;
// 500 with the store's text.
std::optional<AppError> SetPublicSharePass(App& app, const PublicSharePass& p,
                                           platform::http::Response& w);
// The cookie "password" of a visitor refused for want of a pass: a new key that no record is
// stored under, so the refusal writes nothing.
void SetRefusedPassCookie(platform::http::Response& w);
// The link password given on any link of a tree: an authorized pass for the tree. 404 "Not
// found" for a token of no active link, 401 "Not authorized" for a wrong password, 429 "Too
// many requests" while the tree or the client (its address) has failed too often, 503
// "Service unavailable" while the password pool's queue is full.
std::optional<AppError> SetPassword(App& app, std::string_view ID, std::string_view password,
                                    std::string_view client, platform::http::Response& w);
// What a visitor sees of the link's item; a folder lists its direct children's links.
std::expected<PublicFile, AppError> GetLink(App& app, const ExternalShare& link);
// The file to serve through a link with the download right, reported to its owner when
// `report` (a HEAD request, which fetches no bytes, is not).
std::expected<File, AppError> DownloadPublicFile(App& app, const ExternalShare& link,
                                                 bool report);
// A reader of the linked picture's thumbnail; 404 "Not Found" once the link has expired.
std::expected<std::unique_ptr<ByteReader>, AppError> PublicThumbnail(App& app,
                                                                     const ExternalShare& link);
// The linked item while the link has not expired (404 "Not Found"); 404 "Not found" when the
// item cannot be read.
std::expected<File, AppError> GetSharedFileFromPublicToken(App& app, const ExternalShare& link);
// The opening request of a public upload into the linked folder: a record of size 0 owned by
// the folder's owner; its ID.
std::expected<std::string, AppError> StartPublicUpload(App& app, const ExternalShare& link,
                                                       std::string_view name,
                                                       std::string_view type);
// A part request or the last request of a public upload, over the parsed form; only a pending
// upload of the linked folder is accepted. The new file as the visitor sees it after the last
// request, with a link of its own in the tree.
std::expected<std::optional<PublicFile>, AppError> PublicUpload(
    App& app, const ExternalShare& link, const platform::http::Request& r,
    platform::http::MultipartForm& form);

// Whether a link with this expiry has expired at `now`: the date counts from 00:00 UTC, so the
// link works until that instant; an empty expiry never ends and one that is no date has ended.
bool LinkExpired(std::string_view expiration, std::int64_t now);

}  // namespace orvalis
