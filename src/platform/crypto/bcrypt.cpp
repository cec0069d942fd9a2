/*
 * Makes and checks bcrypt hashes through libxcrypt's reentrant calls, at a cost kept in an atomic
 * that tests may lower. CheckPassword adds 2^cost to a shared counter for every hash it computes,
 * whether or not it matches. DummyHash caches one hash of an unknown password per cost, made by
 * HashPassword.
 */
#include "platform/crypto/bcrypt.h"

#include <crypt.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace platform::crypto {
namespace {

std::atomic<int> g_cost{kBcryptCost};
std::atomic<std::uint64_t> g_rounds{0};

// The cost of a "$2?$NN$..." setting; none for anything else.
std::optional<int> costOf(std::string_view setting) {
  // Only the fixed characters are checked, and setting[2] may be any variant letter. Example:
  // "$2b$14$..." gives 14.
  if (setting.size() < 7 || setting[0] != '$' || setting[1] != '2' || setting[3] != '$' ||
      setting[6] != '$') {
    return std::nullopt;
  }
  const char hi = setting[4];
  const char lo = setting[5];
  if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return std::nullopt;
  return (hi - '0') * 10 + (lo - '0');
}

std::expected<std::string, std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(std::string("random source failed"));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> HashPassword(std::string_view password) {
  auto entropy = randomBytes(16);
  if (!entropy) return std::unexpected(entropy.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The 16 random bytes become the salt, and the setting carries the prefix, the current cost and
  // that salt.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(g_cost.load()), entropy->data(),
                       static_cast<int>(entropy->size()), setting, sizeof setting) == nullptr) {
    return std::unexpected(std::string("bcrypt: ") + std::strerror(errno));
  }
  const std::string pw(password);
  // crypt_data is large, so it is kept on the heap.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // A result starting with '*' is libxcrypt's failure marker.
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
  // This is counted once crypt has run and before the comparison, so a match and a mismatch add
  // the same. The bound below 64 keeps the shift defined; cost 14 adds 16384.
  if (const auto cost = costOf(setting); cost && *cost < 64) {
    g_rounds.fetch_add(std::uint64_t{1} << *cost, std::memory_order_relaxed);
  }
  const std::size_t n = std::strlen(out);
  // The lengths are compared first, then CRYPTO_memcmp runs over the whole result, taking the same
  // time wherever the bytes differ.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

const std::string& DummyHash() {
  static std::mutex mutex;
  static std::map<int, std::string> byCost;  // entries are never erased: references stay valid
  const int cost = g_cost.load();
  // One mutex serves all costs: the first call for a cost hashes while holding it, so concurrent
  // callers wait for that hash.
  const std::lock_guard lock(mutex);
  auto it = byCost.find(cost);
  if (it != byCost.end()) return it->second;
  // A random password nobody knows; should the random source fail, a fixed one still costs the
  // same, and a guess of it only meets a refusal that comes anyway.
  std::string secret = "no account holds this password";
  if (const auto bytes = randomBytes(24)) {
    secret.clear();
    // Hex of 24 bytes gives a 48-character secret.
    for (const unsigned char c : *bytes) {
      secret += "0123456789abcdef"[c >> 4];
      secret += "0123456789abcdef"[c & 15];
    }
  }
  auto made = HashPassword(secret);
  return byCost.emplace(cost, made ? *made : std::string()).first->second;
}

std::uint64_t CheckedRounds() { return g_rounds.load(std::memory_order_relaxed); }

void SetBcryptCostForTests(int cost) { g_cost.store(cost); }

}  // namespace platform::crypto
