// What a store reports when it fails. It sits at the bottom so the database and cache clients
// can answer in it directly; domain/errors.h hands it on to the layers above.
#pragma once

#include <string>
#include <utility>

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

}  // namespace orvalis
