// The steps of the chunked upload protocol that the signed-in and the public upload share: the
// checks on upload IDs, part names and sizes, staging a part on the node and composing the parts.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/errors.h"
#include "domain/file.h"

namespace platform::http {
class FormFile;
}

namespace orvalis {
class FileBackend;
}

namespace orvalis::upload {

// Whether the upload ID or part name can be one segment of a storage key.
bool IsSingleName(std::string_view s);
// A byte count in decimal digits; none for anything else.
std::optional<std::int64_t> ParseSize(std::string_view text);
// Pictures whose uploads get a thumbnail.
bool IsPicture(const File& f);
// Held while one upload is composed and its size recorded, so it is composed once.
std::mutex& FinishLock(std::string_view uploadID);
// Whether the node holds an object under the key (a node that cannot answer: none).
bool ObjectExists(FileBackend& backend, const std::string& key);
// Stages one part of the upload on its node; 409 "Failed to upload file".
std::expected<void, AppError> StagePart(FileBackend& backend, const std::string& id,
                                        const std::string& part,
                                        platform::http::FormFile& received);
// Joins the staged parts into the object `id` and checks its size: 500 "Error while uploading",
// or 409 "file size mismatch on upload" with the composed object removed again.
std::expected<std::int64_t, AppError> ComposeParts(FileBackend& backend, const std::string& id,
                                                   std::int64_t fullSize);

}  // namespace orvalis::upload
