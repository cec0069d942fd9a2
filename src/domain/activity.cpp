/*
 * Turns one activity event into a JSON object keyed by its field names as spelled in the struct;
 * Parameters goes in as a nested object and Created as a number.
 */
#include "domain/activity.h"

namespace orvalis {

boost::json::value ToJson(const Activity& a) {
  return boost::json::object{{"ID", a.ID},
                             {"App", a.App},
                             {"Type", a.Type},
                             {"UserID", a.UserID},
                             {"UserName", a.UserName},
                             {"AffectedUser", a.AffectedUser},
                             {"ItemID", a.ItemID},
                             {"ParentID", a.ParentID},
                             {"Parameters", a.Parameters},
                             {"Created", a.Created}};
}

}  // namespace orvalis
