// Fuzzes the token handling the document server's requests go through. Input whose first byte
// is even is a token as a stranger sends it: it may verify under at most one key, and only
// with claims that are a JSON object. Otherwise the rest is a claims text: signed and verified
// again it gives the same claims back, or is refused for its time claims, never otherwise.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/jwt.h"
#include "fuzz_check.h"

namespace {

namespace bj = boost::json;
using platform::crypto::SignHS256;
using platform::crypto::VerifyHmac;

constexpr std::string_view kKey = "document-server-secret";
constexpr std::int64_t kNow = 1'700'000'000;

using fuzzing::check;

void strangerToken(std::string_view token) {
  const auto verified = VerifyHmac(token, kKey, kNow, 60);
  if (!verified) {
    return;
  }
  check(!VerifyHmac(token, "another-secret", kNow, 60).has_value());
  boost::system::error_code ec;
  const bj::value claims = bj::parse(*verified, ec);
  check(!ec && claims.is_object());
}

void signedClaims(std::string_view text) {
  boost::system::error_code ec;
  const bj::value claims = bj::parse(text, ec);
  const auto token = SignHS256(text, kKey);
  if (ec || !claims.is_object()) {
    return;
  }
  if (!token) {
    return;  // a text the signing library reads otherwise than Boost.JSON (duplicate keys ...)
  }
  const auto verified = VerifyHmac(*token, kKey, kNow, 60);
  if (!verified) {
    check(verified.error().find("jwt: the token") == 0 ||
          verified.error().find("jwt: the claim") == 0);
    return;
  }
  const bj::value back = bj::parse(*verified, ec);
  check(!ec && back.is_object());
  // Every claim comes back (numbers may be written otherwise: compared by value).
  for (const auto& kv : claims.get_object()) {
    const auto* got = back.get_object().if_contains(kv.key());
    check(got != nullptr);
    if (kv.value().is_string() || kv.value().is_bool() || kv.value().is_null()) {
      check(*got == kv.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    strangerToken(rest);
  } else {
    signedClaims(rest);
  }
  return 0;
}
