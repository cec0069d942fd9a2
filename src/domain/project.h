// Project records. For now only the membership, which the project file shares are written for.
#pragma once

#include <cstdint>
#include <string>

namespace orvalis {

// One membership of a user in a project; Role is "owner", "member" or (read-only) "viewer".
struct ProjectMember {
  std::string ID;             // "id"
  std::string UserID;         // "user_id"
  std::string ProjectID;      // "project_id"
  std::string Role;           // "role"
  std::int64_t DateJoined = 0;  // "date_joined": Unix seconds
};

}  // namespace orvalis
