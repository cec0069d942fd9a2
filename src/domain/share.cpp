#include "domain/share.h"

#include <boost/json.hpp>

namespace orvalis {

boost::json::value ToJson(const SharedUsers& s) {
  return boost::json::object{{"id", s.ID},
                             {"owner", s.Owner},
                             {"name", s.Name},
                             {"lastname", s.LastName},
                             {"email", s.Email},
                             {"photo", s.Photo},
                             {"expiration", s.Expiration},
                             {"allowReshare", s.AllowReShare},
                             {"allowEdit", s.AllowEdit},
                             {"allowEditMeta", s.AllowEditMeta}};
}

boost::json::value ToJson(const SharedLinks& l) {
  return boost::json::object{{"id", l.ID},
                             {"name", l.FullName},
                             {"shareTime", l.ShareTime},
                             {"expiration", l.Expiration},
                             {"passwordProtected", l.PasswordProtected},
                             {"allowDownload", l.AllowDownload},
                             {"allowUpload", l.AllowUpload},
                             {"message", l.Message}};
}

}  // namespace orvalis
