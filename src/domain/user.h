// Accounts: the User record as stored and as clients see it, and the two input records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace orvalis {

struct User {
  std::string ID, Email, Role;
  std::string Password;  // bcrypt hash; never serialised
  std::string Storage;   // never serialised
  std::string Username, Name, LastName, Quota, Photo;
  std::string DriveID;  // never serialised, never filled
  std::optional<std::map<std::string, std::string>> Timezone;
  bool MfaActive = false;
  std::string MfaSecret;     // never serialised
  // A new secret enrolled while the factor is on: it replaces MfaSecret only once a code of it
  // is confirmed, so a stolen session alone cannot swap the owner's authenticator. Hidden.
  std::string MfaPendingSecret;
  std::int64_t MfaLastStep = 0;  // the last 30-second step whose code was used; hidden
  std::int64_t Created = 0;  // never serialised
  std::int64_t DeactivatedAt = 0;

  // The user's zone: the automatic one when chosen and known, else the manual one, else "Local".
  std::string GetTimezone() const;
};

// The eleven visible keys in order; the hidden fields never appear.
boost::json::value ToJson(const User& u);
// The same as JSON text, written straight from the record (every signed-in page asks for it).
std::string ToJsonText(const User& u);

struct NewUser {
  std::string ID, Email, Role, Password, Username, Name, LastName, Timezone, ClockDisplay, Quota,
      Photo;
  std::int64_t DeactivatedAt = 0;
};

struct UserPatch {
  std::string ID, Email, Role, Name, LastName, Quota, Photo;
};

}  // namespace orvalis
