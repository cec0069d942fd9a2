// Values the S3 client hands back: object listings, multipart parts and the store's errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::s3 {

// A failed S3 call. status 0 means no answer arrived (connection, TLS, a body reader's error).
// No field ever holds a signature or a secret.
struct S3Error {
  long status = 0;
  std::string code;     // the store's error code ("NoSuchKey", "EntityTooSmall"), may be empty
  std::string message;  // the store's or the transport's text

  bool NotFound() const {
    return status == 404 || code == "NoSuchKey" || code == "NotFound" || code == "NoSuchBucket";
  }
  // "<code>: <message>" or whatever part of it is known.
  std::string Text() const;
};

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::string lastModified;  // as the store writes it
  std::string contentType;   // from a HEAD only
};

struct ListPage {
  std::vector<ObjectInfo> objects;
  bool truncated = false;
  std::string nextToken;  // continuation of a truncated page
};

// A multipart upload that was started and neither completed nor aborted.
struct PendingUpload {
  std::string key;
  std::string uploadId;
  std::string initiated;  // as the store writes it (ISO 8601, UTC)
};

struct PendingUploadPage {
  std::vector<PendingUpload> uploads;
  bool truncated = false;
  std::string nextKeyMarker, nextUploadIdMarker;  // continuation of a truncated page
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

// One key that a batch delete could not remove.
struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};

}  // namespace platform::s3
