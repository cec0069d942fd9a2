// Error values that cross layers: a store reports what went wrong, an operation turns it into
// what the client may read plus an HTTP status.
#pragma once

#include <string>

namespace orvalis {

struct StoreError {
  enum class Kind { NotFound, Conflict, Invalid, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string detail;  // for the log only; never holds a secret

  static StoreError NotFound(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static StoreError Conflict(std::string d) { return {Kind::Conflict, std::move(d)}; }
  static StoreError Invalid(std::string d) { return {Kind::Invalid, std::move(d)}; }
  static StoreError Unavailable(std::string d) { return {Kind::Unavailable, std::move(d)}; }
};

// The failure of an application operation: Message is what the client reads.
struct AppError {
  std::string Message;
  int Status = 500;
};

}  // namespace orvalis
