// What a store reports when it fails. It sits at the bottom so the database and cache clients
// can answer in it directly; domain/errors.h hands it on to the layers above.
#pragma once

#include <string>
#include <utility>

namespace orvalis {

struct StoreError {
  // Busy: the server ended the transaction to resolve a conflict (a deadlock, a lock wait that
  // timed out, a cluster node's certification failure); running it again may succeed.
  enum class Kind { NotFound, Conflict, Invalid, Unavailable, Busy };
  Kind kind = Kind::Unavailable;
  std::string detail;  // for the log only; never holds a secret

  static StoreError NotFound(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static StoreError Conflict(std::string d) { return {Kind::Conflict, std::move(d)}; }
  static StoreError Invalid(std::string d) { return {Kind::Invalid, std::move(d)}; }
  static StoreError Unavailable(std::string d) { return {Kind::Unavailable, std::move(d)}; }
  static StoreError Busy(std::string d) { return {Kind::Busy, std::move(d)}; }
};

}  // namespace orvalis
