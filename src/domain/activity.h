// One event of the activity log: who did what to which file, folder or task.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace orvalis {

struct Activity {
  std::string ID;
  std::string App;     // "files" or "projects"
  std::string Type;    // the event type, e.g. "file_upload"
  std::string UserID;  // the acting user
  // Filled on reading: "name lastname" in a file's history, the username in the type view.
  std::string UserName;
  std::string AffectedUser;  // written equal to UserID
  std::string ItemID;
  std::string ParentID;  // the containing folder; the project of a task event
  boost::json::object Parameters;
  std::int64_t Created = 0;  // Unix seconds
};

// The JSON form: the field names as keys, in declaration order.
boost::json::value ToJson(const Activity& a);

}  // namespace orvalis
