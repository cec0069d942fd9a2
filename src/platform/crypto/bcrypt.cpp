#include "platform/crypto/bcrypt.h"

#include <crypt.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace platform::crypto {
namespace {

std::atomic<int> g_cost{kBcryptCost};

}  // namespace

std::expected<std::string, std::string> HashPassword(std::string_view password) {
  unsigned char entropy[16];
  if (RAND_bytes(entropy, sizeof entropy) != 1) return std::unexpected(std::string("random source failed"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(g_cost.load()),
                       reinterpret_cast<const char*>(entropy), sizeof entropy, setting,
                       sizeof setting) == nullptr) {
    return std::unexpected(std::string("bcrypt: ") + std::strerror(errno));
  }
  const std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return std::unexpected(std::string("bcrypt: hashing failed"));
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty()) return false;
  const std::string pw(password);
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

void SetBcryptCostForTests(int cost) { g_cost.store(cost); }

}  // namespace platform::crypto
