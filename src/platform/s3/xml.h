// The XML documents of the S3 protocol that the client reads and writes. Parsers return none for
// a document that is not what was expected, so the caller reports a malformed answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/objects.h"

namespace platform::s3::xml {

// <Error><Code/><Message/></Error>; none when the text is not an error document. S3 may send one
// with status 200 for copies and multipart completion, so those answers are checked too.
std::optional<S3Error> ParseError(std::string_view doc);

std::optional<ListPage> ParseListV2(std::string_view doc);
// A ListMultipartUploadsResult document.
std::optional<PendingUploadPage> ParseMultipartUploads(std::string_view doc);
std::optional<std::string> ParseUploadId(std::string_view doc);
// The ETag of a CopyObjectResult or CopyPartResult.
std::optional<std::string> ParseCopyETag(std::string_view doc);
std::optional<std::vector<DeleteFailure>> ParseDeleteResult(std::string_view doc);
// The bucket's region; empty text for the default region.
std::optional<std::string> ParseLocation(std::string_view doc);

std::string CompleteMultipartBody(const std::vector<CompletedPart>& parts);
// A quiet batch delete: only failures are answered.
std::string DeleteBody(const std::vector<std::string>& keys);

}  // namespace platform::s3::xml
