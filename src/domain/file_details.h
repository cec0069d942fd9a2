// The details panel of one item: who owns it, whom it is shared with and the caller's links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/share.h"

namespace orvalis {

struct FileDetails {
  std::string ID;     // "id"
  std::string Type;   // "type"
  std::string Owner;  // "owner": the owner's first name, a space, the last name
  std::int64_t Modified = 0;  // "modified"
  std::int64_t Created = 0;   // "created"
  std::vector<orvalis::SharedUsers> SharedUsers;  // "sharedUsers"
  std::vector<orvalis::SharedLinks> SharedLinks;  // "sharedLinks": [] when none
};

boost::json::value ToJson(const FileDetails& d);

}  // namespace orvalis
