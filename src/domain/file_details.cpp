/*
 * Turns one item's details panel into JSON. Each shared user and shared link goes through its own
 * ToJson overload. Both lists are always present as arrays, written as [] rather than null when
 * empty.
 */
#include "domain/file_details.h"

#include <boost/json.hpp>

namespace orvalis {

boost::json::value ToJson(const FileDetails& d) {
  boost::json::array users;
  users.reserve(d.SharedUsers.size());
  for (const auto& u : d.SharedUsers) users.push_back(ToJson(u));
  boost::json::array links;
  links.reserve(d.SharedLinks.size());
  for (const auto& l : d.SharedLinks) links.push_back(ToJson(l));
  return boost::json::object{{"id", d.ID},
                             {"type", d.Type},
                             {"owner", d.Owner},
                             {"modified", d.Modified},
                             {"created", d.Created},
                             {"sharedUsers", std::move(users)},
                             {"sharedLinks", std::move(links)}};
}

}  // namespace orvalis
