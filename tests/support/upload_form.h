// What the upload tests send and check: a multipart/form-data body, the names of parts, and an
// object read from the address a download redirects to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"  // PatternedBytes: bytes in which a misplaced part shows

namespace orvalis::testing {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The body of text fields and, unless absent, one file field "file" (named "blob", sent as
// application/octet-stream), every part separated by `boundary`.
std::string MultipartBody(const std::string& boundary, const FormFields& fields,
                          const std::optional<std::string>& file);

// "-part-NN": the suffix that names part `i` of an upload.
std::string PartName(int i);

// The object at the "http://host:port/path" address of a redirect, read from that store; its
// body when it answers 200, a marked "<...>" text otherwise.
std::string ReadRedirectTarget(const std::string& location);

}  // namespace orvalis::testing
