// The answer of a two-factor enrolment: the new secret and its QR code.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace orvalis {

struct Mfa {
  std::string Secret;  // "secret": Base32
  std::string QRCode;  // "qr_code": the PNG in Base64
};

inline boost::json::value ToJson(const Mfa& m) {
  return boost::json::object{{"secret", m.Secret}, {"qr_code", m.QRCode}};
}

}  // namespace orvalis
